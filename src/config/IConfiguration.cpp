/*
 * Keeps settings as text and converts them to a type only when they are asked for. Typed reads
 * look in overrides first and then in pairs, starting from the caller's default. The change test
 * compares pairs with snapshot and leaves overrides out. The three maps are guarded by maps_mutex,
 * held shared for lookups and exclusively for changes. Conversions report to a sink, which is told
 * either a value or that there is none.
 */
#include "config/IConfiguration.h"

#include <cstdio>
#include <locale>
#include <mutex>
#include <sstream>

namespace {

// Integer rule shared by the three integer types: the decimal format, or the hexadecimal
// one when a lower-case 'x' appears anywhere; exactly one converted item counts. The hex
// form reads into the unsigned twin so that a full-width pattern keeps its bits.
template <class T, class U>
void conv_integer(std::string const& text, iOptionalResult<T>& sink, char const* dec_fmt, char const* hex_fmt) {
    // Only one format is tried. "0x1F" gives 31, while "1F" is read as decimal and gives 1,
    // because sscanf stops at the first character that does not fit and still counts one item.
    if (text.find('x') != std::string::npos) {
        U u{};
        if (std::sscanf(text.c_str(), hex_fmt, &u) == 1) {
            // For a 32-bit int, "0xFFFFFFFF" is read as 4294967295 and becomes -1 here.
            sink.value(static_cast<T>(u));
            return;
        }
    } else {
        T v{};
        if (std::sscanf(text.c_str(), dec_fmt, &v) == 1) {
            sink.value(v);
            return;
        }
    }
    sink.none();
}

} // namespace

template <>
void string_to<bool>::conv(std::string const& text, iOptionalResult<bool>& sink) {
    // The match is exact: "Yes", "true" or a text with a blank around it falls through to none().
    if (text == "Y" || text == "y" || text == "yes" || text == "YES" || text == "1") {
        sink.value(true);
    } else if (text == "N" || text == "n" || text == "no" || text == "NO" || text == "0") {
        sink.value(false);
    } else {
        sink.none();
    }
}

template <>
void string_to<int>::conv(std::string const& text, iOptionalResult<int>& sink) {
    conv_integer<int, unsigned int>(text, sink, "%d", "%x");
}

template <>
void string_to<unsigned int>::conv(std::string const& text, iOptionalResult<unsigned int>& sink) {
    conv_integer<unsigned int, unsigned int>(text, sink, "%u", "%x");
}

template <>
void string_to<long long>::conv(std::string const& text, iOptionalResult<long long>& sink) {
    conv_integer<long long, unsigned long long>(text, sink, "%lld", "%llx");
}

template <>
void string_to<double>::conv(std::string const& text, iOptionalResult<double>& sink) {
    bool ok = false;
    double v = IConfiguration::toDouble(text.c_str(), &ok);
    if (ok) {
        sink.value(v);
    } else {
        sink.none();
    }
}

template <>
void string_to<std::string>::conv(std::string const& text, iOptionalResult<std::string>& sink) {
    sink.value(text);
}

// Only the front of the text has to be a number: "2.5 ns" gives 2.5 with *ok true. An empty text
// or one out of range, such as "1e999", clears *ok, and the returned number must then not be used.
// Neither pointer may be null.
double IConfiguration::toDouble(char const* text, bool* ok) {
    // The classic locale keeps the decimal separator a point whatever the process locale is.
    std::istringstream in{std::string(text)};
    in.imbue(std::locale::classic());
    double v = 0.0;
    in >> v;
    *ok = !(in.fail() || in.bad());
    return v;
}

IConfiguration::~IConfiguration() = default;

void IConfiguration::reset() {}

std::string IConfiguration::description() { return "simple configuration"; }

bool IConfiguration::find_text(std::string const& key, std::string& text) const {
    std::shared_lock lock(maps_mutex);
    auto it = overrides.find(key);
    if (it == overrides.end()) {
        it = pairs.find(key);
        if (it == pairs.end()) {
            return false;
        }
    }
    // Copied under the lock, so the caller can use the text after another thread has changed the
    // maps. When the key is missing, text is left untouched.
    text = it->second;
    return true;
}

template <class T>
T IConfiguration::read(std::string const& key, T const& def) {
    std::shared_lock lock(maps_mutex);
    auto it = overrides.find(key);
    // An override hides the pair of the same key even when its text does not convert; the pair is
    // not tried afterwards.
    if (it == overrides.end()) {
        it = pairs.find(key);
        if (it == pairs.end()) {
            return def;
        }
    }
    OptionalResultWithDef<T> result(def);
    // Converts the map's own string in place, so the shared lock has to last until the result is
    // made.
    string_to<T>::conv(it->second, result);
    return result.result();
}

int IConfiguration::get_int(std::string const& key, int def) { return read<int>(key, def); }

long long IConfiguration::get_long(std::string const& key, long long def) { return read<long long>(key, def); }

double IConfiguration::get_double(std::string const& key, double def) { return read<double>(key, def); }

std::string IConfiguration::get_string(std::string const& key, std::string def) {
    return read<std::string>(key, def);
}

bool IConfiguration::get_bool(std::string const& key, bool def) { return read<bool>(key, def); }

bool IConfiguration::has_changed(std::string const& key) {
    std::shared_lock lock(maps_mutex);
    auto p = pairs.find(key);
    auto s = snapshot.find(key);
    bool in_pairs = p != pairs.end();
    bool in_snapshot = s != snapshot.end();
    // A key added or removed since the snapshot counts as changed; a key in neither map does not.
    if (in_pairs != in_snapshot) {
        return true;
    }
    // Compares texts, not values: "1" against "01" is a change.
    return in_pairs && p->second != s->second;
}

void IConfiguration::add_pair_if_not_exists(std::string const& key, std::string const& value) {
    std::unique_lock lock(maps_mutex);
    // try_emplace leaves an existing entry alone. The stores that promise that the first record of
    // a key wins rely on this.
    pairs.try_emplace(key, value);
}

void IConfiguration::add_to_overrides(ConfigMap const& entries) {
    // One lock covers the whole batch, so a reader sees either none or all of the new entries.
    std::unique_lock lock(maps_mutex);
    for (auto const& [k, v] : entries) {
        overrides.insert_or_assign(k, v);
    }
}

void IConfiguration::add_to_overrides(std::string const& key, std::string const& value) {
    std::unique_lock lock(maps_mutex);
    overrides.insert_or_assign(key, value);
}

void IConfiguration::clear_overrides() {
    std::unique_lock lock(maps_mutex);
    overrides.clear();
}

// Replaces pairs only; this store's overrides and snapshot stay, so has_changed() afterwards
// compares the new pairs with the old snapshot.
IConfiguration& IConfiguration::operator=(IConfiguration const& other) {
    if (this == &other) {
        return *this;
    }
    // Copy first, then swap in: never hold both stores' locks at once.
    ConfigMap copy;
    {
        std::shared_lock lock(other.maps_mutex);
        copy = other.pairs;
    }
    std::unique_lock lock(maps_mutex);
    // The old pairs end up in copy, which is declared before the lock and so is freed after the
    // lock is released.
    pairs.swap(copy);
    return *this;
}

IConfiguration& operator+=(IConfiguration& target, IConfiguration const& source) {
    if (&target == &source) {
        return target; // nothing to add: every key is already there
    }
    // The copy lets the source's lock go before the target's is taken, so two stores added to each
    // other at once cannot deadlock.
    ConfigMap copy;
    {
        std::shared_lock lock(source.maps_mutex);
        copy = source.pairs;
    }
    // Keys the target already has keep their values. The lock is taken anew for each key, so a
    // concurrent reader may see the merge partly done.
    for (auto const& [k, v] : copy) {
        target.add_pair_if_not_exists(k, v);
    }
    return target;
}

template <class T>
bool IConfiguration::update_changed(std::string const& key, T& var) {
    std::shared_lock lock(maps_mutex);
    auto p = pairs.find(key);
    if (p == pairs.end()) {
        return false;
    }
    auto s = snapshot.find(key);
    // A key missing from the snapshot goes on to the conversion, as a changed text does.
    if (s != snapshot.end() && s->second == p->second) {
        return false;
    }
    // The variable's present value serves as the default for the conversion.
    OptionalResultWithDef<T> result(var);
    string_to<T>::conv(p->second, result);
    // A new text need not mean a new value: with var at 1, a change from "1" to "01" leaves it
    // alone and answers false.
    if (result.result() != var) {
        var = result.result();
        return true;
    }
    return false;
}

template <class T>
void IConfiguration::fwd_changed(std::string const& key, std::function<void(T const&)> fn) {
    if (!has_changed(key)) {
        return;
    }
    std::string text;
    // The test above looks at pairs, but this lookup prefers an override, so fn is given the
    // override's value where one exists. Each call takes the lock for itself.
    if (!find_text(key, text)) {
        return; // removed from the source: nothing to forward
    }
    OptionalValue<T> v;
    string_to<T>::conv(text, v);
    if (v.has_value()) {
        fn(v.get()); // outside the lock: fn may read this store again
    }
}

// The template bodies live here, so a further type needs its own lines below as well as a
// string_to conversion.
template bool IConfiguration::update_changed<bool>(std::string const&, bool&);
template bool IConfiguration::update_changed<int>(std::string const&, int&);
template bool IConfiguration::update_changed<unsigned int>(std::string const&, unsigned int&);
template bool IConfiguration::update_changed<long long>(std::string const&, long long&);
template bool IConfiguration::update_changed<double>(std::string const&, double&);
template bool IConfiguration::update_changed<std::string>(std::string const&, std::string&);
template void IConfiguration::fwd_changed<bool>(std::string const&, std::function<void(bool const&)>);
template void IConfiguration::fwd_changed<int>(std::string const&, std::function<void(int const&)>);
template void IConfiguration::fwd_changed<unsigned int>(std::string const&, std::function<void(unsigned int const&)>);
template void IConfiguration::fwd_changed<long long>(std::string const&, std::function<void(long long const&)>);
template void IConfiguration::fwd_changed<double>(std::string const&, std::function<void(double const&)>);
template void IConfiguration::fwd_changed<std::string>(std::string const&, std::function<void(std::string const&)>);
