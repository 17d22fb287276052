/*
 * Both calls work under one mutex, and returned ids form a stack, so next_ grows only while that
 * stack is empty.
 */
#include "common/GenId.h"

int GenId::take_id() {
    std::lock_guard<std::mutex> lk(m_);
    if (!released_.empty()) {
        int id = released_.front();
        released_.pop_front();
        return id;
    }
    return next_++;
}

void GenId::ret_id(int id) {
    std::lock_guard<std::mutex> lk(m_);
    released_.push_front(id);
}
