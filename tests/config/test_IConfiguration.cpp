/*
 * Pins how a configuration store turns texts into typed values and how its three maps work
 * together. The conversion tests feed string_to directly through sinks; the store tests fill
 * pairs, snapshot and overrides by hand through Store and then call the public interface. Reads
 * look in the overrides first, then in the pairs, and fall back to the caller's default, while
 * change detection compares the pairs with the snapshot. The last test runs changes against
 * reading threads, so it depends on the store's own locking.
 */
#include "config/IConfiguration.h"

#include <gtest/gtest.h>

#include <climits>
#include <clocale>
#include <cstdlib>
#include <locale>
#include <atomic>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

namespace {

// Gives the tests direct access to the three maps.
struct Store : IConfiguration {
    ConfigMap& p() { return pairs; }
    ConfigMap& s() { return snapshot; }
    ConfigMap& o() { return overrides; }
};

// Runs one conversion and hands back its result as a std::optional, so that a text that does not
// convert compares equal to nullopt in the tables below.
template <class T>
std::optional<T> convert(std::string const& text) {
    OptionalValue<T> v;
    string_to<T>::conv(text, v);
    return v.has_value() ? std::optional<T>(v.get()) : std::nullopt;
}

// Counts the sink calls so that "exactly one of value/none" is checked too.
template <class T>
struct CountingSink : iOptionalResult<T> {
    int values = 0;
    int nones = 0;
    void value(T const&) override { ++values; }
    void none() override { ++nones; }
};

// Complements convert, which looks only at the final state of its sink: a conversion that called
// both value and none, or neither of them, gives a sum other than 1 here.
template <class T>
void expect_one_call(std::string const& text) {
    CountingSink<T> sink;
    string_to<T>::conv(text, sink);
    EXPECT_EQ(sink.values + sink.nones, 1) << "text '" << text << "'";
}

// An expected nullopt means that the text must not convert at all, which differs from converting
// to 0.
struct IntCase {
    const char* text;
    std::optional<int> expected;
};

// Leading blanks are skipped, the longest numeric start counts and the rest is ignored: "1e3"
// gives 1 and "12abc" gives 12. Only a lower-case 0x selects hexadecimal, so "0X1F" stops after
// its first digit and gives 0, and a leading zero does not mean octal, so "010" gives 10.
// "0xffffffff" fills all 32 bits and comes out as -1.
TEST(ConfigStoreConv, IntTable) {
    const IntCase cases[] = {
        {"0x10", 16},      {"010", 10},        {"1e3", 1},   {"12abc", 12},   {"0X1F", 0},
        {"0xffffffff", -1}, {"1F", 1},         {"  7", 7},   {"-5", -5},      {"0x1F", 31},
        {"abc", std::nullopt}, {"", std::nullopt}, {"x", std::nullopt}, {"1.5 V", 1},
        {"  ", std::nullopt},
    };
    for (auto const& c : cases) {
        EXPECT_EQ(convert<int>(c.text), c.expected) << "text '" << c.text << "'";
        expect_one_call<int>(c.text);
    }
}

// The wide values lie outside 32 bits, so a detour through int would show. A hexadecimal text may
// fill the whole type: sixteen f digits give -1 as long long, while eight of them stay positive as
// unsigned int.
TEST(ConfigStoreConv, UnsignedAndLongLongTable) {
    EXPECT_EQ(convert<unsigned int>("4294967295"), 4294967295u);
    EXPECT_EQ(convert<unsigned int>("0xffffffff"), 0xffffffffu);
    EXPECT_EQ(convert<unsigned int>("0x10"), 16u);
    EXPECT_EQ(convert<unsigned int>("no"), std::nullopt);
    EXPECT_EQ(convert<long long>("1099511627776"), 1099511627776LL);
    EXPECT_EQ(convert<long long>("0x10000000000"), 1099511627776LL);
    EXPECT_EQ(convert<long long>("0xffffffffffffffff"), -1LL);
    EXPECT_EQ(convert<long long>("-9000000000"), -9000000000LL);
    EXPECT_EQ(convert<long long>("q"), std::nullopt);
    expect_one_call<unsigned int>("q");
    expect_one_call<long long>("0x1");
}

struct DoubleCase {
    const char* text;
    std::optional<double> expected;
};

// Unlike the integer conversion, an exponent counts here, so "1e3" gives 1000. Trailing text is
// ignored as before, and a comma is no decimal separator, so ",5" has no number to start with.
TEST(ConfigStoreConv, DoubleTable) {
    const DoubleCase cases[] = {
        {"1e3", 1000.0}, {"1.5 V", 1.5}, {",5", std::nullopt}, {"  2.5", 2.5}, {"-0.25", -0.25},
        {"abc", std::nullopt}, {"", std::nullopt}, {"7", 7.0}, {".5", 0.5},
    };
    for (auto const& c : cases) {
        EXPECT_EQ(convert<double>(c.text), c.expected) << "text '" << c.text << "'";
        expect_one_call<double>(c.text);
    }
    bool ok = false;
    EXPECT_EQ(IConfiguration::toDouble("3.25", &ok), 3.25);
    EXPECT_TRUE(ok);
    // The flag is still true from the call before, so the false below proves that a failed
    // conversion clears it.
    IConfiguration::toDouble("z", &ok);
    EXPECT_FALSE(ok);
}

// The decimal separator stays a point whatever locale the application installed.
// The global locale is process-wide, so the check runs in a child.
TEST(ConfigStoreConv, DoubleIgnoresGlobalLocale) {
    // The child exits with 0 only if the text converts to exactly 1.5. A conversion that followed
    // the installed locale would expect a comma, stop at the point and yield 1, which ends the
    // child with 1.
    EXPECT_EXIT(
        {
            struct Comma : std::numpunct<char> {
                char do_decimal_point() const override { return ','; }
            };
            std::locale::global(std::locale(std::locale::classic(), new Comma));
            std::setlocale(LC_NUMERIC, "de_DE.UTF-8"); // may be absent; the C++ locale suffices
            bool ok = false;
            double v = IConfiguration::toDouble("1.5", &ok);
            std::exit(ok && v == 1.5 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// The words count only in all lower or all upper case and without blanks around them. Anything
// else does not convert, so "Yes", "true", " 1" and "2" leave the choice to the caller's default.
TEST(ConfigStoreConv, BoolTable) {
    for (const char* t : {"Y", "y", "yes", "YES", "1"}) {
        EXPECT_EQ(convert<bool>(t), true) << t;
    }
    for (const char* t : {"N", "n", "no", "NO", "0"}) {
        EXPECT_EQ(convert<bool>(t), false) << t;
    }
    for (const char* t : {"Yes", "true", "True", "ON", "", " 1", "1 ", "nO", "2"}) {
        EXPECT_EQ(convert<bool>(t), std::nullopt) << "'" << t << "'";
        expect_one_call<bool>(t);
    }
}

// Blanks are kept here, although the number conversions skip them, and an empty text is a value,
// not a missing one.
TEST(ConfigStoreConv, StringIsTakenAsIs) {
    EXPECT_EQ(convert<std::string>(" a b "), std::string(" a b "));
    EXPECT_EQ(convert<std::string>(""), std::string(""));
}

// The override is chosen before it is converted. For "s:bad" the text "abc" is taken, fails as an
// int and leads to the default -1, and the good pair "7" is not tried. Read as a string, the same
// key gives "abc".
TEST(ConfigStore, ReadOrderOverridesPairsDefault) {
    Store c;
    c.p() = {{"s:a", "1"}, {"s:b", "2"}, {"s:bad", "7"}, {"s:txt", " x y "}};
    c.o() = {{"s:a", "10"}, {"s:bad", "abc"}, {"s:only", "0x20"}};
    EXPECT_EQ(c.get_int("s:a", -1), 10);     // override beats pair
    EXPECT_EQ(c.get_int("s:b", -1), 2);      // pair
    EXPECT_EQ(c.get_int("s:none", -1), -1);  // neither
    EXPECT_EQ(c.get_int("s:bad", -1), -1);   // bad override hides the good pair
    EXPECT_EQ(c.get_int("s:only", -1), 32);
    EXPECT_EQ(c.get_long("s:only", -1), 32);
    EXPECT_EQ(c.get_double("s:bad", 2.5), 2.5);
    EXPECT_EQ(c.get_double("s:b", 2.5), 2.0);
    EXPECT_EQ(c.get_string("s:txt", "d"), " x y ");
    EXPECT_EQ(c.get_string("s:bad", "d"), "abc");
    EXPECT_EQ(c.get_string("S:txt", "d"), "d"); // keys are case-sensitive
    EXPECT_EQ(c.get_value<std::string>("s:a", "d"), "10");
    EXPECT_EQ(c.get_value<int>("s:b", 0), 2);
    EXPECT_EQ(c.get_value<long long>("s:b", 0), 2);
    EXPECT_EQ(c.get_value<double>("s:b", 0.0), 2.0);
}

// A key that is present but holds an unknown word acts like a missing key: "True" gives whatever
// default the caller passes. The "0" does convert, so it wins over the default true.
TEST(ConfigStore, GetBoolFallsBackOnUnknownWords) {
    Store c;
    c.p() = {{"k:True", "True"}, {"k:ON", "ON"}, {"k:empty", ""}, {"k:zero", "0"}, {"k:y", "y"}};
    EXPECT_TRUE(c.get_bool("k:True", true));
    EXPECT_FALSE(c.get_bool("k:True", false));
    EXPECT_TRUE(c.get_bool("k:ON", true));
    EXPECT_TRUE(c.get_bool("k:empty", true));
    EXPECT_FALSE(c.get_bool("k:zero", true));
    EXPECT_TRUE(c.get_value<bool>("k:y", false));
}

// The plain store has no source to read again, so reset must leave both pairs and overrides as
// they are.
TEST(ConfigStore, PlainStoreNamesItselfAndResetKeepsEverything) {
    Store c;
    c.p() = {{"a:b", "1"}};
    c.o() = {{"a:c", "2"}};
    c.reset();
    EXPECT_EQ(c.description(), "simple configuration");
    EXPECT_EQ(c.get_int("a:b", 0), 1);
    EXPECT_EQ(c.get_int("a:c", 0), 2);
}

// Merging fills gaps only: a key already on the left keeps its text, and the right side's
// overrides and snapshot stay behind. The same rule holds for add_pair_if_not_exists, where "a:x"
// stays "left" and the new "a:z" goes in.
TEST(ConfigStore, MergeKeepsLeftTextsAndCopiesOnlyPairs) {
    Store left, right;
    left.p() = {{"a:x", "left"}};
    right.p() = {{"a:x", "right"}, {"a:y", "new"}};
    right.o() = {{"a:o", "ov"}};
    right.s() = {{"a:s", "snap"}};
    IConfiguration& r = (left += right);
    // The operator must return the left store itself, not a copy.
    EXPECT_EQ(&r, &left);
    EXPECT_EQ(left.p(), (ConfigMap{{"a:x", "left"}, {"a:y", "new"}}));
    EXPECT_TRUE(left.o().empty());
    EXPECT_TRUE(left.s().empty());
    left += left; // must neither deadlock nor change anything
    EXPECT_EQ(left.p().size(), 2u);

    left.add_pair_if_not_exists("a:x", "again");
    left.add_pair_if_not_exists("a:z", "z");
    EXPECT_EQ(left.p().at("a:x"), "left");
    EXPECT_EQ(left.p().at("a:z"), "z");
}

// Later overrides replace earlier ones for the same key, whether they come singly or as a map, so
// "a:k" goes from 2 to 3. The pairs are untouched throughout: after clearing, "a:k" reads 1 again,
// and "a:j", which was only an override, falls to the default.
TEST(ConfigStore, OverridesReplaceAndClear) {
    Store c;
    c.p() = {{"a:k", "1"}};
    c.add_to_overrides("a:k", "2");
    c.add_to_overrides(ConfigMap{{"a:k", "3"}, {"a:j", "4"}});
    EXPECT_EQ(c.get_int("a:k", 0), 3);
    EXPECT_EQ(c.get_int("a:j", 0), 4);
    c.add_to_overrides("a:j", "5");
    EXPECT_EQ(c.get_int("a:j", 0), 5);
    c.clear_overrides();
    EXPECT_EQ(c.get_int("a:k", 0), 1);
    EXPECT_EQ(c.get_int("a:j", 0), 0);
    EXPECT_EQ(c.p().size(), 1u);
}

// Unlike a merge, assignment replaces the pairs as a whole, so "a:gone" disappears. Overrides and
// snapshot belong to the target and survive.
TEST(ConfigStore, AssignmentCopiesPairsOnly) {
    Store target, source;
    target.p() = {{"a:gone", "1"}, {"a:k", "old"}};
    target.o() = {{"a:o", "keep"}};
    target.s() = {{"a:s", "keep"}};
    source.p() = {{"a:k", "new"}};
    source.o() = {{"a:x", "no"}};
    IConfiguration& base = target;
    base = source;
    EXPECT_EQ(target.p(), (ConfigMap{{"a:k", "new"}}));
    EXPECT_EQ(target.o(), (ConfigMap{{"a:o", "keep"}}));
    EXPECT_EQ(target.s(), (ConfigMap{{"a:s", "keep"}}));
    base = target; // self-assignment does nothing
    EXPECT_EQ(target.p(), (ConfigMap{{"a:k", "new"}}));
}

// One row of the change-detection matrix. Absent texts are nullopt.
struct ChangeCase {
    // The current text, the text of the previous reading and the override, all for the same key.
    std::optional<std::string> pair, snap, over;
    int var;
    bool has_changed;
    bool updated;
    int var_after;
};

// has_changed compares the texts in pairs and snapshot, while update_changed needs a changed text,
// a successful conversion and a value other than the variable's. For "05" after "5" the texts
// differ, so the first answers true, but both mean 5, so the second answers false and leaves the
// variable alone.
TEST(ConfigStoreChange, HasChangedAndUpdateChangedMatrix) {
    using O = std::optional<std::string>;
    const O no;
    const ChangeCase cases[] = {
        {no, no, no, 3, false, false, 3},          // nowhere
        {O("5"), no, no, 0, true, true, 5},        // new key
        {O("5"), no, no, 5, true, false, 5},       // new key, same value
        {no, O("5"), no, 0, true, false, 0},       // removed key
        {O("5"), O("5"), no, 0, false, false, 0},  // unchanged text, even with another variable
        {O("05"), O("5"), no, 5, true, false, 5},  // other text, equal value
        {O("7"), O("5"), no, 5, true, true, 7},    // changed
        {O("abc"), O("5"), no, 5, true, false, 5}, // does not convert
        {no, no, O("9"), 1, false, false, 1},      // override only
        {O("7"), O("5"), O("9"), 5, true, true, 7}, // overrides are not consulted
        {O("5"), O("5"), O("9"), 0, false, false, 0},
        {O("5 "), O("5"), no, 5, true, false, 5},   // byte comparison of texts
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        auto const& c = cases[i];
        Store st;
        // An absent text must leave its map without the key, because an entry with an empty text
        // would count as present.
        if (c.pair) st.p()["k:k"] = *c.pair;
        if (c.snap) st.s()["k:k"] = *c.snap;
        if (c.over) st.o()["k:k"] = *c.over;
        // A copy, since update_changed may write to it; when no update is reported it must still
        // hold the row's starting value.
        int var = c.var;
        EXPECT_EQ(st.has_changed("k:k"), c.has_changed) << "row " << i;
        EXPECT_EQ(st.update_changed("k:k", var), c.updated) << "row " << i;
        EXPECT_EQ(var, c.var_after) << "row " << i;
    }
}

// Each pair of texts differs, so only the value decides. "1.0" after "1", "y" after "1" and "0x10"
// after "16" equal what the variables hold already, and nothing is reported.
TEST(ConfigStoreChange, UpdateChangedOtherTypes) {
    Store st;
    st.p() = {{"d:eq", "1.0"}, {"d:ne", "2.5"}, {"s:t", "b"}, {"b:t", "y"}, {"b:f", "n"},
              {"u:t", "0x10"}, {"l:t", "1099511627776"}};
    st.s() = {{"d:eq", "1"}, {"d:ne", "1"}, {"s:t", "a"}, {"b:t", "1"}, {"b:f", "1"},
              {"u:t", "16"}, {"l:t", "1"}};
    double d = 1.0;
    EXPECT_FALSE(st.update_changed("d:eq", d));
    EXPECT_TRUE(st.update_changed("d:ne", d));
    EXPECT_EQ(d, 2.5);
    std::string s = "a";
    EXPECT_TRUE(st.update_changed("s:t", s));
    EXPECT_EQ(s, "b");
    bool b = true;
    EXPECT_FALSE(st.update_changed("b:t", b));
    EXPECT_TRUE(st.update_changed("b:f", b));
    EXPECT_FALSE(b);
    unsigned u = 16;
    EXPECT_FALSE(st.update_changed("u:t", u));
    long long l = 1;
    EXPECT_TRUE(st.update_changed("l:t", l));
    EXPECT_EQ(l, 1099511627776LL);
}

// The function is called when pairs and snapshot differ and the key still has a text that
// converts. The value passed follows the normal read order: "a:ov" changed from 5 to 7, yet its
// override 9 is forwarded. An override alone triggers nothing, so "a:same" stays silent, as does
// "a:gone", which has no text left.
TEST(ConfigStoreChange, FwdChanged) {
    Store st;
    st.p() = {{"a:changed", "7"}, {"a:same", "1"}, {"a:bad", "zz"}, {"a:ov", "7"}};
    st.s() = {{"a:changed", "5"}, {"a:same", "1"}, {"a:bad", "1"}, {"a:gone", "3"}, {"a:ov", "5"},
              {"a:govr", "3"}};
    st.o() = {{"a:ov", "9"}, {"a:same", "8"}, {"a:govr", "4"}};
    std::vector<std::pair<std::string, int>> calls;
    auto record = [&](std::string key) {
        // The key is captured by copy because the parameter is gone by the time the returned
        // function runs; calls outlives the function and can be held by reference.
        return std::function<void(int const&)>([&calls, key](int const& v) { calls.emplace_back(key, v); });
    };
    for (const char* k : {"a:changed", "a:same", "a:bad", "a:gone", "a:ov", "a:none", "a:govr"}) {
        st.fwd_changed<int>(k, record(k));
    }
    // a:govr was removed from the source but still has an override: its current text is forwarded.
    EXPECT_EQ(calls, (std::vector<std::pair<std::string, int>>{{"a:changed", 7}, {"a:ov", 9}, {"a:govr", 4}}));

    std::vector<std::string> texts;
    // The text that failed as an int converts as a string, so the same key is now forwarded.
    st.fwd_changed<std::string>("a:bad", [&](std::string const& t) { texts.push_back(t); });
    EXPECT_EQ(texts, std::vector<std::string>{"zz"});

    // An empty function fails only when it would be called.
    EXPECT_NO_THROW(st.fwd_changed<int>("a:same", {}));
    EXPECT_THROW(st.fwd_changed<int>("a:changed", {}), std::bad_function_call);
}


// Every kind of change the store takes while other threads read it: the store's own lock keeps
// the readers safe (the ThreadSanitizer build checks it). Readers see either text of the key.
TEST(ConfigStoreThreads, ChangesWhileOtherThreadsRead) {
    // Every change must leave "a:k" reading 1 or 2 at each moment, because the readers treat any
    // other value as an error.
    const struct {
        const char* what;
        std::function<void(Store&, Store const&, int)> change;
    } cases[] = {
        {"override of one entry",
         [](Store& c, Store const&, int i) { c.add_to_overrides("a:k", i % 2 ? "1" : "2"); }},
        {"override map",
         [](Store& c, Store const&, int i) { c.add_to_overrides(ConfigMap{{"a:k", i % 2 ? "1" : "2"}}); }},
        {"clear overrides",
         [](Store& c, Store const&, int i) {
             // Odd rounds uncover the pair "1" and even rounds cover it with "2", so the key is
             // never without a text.
             if (i % 2) c.clear_overrides();
             else c.add_to_overrides("a:k", "2");
         }},
        {"assignment", [](Store& c, Store const& other, int) { c = other; }},
        {"merge",
         [](Store& c, Store const& other, int i) {
             c += other;
             // A new key in each round makes the map grow while the readers look things up in it.
             c.add_pair_if_not_exists("a:n" + std::to_string(i), "x");
         }},
    };
    for (const auto& cs : cases) {
        SCOPED_TRACE(cs.what);
        // Fresh stores for each case, so that overrides or merged keys from one case cannot hide a
        // fault in the next.
        Store c, other;
        c.p() = {{"a:k", "1"}};
        other.p() = {{"a:k", "1"}, {"a:j", "3"}};
        std::atomic<int> done{0};
        std::atomic<bool> bad{false};
        std::vector<std::thread> readers;
        for (int t = 0; t < 2; ++t) {
            readers.emplace_back([&] {
                for (int i = 0; i < 2000; ++i) {
                    const int k = c.get_int("a:k", -1);
                    // A -1 would mean that the key was missing for a moment, for instance between
                    // emptying and refilling the pairs.
                    if (k != 1 && k != 2) bad = true;
                    (void)c.get_string("a:j", "");
                    (void)c.has_changed("a:k");
                }
                done.fetch_add(1);
            });
        }
        // The changes go on until both readers have finished, however fast either side runs, so
        // reads and changes overlap.
        for (int i = 0; done.load() < 2; ++i) cs.change(c, other, i);
        for (auto& r : readers) r.join();
        EXPECT_FALSE(bad.load());
    }
}

} // namespace
