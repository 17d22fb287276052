#include "api/OverrideSets.h"

namespace {
constexpr int kNoSuchSet = -99;
}

int OverrideSets::create() {
    // The map is ordered: the first gap in the keys is the smallest free handle.
    int h = 0;
    for (const auto& entry : sets_) {
        if (entry.first != h) break;
        ++h;
    }
    sets_.emplace(h, ConfigMap{});
    return h;
}

int OverrideSets::add_entry(int h, const std::string& key, const std::string& value) {
    auto it = sets_.find(h);
    if (it == sets_.end()) return kNoSuchSet;
    it->second.insert_or_assign(key, value);
    return 0;
}

int OverrideSets::close(int h) { return sets_.erase(h) ? 0 : kNoSuchSet; }

const ConfigMap* OverrideSets::find(int h) const {
    auto it = sets_.find(h);
    return it == sets_.end() ? nullptr : &it->second;
}

OverrideSets& override_sets() {
    // Never destroyed: an export on another thread may use the sets while exit() runs.
    static OverrideSets* const sets = new OverrideSets;
    return *sets;
}
