#pragma once
// Handles: a small int, valid when zero or greater; a negative value carries an error code.
#include <cstddef>
#include <functional>

struct Desc {
    int id;
    constexpr Desc(int v = -10) noexcept : id(v) {}
    constexpr int get() const noexcept { return id; }
    constexpr bool isValid() const noexcept { return id >= 0; }
};

// Device handle and pipe handle: distinct types so that one is never passed for the other.
struct DevDesc : Desc {
    using Desc::Desc;
};
struct PipeDesc : Desc {
    using Desc::Desc;
};

struct DescHash {
    std::size_t operator()(const Desc& d) const noexcept { return std::hash<int>()(d.id); }
};
struct DescEqual {
    bool operator()(const Desc& a, const Desc& b) const noexcept { return a.id == b.id; }
};
constexpr bool operator<(const Desc& a, const Desc& b) noexcept { return a.id < b.id; }
