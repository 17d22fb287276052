#pragma once
// IConfiguration: the key/value store behind one device's configuration.
//
// Values are kept as raw text and converted at every read, so one entry can be read as a
// number by one reader and as text by another. Keys are "section:name", compared byte for
// byte. Reads look in `overrides`, then in `pairs`, then fall back to the caller's default;
// a text that is present but does not convert yields the default and is not looked for in
// the next map (a bad override hides a good loaded value).
//
// The maps are guarded by one shared mutex: reads take it shared; reloading, merging,
// overrides and assignment take it exclusively, because a reload at a measurement start
// may run while other threads read keys. Nothing holds the lock while calling out.

#include <functional>
#include <shared_mutex>
#include <string>
#include <type_traits>
#include <unordered_map>

using ConfigMap = std::unordered_map<std::string, std::string>;

// Result sink of a text-to-value conversion: exactly one of value() or none() is called.
template <class T>
class iOptionalResult {
public:
    virtual ~iOptionalResult() = default;
    virtual void value(T const& v) = 0;
    virtual void none() = 0;
};

// Holds a default; the result becomes the converted value, or the default when the text
// did not convert.
template <class T>
class OptionalResultWithDef final : public iOptionalResult<T> {
public:
    explicit OptionalResultWithDef(T const& def) : def_(def), result_(def) {}
    void value(T const& v) override { result_ = v; }
    void none() override { result_ = def_; }
    T const& result() const { return result_; }

private:
    T def_;
    T result_;
};
template <class T>
using OptionalResultWithDefault = OptionalResultWithDef<T>;

// Holds a value only when a conversion produced one; none() leaves it as it was.
template <class T>
class OptionalValue final : public iOptionalResult<T> {
public:
    void value(T const& v) override {
        value_ = v;
        has_ = true;
    }
    void none() override {}
    bool has_value() const { return has_; }
    T const& get() const { return value_; }

private:
    T value_{};
    bool has_ = false;
};

// Text conversions, specialised for bool, int, unsigned int, long long, double, std::string.
//  - bool: exactly "Y" "y" "yes" "YES" "1" (true) or "N" "n" "no" "NO" "0" (false).
//  - integers: sscanf with %d/%u/%lld, or %x/%llx when the text holds a lower-case 'x';
//    leading blanks skipped, trailing text ignored, hex keeps its bit pattern.
//  - double: parsed in the "C" locale, trailing text ignored.
//  - std::string: the text itself.
template <class T>
struct string_to {
    static void conv(std::string const& text, iOptionalResult<T>& sink);
};
template <> void string_to<bool>::conv(std::string const&, iOptionalResult<bool>&);
template <> void string_to<int>::conv(std::string const&, iOptionalResult<int>&);
template <> void string_to<unsigned int>::conv(std::string const&, iOptionalResult<unsigned int>&);
template <> void string_to<long long>::conv(std::string const&, iOptionalResult<long long>&);
template <> void string_to<double>::conv(std::string const&, iOptionalResult<double>&);
template <> void string_to<std::string>::conv(std::string const&, iOptionalResult<std::string>&);

class IConfiguration;
// Merges the source's pairs into the target; texts already in the target are kept.
IConfiguration& operator+=(IConfiguration& target, IConfiguration const& source);

class IConfiguration {
public:
    IConfiguration() = default;
    IConfiguration(IConfiguration const&) = delete;

    // Ordinary reads: overrides, then pairs, then the default.
    virtual int get_int(std::string const& key, int def);
    virtual long long get_long(std::string const& key, long long def);
    virtual double get_double(std::string const& key, double def);
    virtual std::string get_string(std::string const& key, std::string def);
    virtual bool get_bool(std::string const& key, bool def);
    // Reloads the source; a plain store has nothing to reload.
    virtual void reset();
    virtual std::string description();
    virtual ~IConfiguration();
    // True when the key is in exactly one of pairs and snapshot, or in both with other texts.
    virtual bool has_changed(std::string const& key);

    // Typed read through the matching virtual read (bool, int, long long, double, string).
    template <class T>
    T get_value(std::string const& key, T const& def) {
        if constexpr (std::is_same_v<T, bool>) {
            return get_bool(key, def);
        } else if constexpr (std::is_same_v<T, int>) {
            return get_int(key, def);
        } else if constexpr (std::is_same_v<T, long long>) {
            return get_long(key, def);
        } else if constexpr (std::is_same_v<T, double>) {
            return get_double(key, def);
        } else if constexpr (std::is_same_v<T, std::string>) {
            return get_string(key, std::string(def));
        } else {
            static_assert(!sizeof(T), "get_value: no read for this type");
        }
    }

    static double toDouble(char const* text, bool* ok);

    // Inserts only when the key is not in pairs yet.
    void add_pair_if_not_exists(std::string const& key, std::string const& value);
    // Every entry replaces the override of the same key.
    void add_to_overrides(ConfigMap const& entries);
    void add_to_overrides(std::string const& key, std::string const& value);
    void clear_overrides();
    // Replaces pairs by the other store's pairs; overrides and snapshot stay.
    IConfiguration& operator=(IConfiguration const& other);

    // When the pairs text of `key` is new or differs from the snapshot and converts to a value
    // other than `var`, stores it into `var` and answers true. Overrides are not consulted.
    template <class T>
    bool update_changed(std::string const& key, T& var);
    // When has_changed(key), converts the current text (overrides first, then pairs) and
    // calls fn with the value, if it converted.
    template <class T>
    void fwd_changed(std::string const& key, std::function<void(T const&)> fn);

protected:
    // Reads the text of key (overrides, then pairs) under the shared lock.
    bool find_text(std::string const& key, std::string& text) const;

    ConfigMap pairs;
    ConfigMap snapshot;
    ConfigMap overrides;
    // Shared for reads; exclusive wherever a map is changed (derived sources too).
    mutable std::shared_mutex maps_mutex;

private:
    friend IConfiguration& operator+=(IConfiguration& target, IConfiguration const& source);

    template <class T>
    T read(std::string const& key, T const& def);
};

extern template bool IConfiguration::update_changed<bool>(std::string const&, bool&);
extern template bool IConfiguration::update_changed<int>(std::string const&, int&);
extern template bool IConfiguration::update_changed<unsigned int>(std::string const&, unsigned int&);
extern template bool IConfiguration::update_changed<long long>(std::string const&, long long&);
extern template bool IConfiguration::update_changed<double>(std::string const&, double&);
extern template bool IConfiguration::update_changed<std::string>(std::string const&, std::string&);
extern template void IConfiguration::fwd_changed<bool>(std::string const&, std::function<void(bool const&)>);
extern template void IConfiguration::fwd_changed<int>(std::string const&, std::function<void(int const&)>);
extern template void IConfiguration::fwd_changed<unsigned int>(std::string const&,
                                                               std::function<void(unsigned int const&)>);
extern template void IConfiguration::fwd_changed<long long>(std::string const&,
                                                            std::function<void(long long const&)>);
extern template void IConfiguration::fwd_changed<double>(std::string const&, std::function<void(double const&)>);
extern template void IConfiguration::fwd_changed<std::string>(std::string const&,
                                                              std::function<void(std::string const&)>);
