/*
 * Pins the grammar of the configuration file reader, its error numbers and its behaviour when a
 * file is read again. The fixture gives each test a directory of its own; a test writes a file
 * there, constructs an Ini on it and compares the loaded maps. For re-reading, a test rewrites the
 * file and calls reset, which makes the former pairs the snapshot for change detection. A failed
 * reading must leave the store as it was, and readers on other threads must see only complete
 * values.
 */
#include "config/IniFileConfiguration.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "api/Exception.h"

namespace {

// Gives the tests direct access to the maps.
struct Ini : IniFileConfiguration {
    using IniFileConfiguration::IniFileConfiguration;
    ConfigMap const& p() const { return pairs; }
    ConfigMap const& s() const { return snapshot; }
    ConfigMap& o() { return overrides; }
};

class IniFile : public ::testing::Test {
protected:
    void SetUp() override {
        std::string templ = ::testing::TempDir() + "zt_ini_XXXXXX";
        // mkdtemp replaces the X characters in place and needs a terminated, writable buffer.
        std::vector<char> buf(templ.begin(), templ.end());
        buf.push_back('\0');
        ASSERT_NE(mkdtemp(buf.data()), nullptr);
        dir_ = buf.data();
        path_ = dir_ + "/test.ini";
    }
    // The file goes first because rmdir removes only an empty directory. Tests that wrote no file
    // simply have nothing to remove.
    void TearDown() override {
        std::remove(path_.c_str());
        rmdir(dir_.c_str());
    }
    void write(std::string const& text) {
        // Binary mode keeps carriage returns, zero bytes and line feeds exactly as the tables give
        // them. The stream closes on return, so the text is in the file before a store reads it.
        std::ofstream out(path_, std::ios::binary | std::ios::trunc);
        out.write(text.data(), static_cast<std::streamsize>(text.size()));
    }
    std::string dir_;
    std::string path_;
};

std::string printable(std::string const& s) {
    std::string r;
    // Taken as unsigned, so that byte 0xff prints as \xff; a negative char would be widened and
    // print more digits than the buffer holds.
    for (unsigned char c : s) {
        if (c == '\n') {
            r += "\\n";
        } else if (c < 32 || c >= 127) {
            char b[8];
            std::snprintf(b, sizeof b, "\\x%02x", c);
            r += b;
        } else {
            r += static_cast<char>(c);
        }
    }
    return r;
}

struct ParseCase {
    std::string text;
    ConfigMap expected;
};

// A key runs until its equals sign, even across line ends: in "k\nj=w" the pending k joins j,
// giving the key ":kj". A section header does not complete a key either. A closing quote ends the
// value at once, so in "k=\"a\" b\nj=w" the b already belongs to the next key, ":bj".
TEST_F(IniFile, ParsesTable) {
    using namespace std::string_literals;
    const ParseCase cases[] = {
        {"", {}},
        {"k=v", {{":k", "v"}}},                     // last line without line feed
        {"k=v\n", {{":k", "v"}}},
        {"k\nj=w\n", {{":kj", "w"}}},               // key text is carried over the line end
        {"k\n", {}},
        {"[a]b\nk=v\n", {{"a:bk", "v"}}},
        {"[s]k=v\n", {{"s:k", "v"}}},
        {"[ my sec ]\na = 1 2\n", {{"mysec:a", "12"}}}, // blanks vanish inside names and values
        {"k\t=\tv\tw\n", {{":k", "vw"}}},
        {"k=v\r\nj=w\r\n", {{":k", "v"}, {":j", "w"}}},
        {"k=\"a;b=c\"\n", {{":k", "a;b=c"}}},
        {"k=x\"y z\"\n", {{":k", "xy z"}}},
        {"k=\"a\" b\nj=w\n", {{":k", "a"}, {":bj", "w"}}},
        {"k=\"a\nb\"\n", {{":k", "a\nb"}}},        // a quoted line feed is kept
        {"k=\" [x] \t\r\"\n", {{":k", " [x] \t\r"}}},
        {"k=\"abc", {}},                            // quote open at the end: nothing
        {"k=1\nk=2\n", {{":k", "1"}}},              // the first occurrence wins
        {"[s]k=1\n[t]k=2\n", {{"s:k", "1"}, {"t:k", "2"}}},
        {"[a", {}},
        {"; comment [ ] = \"\nk=v\n", {{":k", "v"}}},
        {"[s] ; comment\nk=v ; more\nj=w;x\n", {{"s:k", "v"}, {"s:j", "w"}}},
        {"k=v;c", {{":k", "v"}}},
        {"abc;x\ndef=1\n", {{":abcdef", "1"}}},     // a comment does not drop pending key text
        {"k=\n", {{":k", ""}}},
        {"k=", {{":k", ""}}},
        {"=v\n", {{":", "v"}}},
        {"[s]\n[]\nk=v\n", {{":k", "v"}}},          // an empty header returns to no section
        {"S:k=v\n[S]K=w\n", {{":S:k", "v"}, {"S:K", "w"}}},
        {"k=a\0b\x01\xff\n"s, {{":k", "a\0b\x01\xff"s}}}, // every other byte is ordinary
    };
    for (auto const& c : cases) {
        write(c.text);
        Ini ini(path_.c_str());
        EXPECT_EQ(ini.p(), c.expected) << "file '" << printable(c.text) << "'";
        // A first reading fills the snapshot with the same texts, which is why it reports no
        // changes.
        EXPECT_EQ(ini.s(), c.expected) << "file '" << printable(c.text) << "'";
    }
}

struct ErrorCase {
    std::string text;
    int number;
};

// The number depends on where the parser stands when it meets the wrong character. A closing
// bracket gives 150 inside an open value, as in "k=v]", but 147 after "k=\"ok\"", because the
// closing quote has already ended that value.
TEST_F(IniFile, ErrorTable) {
    const ErrorCase cases[] = {
        // smallest inputs
        {"[=", 65}, {"==", 73}, {"[;", 85}, {"[\n", 105}, {"[[", 124}, {"=[", 130}, {"]", 147},
        {"=]", 150}, {"\"", 177}, {"[\"", 177},
        // the same faults in context
        {"[a=b]\n", 65}, {"k=a=b\n", 73}, {"[a;b]\n", 85}, {"[a\nk=v\n", 105}, {"[a[\n", 124},
        {"k=[\n", 130}, {"k]\n", 147}, {"k=v]\n", 150}, {"k\"v\"=1\n", 177}, {"[a\"b\"]\n", 177},
        {"k=v\n[s]\nbad]\n", 147}, {"k=\"ok\"]\n", 147},
    };
    for (auto const& c : cases) {
        write(c.text);
        std::string expected = "src/IniFileConfiguration[" + std::to_string(c.number) + "]: Bad inifile";
        try {
            Ini ini(path_.c_str());
            ADD_FAILURE() << "no error for '" << printable(c.text) << "'";
        } catch (error::BadConfigurationFile const& e) {
            EXPECT_STREQ(e.what(), expected.c_str()) << "file '" << printable(c.text) << "'";
            EXPECT_EQ(e.code(), -9);
        }
    }
}

// The message must carry the path, since that is what tells the user which file was not found.
TEST_F(IniFile, MissingFileNamesThePath) {
    std::string missing = dir_ + "/none.ini";
    try {
        Ini ini(missing.c_str());
        FAIL() << "no error";
    } catch (Exception const& e) {
        EXPECT_EQ(std::string(e.what()), "src/IniFileConfiguration[23]: Could not open file: " + missing);
        EXPECT_EQ(e.code(), -9);
    }
}

TEST_F(IniFile, Description) {
    write("");
    Ini ini(path_.c_str());
    EXPECT_EQ(ini.description(), "inifile configuration with [" + path_ + "] as parameter");
}

// Between the readings "s:a" stays, "s:b" gets another value, "s:c" disappears and "s:d" is new.
// The last three count as changed, while the override on "s:a" affects what is read but not what
// is reported.
TEST_F(IniFile, RereadReportsChangedRemovedAndAddedKeys) {
    write("[s]\na=1\nb=2\nc=3\n");
    Ini ini(path_.c_str());
    ini.o()["s:a"] = "100";
    for (const char* k : {"s:a", "s:b", "s:c", "s:d"}) {
        EXPECT_FALSE(ini.has_changed(k)) << k; // a first reading changes nothing
    }
    write("[s]\na=1\nb=20\nd=4\n");
    ini.reset();
    EXPECT_FALSE(ini.has_changed("s:a"));
    EXPECT_TRUE(ini.has_changed("s:b"));
    EXPECT_TRUE(ini.has_changed("s:c"));
    EXPECT_TRUE(ini.has_changed("s:d"));
    EXPECT_EQ(ini.get_int("s:a", 0), 100); // overrides survive a re-reading
    EXPECT_EQ(ini.get_int("s:c", 0), 0);
    int b = 2;
    EXPECT_TRUE(ini.update_changed("s:b", b));
    EXPECT_EQ(b, 20);

    ini.reset(); // the same file again: nothing changed since the previous reading
    for (const char* k : {"s:a", "s:b", "s:c", "s:d"}) {
        EXPECT_FALSE(ini.has_changed(k)) << k;
    }
}

// After an empty reading the next one counts as a first reading: nothing is reported.
TEST_F(IniFile, RereadAfterEmptyReadingReportsNothing) {
    write("; nothing yet\n");
    Ini ini(path_.c_str());
    EXPECT_TRUE(ini.p().empty());
    // The snapshot comes from an empty reading, so this first real key goes unreported; only the
    // step from 1 to 2 below is a change.
    write("k=1\n");
    ini.reset();
    EXPECT_EQ(ini.get_int(":k", 0), 1);
    EXPECT_FALSE(ini.has_changed(":k"));
    write("k=2\n");
    ini.reset();
    EXPECT_TRUE(ini.has_changed(":k"));
}

// The count includes the dot entries and the descriptor that opendir itself uses. That extra is
// the same in each call, so results are good for comparing with each other, not as absolute
// numbers.
int open_fds() {
    int n = 0;
    if (DIR* d = opendir("/proc/self/fd")) {
        while (readdir(d)) {
            ++n;
        }
        closedir(d);
    }
    return n;
}

TEST_F(IniFile, FailedRereadKeepsStoreAndClosesFile) {
    write("k=1\n");
    Ini ini(path_.c_str());
    // A second reading makes pairs and snapshot differ (2 and 1), so a failure that mixed up or
    // overwrote either map would be noticed.
    write("k=2\n");
    ini.reset();
    ConfigMap const pairs = ini.p();
    ConfigMap const snap = ini.s();
    int const fds = open_fds();
    // The valid k=3 stands before the faulty line, so the check fails if entries reach the store
    // before the whole file has been parsed.
    write("k=3\nj=[\n");
    // Repeated so that a descriptor left open by each failure would add up in the count.
    for (int i = 0; i < 3; ++i) {
        EXPECT_THROW(ini.reset(), error::BadConfigurationFile);
    }
    EXPECT_EQ(open_fds(), fds);
    EXPECT_EQ(ini.p(), pairs);
    EXPECT_EQ(ini.s(), snap);
    std::remove(path_.c_str());
    EXPECT_THROW(ini.reset(), error::BadConfigurationFile);
    EXPECT_EQ(ini.p(), pairs);
    EXPECT_EQ(ini.s(), snap);
}

// Readers on other threads while the file is re-read: the store's lock keeps them safe
// (the ThreadSanitizer build checks it).
class IniFileThreads : public IniFile {};

TEST_F(IniFileThreads, ConcurrentReadsDuringReset) {
    write("[s]\na=1\nb=hello\n");
    Ini ini(path_.c_str());
    std::atomic<int> done{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 2; ++t) {
        readers.emplace_back([&] {
            for (int i = 0; i < 3000; ++i) {
                // The two values come from separate calls and may belong to different readings, so
                // each is checked alone and a mix such as 1 with "world" is accepted.
                int a = ini.get_int("s:a", -1);
                std::string b = ini.get_string("s:b", "");
                bool ok = (a == 1 || a == 2) && (b == "hello" || b == "world");
                EXPECT_TRUE(ok) << a << " " << b;
                (void)ini.has_changed("s:a");
            }
            done.fetch_add(1);
        });
    }
    // Re-read until both readers are through, so that reads and re-readings overlap.
    for (int i = 0; done.load() < 2; ++i) {
        // Only this thread writes and reads the file, so each reset finds it complete; the store
        // is all that the threads share. Round 0 writes a=2, which differs from the initial file.
        write(i % 2 ? "[s]\na=1\nb=hello\n" : "[s]\na=2\nb=world\n");
        ini.reset();
    }
    for (auto& t : readers) {
        t.join();
    }
}

} // namespace
