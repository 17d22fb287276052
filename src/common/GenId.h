#pragma once
// Hands out small ids: the most recently given back id first, else the next never-used one.
#include <list>
#include <mutex>

#include "common/EndingMutex.h"

class GenId {
public:
    GenId() = default;
    GenId(const GenId&) = delete;
    GenId& operator=(const GenId&) = delete;

    int take_id();
    void ret_id(int id);

private:
    mt2::EndingMutex m_;
    int next_ = 0;
    std::list<int> released_;
};
