#pragma once
// A coordinate transformation that records what it is given and moves every point by a fixed
// step, so that a test sees that, when and with what the decoding calls it.
#include <vector>

#include "dp/calib/Transformation.h"

class FakeTransformation final : public iTransformation {
public:
    struct Call {
        int x, y;
        bool boosted;
        int quadrant;
    };
    std::vector<Call> calls;
    int dx = 0, dy = 0;
    int refreshes = 0;

    void apply(const DldParams&, int& x, int& y, bool boosted, Quadrant quadrant) override {
        calls.push_back({x, y, boosted, static_cast<int>(quadrant)});
        x += dx;
        y += dy;
    }
    void refresh() override { ++refreshes; }
};
