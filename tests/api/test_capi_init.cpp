// Initialisation through the C interface as an application calls it: ini files, configuration
// lines, the configuration database, override sets, old-format files and the key query. The
// device core is a fake here; the simulated device runs in the end-to-end tests.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "support/capture.h"
#include "support/child.h"
#include "support/config_db.h"
#include "support/fake_dld.h"
#include "ztTDC.h"

namespace {

using testcap::ScopedCwd;
using testcap::TempDir;
using testcfg::make_config_db;

// Every test runs in its own working directory ("databk.db" is looked for there) with a fake
// device core, and releases what it opened.
class CapiInit : public ::testing::Test {
protected:
    // Declared first because cwd is built from its path. Members are destroyed in reverse order,
    // so the directory outlives both cwd and the fake core.
    TempDir dir;
    ScopedCwd cwd{dir.path()};
    // Its "last" member gives a test access to the fake core, for instance to see the duration
    // that a measurement was started with.
    FakeCoreScope fake;
    // Handles that TearDown still has to release, filled by keep().
    std::vector<int> open_;

    // Runs before the members are destroyed, so devices are released while the fake core and the
    // directory still exist. A handle that the test has already released just gets a refusal,
    // which is ignored here.
    void TearDown() override {
        for (int h : open_) zt_tdc_deinit2(h);
    }
    // Returns its argument unchanged so that it can wrap an initialisation call inside an
    // expectation. Negative values are error codes, not handles, and are not stored.
    int keep(int h) {
        if (h >= 0) open_.push_back(h);
        return h;
    }
    // Returns the path of the written file. Calls with the same name share one path, so a test
    // that needs several files at once has to pass different names.
    std::string ini(const std::string& text, const char* name = "dev.ini") {
        dir.write(name, text);
        return dir.file(name);
    }
    // The default of -1 means no override set; any other number must be an open set, or the answer
    // is -99.
    int init_ini(const std::string& text, int overrides = -1) {
        return keep(zt_tdc_init_inifile_override(ini(text).c_str(), overrides));
    }
    // Turns both outcomes into text: the value or default on 0, and otherwise a marker such as
    // "<rc -10>", which no test expects as a value. The default "<absent>" tells a missing key
    // from an empty one. Values are cut to 255 characters by the buffer.
    static std::string key(int h, const char* k, const char* def = "<absent>") {
        char buf[256];
        const int rc = zt_tdc_config_get_key(h, k, buf, sizeof buf, def);
        return rc == 0 ? std::string(buf) : "<rc " + std::to_string(rc) + ">";
    }
};

// The least an ini file needs to open a device. It ends inside the [device] section, so keys
// appended directly to it belong there until another section starts.
const char* kDevice = "[device]\ndev_count=1\n";

TEST_F(CapiInit, AnIniFileOpensADeviceWithoutADatabase) {
    const int h = init_ini(std::string(kDevice) + "[TDC]\nHSDiv=180\n");
    ASSERT_GE(h, 0);
    EXPECT_EQ(key(h, "TDC:HSDiv"), "180");
    EXPECT_EQ(key(h, "TDC:none", "dflt"), "dflt");
    EXPECT_EQ(zt_tdc_deinit2(h), 0);
    EXPECT_EQ(zt_tdc_deinit2(h), -10);
    // The handle is released already and its number is expected to come back below; clearing the
    // list keeps it from being listed twice.
    open_.clear();
    EXPECT_EQ(keep(zt_tdc_init_inifile(ini(kDevice).c_str())), h) << "the released handle is used again";
}

// Each kind of failure has its own code: -9 for a file that cannot be used, -10 for a missing
// device count, -9000 for a count of 4 and -51 for null arguments.
TEST_F(CapiInit, FailuresAnswerTheirCodes) {
    struct Case {
        const char* name;
        const char* text; // null: no file
        int code;
    };
    const Case cases[] = {
        {"missing file", nullptr, -9},
        {"malformed", "[TDC\nx=1\n", -9},
        {"wrong version", "[TDC]\nConfVsn=abc\n[device]\ndev_count=1\n", -9},
        {"version 3", "[TDC]\nConfVsn=3\n[device]\ndev_count=1\n", -9},
        {"no device count", "[TDC]\nHSDiv=1\n", -10},
        {"compound device", "[device]\ndev_count=4\n", -9000},
        {"refused old format", "[device]\nclass=6\n[QDLD]\n4Q_Dld=yes\n", -9},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A null text gives the path of a file that was never written, which is the missing-file
        // case.
        const std::string path = c.text ? ini(c.text, "case.ini") : dir.file("none.ini");
        // Wrapped in keep() so that a device opened by mistake is still released in TearDown.
        EXPECT_EQ(keep(zt_tdc_init_inifile(path.c_str())), c.code);
    }
    EXPECT_EQ(zt_tdc_init_inifile(nullptr), -51);
    EXPECT_EQ(zt_tdc_init_inifile_override(nullptr, -1), -51);
    EXPECT_EQ(zt_tdc_init(nullptr), -51);
    EXPECT_EQ(zt_tdc_init_with_config_lines(nullptr), -51);
    // A null value in an entry that has a section and a key is refused; only the entry with three
    // nulls ends the list.
    const zt_ConfigLine no_value[] = {{"device", "dev_count", nullptr}, {nullptr, nullptr, nullptr}};
    EXPECT_EQ(zt_tdc_init_with_config_lines(no_value), -51);
}

TEST_F(CapiInit, ConfigurationLinesKeepTheFirstEntryOfAKey) {
    // The empty section name is allowed and is queried with nothing before the colon, as ":x". For
    // repeated keys the first entry wins, the opposite of an override set, where the later value
    // replaces the earlier one.
    const zt_ConfigLine lines[] = {{"device", "dev_count", "1"}, {"TDC", "a", "first"}, {"TDC", "a", "second"},
                                   {"", "x", "no section"}, {nullptr, nullptr, nullptr}};
    const int h = keep(zt_tdc_init_with_config_lines(lines));
    ASSERT_GE(h, 0);
    EXPECT_EQ(key(h, "TDC:a"), "first");
    EXPECT_EQ(key(h, ":x"), "no section");
}

TEST_F(CapiInit, TheDatabaseAddsOnlyWhatTheSourceLacks) {
    // The table name is "inifile_" followed by the package serial. The rows cover a key the file
    // also has, a key given twice, a null key and a null value.
    make_config_db("databk.db", "inifile_SN7",
                   {{"TDC", "HSDiv", "999"}, {"TDC", "RefClkDiv", "5"}, {"TDC", "RefClkDiv", "6"},
                    {"TDC", nullptr, "null key"}, {"TDC", "StartOff1", nullptr}});
    // package_sn directly follows the device lines and so falls into [device], which is where the
    // serial is looked up.
    const int h = init_ini(std::string(kDevice) + "package_sn=SN7\n[TDC]\nHSDiv=180\n");
    ASSERT_GE(h, 0);
    EXPECT_EQ(key(h, "TDC:HSDiv"), "180") << "the file wins";
    EXPECT_EQ(key(h, "TDC:RefClkDiv"), "5") << "first row of a key";
    EXPECT_EQ(key(h, "TDC:StartOff1"), "<absent>") << "a NULL value is no entry";

    const zt_ConfigLine lines[] = {{"device", "dev_count", "1"}, {"device", "package_sn", "SN7"},
                                   {nullptr, nullptr, nullptr}};
    // Opened while the first device is still open. These lines have no HSDiv of their own, so the
    // table's 999 shows through, where the file above kept its 180.
    const int l = keep(zt_tdc_init_with_config_lines(lines));
    ASSERT_GE(l, 0);
    EXPECT_EQ(key(l, "TDC:HSDiv"), "999") << "lines are merged the same way";
}

TEST_F(CapiInit, ThePackageSerialNamesOnlyItsOwnTable) {
    // The serial contains a double quote, which has to count as part of the table name and must
    // not end a quoted name in the query.
    make_config_db("databk.db", "inifile_a\"b", {{"TDC", "HSDiv", "quoted"}});
    make_config_db("databk.db", "inifile_", {{"TDC", "HSDiv", "no serial"}});
    make_config_db("databk.db", "x", {{"TDC", "HSDiv", "x"}});
    const zt_ConfigLine quoted[] = {{"device", "dev_count", "1"}, {"device", "package_sn", "a\"b"},
                                    {nullptr, nullptr, nullptr}};
    EXPECT_EQ(key(keep(zt_tdc_init_with_config_lines(quoted)), "TDC:HSDiv"), "quoted");
    EXPECT_EQ(key(init_ini(kDevice), "TDC:HSDiv"), "no serial") << "an absent serial gives \"inifile_\"";
    // This serial only works as a name: no table is called "inifile_" plus this text, so the
    // device opens without any database entries.
    const zt_ConfigLine sql[] = {{"device", "dev_count", "1"}, {"device", "package_sn", "\"; DROP TABLE x; --"},
                                 {nullptr, nullptr, nullptr}};
    const int h = keep(zt_tdc_init_with_config_lines(sql));
    ASSERT_GE(h, 0);
    EXPECT_EQ(key(h, "TDC:HSDiv"), "<absent>");
    // Table x must still be there, which shows that the serial was not run as a statement. The
    // expected names are in sorted order, not in the order of creation.
    EXPECT_EQ(testcfg::table_names("databk.db"), (std::vector<std::string>{"inifile_", "inifile_a\"b", "x"}));
}

TEST_F(CapiInit, OverridesWinOverFileAndDatabase) {
    make_config_db("databk.db", "inifile_", {{"TDC", "RefClkDiv", "5"}});
    const int set = zt_tdc_overrides_create();
    ASSERT_GE(set, 0);
    EXPECT_EQ(zt_tdc_overrides_add_entry(set, "TDC", "HSDiv", "1"), 0);
    EXPECT_EQ(zt_tdc_overrides_add_entry(set, "TDC", "HSDiv", "2"), 0) << "the later value replaces";
    EXPECT_EQ(zt_tdc_overrides_add_entry(set, "TDC", "RefClkDiv", "9"), 0);
    EXPECT_EQ(zt_tdc_overrides_add_entry(set, "TDC", "OnlyHere", "o"), 0);
    // Three sources meet here: HSDiv is in the file and the set, RefClkDiv in the database and the
    // set, and OnlyHere in the set alone.
    const int h = init_ini(std::string(kDevice) + "[TDC]\nHSDiv=180\n", set);
    ASSERT_GE(h, 0);
    // Closed before the keys are read: the device must keep the overridden values without the set.
    EXPECT_EQ(zt_tdc_overrides_close(set), 0);
    EXPECT_EQ(key(h, "TDC:HSDiv"), "2");
    EXPECT_EQ(key(h, "TDC:RefClkDiv"), "9");
    EXPECT_EQ(key(h, "TDC:OnlyHere"), "o") << "a key present only as an override";
    EXPECT_EQ(init_ini(kDevice, set), -99) << "closed sets are gone";
    EXPECT_EQ(init_ini(kDevice, 5), -99);
}

// Needs b to follow a directly, then frees a while b stays open, so the next set must take the
// lower number again and not the one after b.
TEST_F(CapiInit, OverrideSetHandlesAreSmallestFreeFirst) {
    const int a = zt_tdc_overrides_create();
    const int b = zt_tdc_overrides_create();
    EXPECT_EQ(b, a + 1);
    EXPECT_EQ(zt_tdc_overrides_close(a), 0);
    EXPECT_EQ(zt_tdc_overrides_close(a), -99);
    EXPECT_EQ(zt_tdc_overrides_create(), a);
    // Far above the sets opened here, so it names none; the three calls after it use the open set
    // b, so that the null arguments are what gets refused.
    EXPECT_EQ(zt_tdc_overrides_add_entry(b + 100, "TDC", "x", "1"), -99);
    EXPECT_EQ(zt_tdc_overrides_add_entry(b, nullptr, "x", "1"), -51);
    EXPECT_EQ(zt_tdc_overrides_add_entry(b, "TDC", nullptr, "1"), -51);
    EXPECT_EQ(zt_tdc_overrides_add_entry(b, "TDC", "x", nullptr), -51);
    EXPECT_EQ(zt_tdc_overrides_close(a), 0);
    EXPECT_EQ(zt_tdc_overrides_close(b), 0);
}

TEST_F(CapiInit, AnOldFormatFileIsConvertedToCurrentKeys) {
    // There is no dev_count in this text, so the 1 read back below comes from the conversion.
    // I_Mode=1 turns into GPX_Mode "I", while R_threshold moves to DLD:Rmin with its text "1.5e5"
    // unchanged.
    const int h = init_ini("[device]\nclass=6\nsn=OLD1\n[TDC]\nI_Mode=1\n[histograms]\nR_threshold=1.5e5\n");
    ASSERT_GE(h, 0);
    EXPECT_EQ(key(h, "TDC:GPX_Mode"), "I");
    EXPECT_EQ(key(h, "device:dev_count"), "1");
    EXPECT_EQ(key(h, "device:sn"), "OLD1");
    EXPECT_EQ(key(h, "DLD:Rmin"), "1.5e5");
    // The old names must be gone after the conversion, not kept beside the new ones.
    for (const char* old_key : {"TDC:I_Mode", "device:class", "histograms:R_threshold"})
        EXPECT_EQ(key(h, old_key), "<absent>") << old_key;
}

TEST_F(CapiInit, KeyQueryCopiesLikeStrncpyAndEndsInANul) {
    const zt_ConfigLine lines[] = {{"device", "dev_count", "1"}, {"TDC", "five", "abcde"},
                                   {nullptr, nullptr, nullptr}};
    const int h = keep(zt_tdc_init_with_config_lines(lines));
    ASSERT_GE(h, 0);
    struct Case {
        size_t len;
        const char* key;
        const char* expect; // bytes of buf after the call, of 8
    };
    // With length 4, "abcde" is copied as "abcd" and the fourth byte is then set to NUL, leaving
    // "abc". With length 8 the rest is filled with NULs up to byte 8. Length 0 writes nothing, and
    // the default "de" for a missing key follows the same rules.
    const Case cases[] = {
        {4, "TDC:five", "abc\0#####"},
        {5, "TDC:five", "abcd\0####"},
        {6, "TDC:five", "abcde\0###"},
        {8, "TDC:five", "abcde\0\0\0#"},
        {1, "TDC:five", "\0########"},
        {0, "TDC:five", "#########"},
        {4, "TDC:none", "de\0\0#####"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.len);
        // One byte more than the longest length tested, so a write past the end shows as a changed
        // '#'.
        char buf[9];
        std::memset(buf, '#', sizeof buf);
        EXPECT_EQ(zt_tdc_config_get_key(h, c.key, buf, c.len, "de"), 0);
        // Both strings are built with an explicit length, since a plain C string comparison would
        // stop at the first NUL and miss the padding and the untouched bytes.
        EXPECT_EQ(std::string(buf, 9), std::string(c.expect, 9));
    }
    char buf[4];
    EXPECT_EQ(zt_tdc_config_get_key(h, nullptr, buf, sizeof buf, "d"), -51);
    EXPECT_EQ(zt_tdc_config_get_key(h, "TDC:five", nullptr, 4, "d"), -51);
    // The default is needed only when the key is missing: null is refused here but accepted in the
    // next call, where the key exists.
    EXPECT_EQ(zt_tdc_config_get_key(h, "TDC:none", buf, sizeof buf, nullptr), -51);
    EXPECT_EQ(zt_tdc_config_get_key(h, "TDC:five", buf, sizeof buf, nullptr), 0);
    EXPECT_STREQ(buf, "abc");
    EXPECT_EQ(zt_tdc_config_get_key(h + 1, "TDC:five", buf, sizeof buf, "d"), -10);
}

// The device opened here is not passed to keep(), so the test releases it itself through
// zt_tdc_deinit, and later tests again start without a default device.
TEST_F(CapiInit, LegacyInitialisationHoldsTheDefaultDevice) {
    EXPECT_EQ(zt_tdc_deinit(), -10);
    const int h = zt_tdc_init(ini(kDevice).c_str());
    ASSERT_GE(h, 0);
    // Only one default device can be held at a time; the second attempt is refused and the first
    // device stays usable, as the calls below show.
    EXPECT_EQ(zt_tdc_init(ini(kDevice).c_str()), -16);
    zt_tdc_format f{};
    EXPECT_EQ(zt_tdc_get_format(&f), 0);
    EXPECT_EQ(f.total_bits_length, 32);
    EXPECT_EQ(zt_tdc_start_measure(5), 0);
    // Shows that the duration arrives at the core unchanged.
    EXPECT_EQ(fake.last->started_ms, 5);
    // The int-length TWI forms: a negative length is refused before it reaches the bus; a
    // valid one reaches the facade (no I2C master on the fake core).
    unsigned char bytes[2] = {};
    EXPECT_EQ(zt_twi_write(0x150, bytes, -1, 1), -51);
    EXPECT_EQ(zt_twi_read(0x150, bytes, -2, 1), -51);
    EXPECT_EQ(zt_twi_write(0x150, bytes, 2, 1), -70);
    EXPECT_EQ(zt_twi_read(0x150, bytes, 2, 1), -70);
    EXPECT_EQ(zt_tdc_deinit(), 0);
    EXPECT_EQ(zt_tdc_deinit(), -10);
    EXPECT_EQ(zt_tdc_init_inifile(nullptr), -51);
}

// The log level is fixed once per process, so these run in a fresh child each.
TEST_F(CapiInit, AnOverrideChoosesTheLogLevel) {
    // Written before the children run, as both use the same file: the first overrides its SILENT
    // level, the second leaves it in force.
    const std::string path = ini(std::string(kDevice) + "[control]\nLog1Level=SILENT\n");
    // The first initialisation sets the level. The second then fails on purpose, as set 5 does not
    // exist, to produce an error line that shows at ERROR.
    EXPECT_CHILD_STDERR(
        {
            const int set = zt_tdc_overrides_create();
            zt_tdc_overrides_add_entry(set, "control", "Log1Level", "ERROR");
            const int h = zt_tdc_init_inifile_override(path.c_str(), set);
            zt_tdc_init_inifile_override(path.c_str(), 5);
            zt_tdc_deinit2(h);
        },
        "(EE): src/ztTDC[413]: The specified handle for overrides does not exist\n");
    // The same failing call without an override: the file's SILENT level holds and nothing is
    // printed.
    EXPECT_CHILD_STDERR(
        {
            const int h = zt_tdc_init_inifile(path.c_str());
            zt_tdc_init_inifile_override(path.c_str(), 5);
            zt_tdc_deinit2(h);
        },
        "");
}

// An old-format file's notice of the keys it does not carry over comes after the level is
// chosen (here by an override, as the file's own level is one of those keys), is shown at that
// level, and the level holds for the lines after it.
TEST_F(CapiInit, AnOldFormatFileKeepsTheLevelOfAnOverride) {
    // WRNStart has no counterpart after the conversion, which is what triggers the notice. INFO
    // lets both the notice and the later error line through.
    const std::string old = ini("[device]\nclass=6\n[TDC]\nWRNStart=3\n", "old.ini");
    EXPECT_CHILD_STDERR(
        {
            const int set = zt_tdc_overrides_create();
            zt_tdc_overrides_add_entry(set, "control", "Log1Level", "INFO");
            const int h = zt_tdc_init_inifile_override(old.c_str(), set);
            zt_tdc_init_inifile_override(old.c_str(), 5);
            zt_tdc_deinit2(h);
        },
        "(II): Old ini file converted; the values of TDC:WRNStart are not carried over\n"
        "(EE): src/ztTDC[413]: The specified handle for overrides does not exist\n");
}

TEST_F(CapiInit, RefusalTextsOfTheInitialisation) {
    const std::string level = "[control]\nLog1Level=ERROR\n";
    // Opened first in the child to fix the level at ERROR; the old file carries no level of its
    // own, so its refusal text depends on this.
    const std::string good = ini(std::string(kDevice) + level, "good.ini");
    const std::string wrong = ini("[TDC]\nConfVsn=7\n" + level, "wrong.ini");
    const std::string old = ini("[device]\nclass=1\n[control]\niPairNumber=4\n", "old.ini");
    // Only the first call yields a handle to release; the other two are refused, and their texts
    // must appear in the order of the calls.
    EXPECT_CHILD_STDERR(
        {
            const int h = zt_tdc_init_inifile(good.c_str());
            zt_tdc_init_inifile(wrong.c_str());
            zt_tdc_init_inifile(old.c_str());
            zt_tdc_deinit2(h);
        },
        "(EE): src/ztTDC[402]: Inifile has wrong version\n"
        "(EE): Error during old ini file convertion: src/oldnew_inifile_converter[565]: Unsupported format "
        "configuration\n");
}

} // namespace
