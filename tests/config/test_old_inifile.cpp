// Old-format ini files: the version test, the conversion rule table and the converted store.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "api/Exception.h"
#include "config/OldIniFileConfiguration.h"
#include "api/Log.h"
#include "support/capture.h"
#include "support/child.h"

namespace {

using testcap::TempDir;
using Map = std::map<std::string, std::string>;

// A plain store holding the given old-format pairs.
struct OldPairs : IConfiguration {
    explicit OldPairs(const Map& m) {
        for (const auto& [k, v] : m) add_pair_if_not_exists(k, v);
    }
};

// Exposes the inherited stores to the tests: the pairs that readers see and the snapshot used for
// change detection. Both come back as copies, so a saved result does not move when the object
// reloads.
struct Old : OldIniFileConfiguration {
    using OldIniFileConfiguration::OldIniFileConfiguration;
    Map p() const { return Map(pairs.begin(), pairs.end()); }
    Map s() const { return Map(snapshot.begin(), snapshot.end()); }
};

// Runs the rule table over `old`: the converted map, or the refusal text.
struct Conversion {
    Map pairs;
    std::string refusal;
};
// Applies the rule table without a file. Each row computes one new key from the whole old store,
// and a rule refuses by throwing a std::string. The rows already converted are then dropped, so a
// caller sees either a full map or a refusal text.
Conversion convert(const Map& old) {
    OldPairs cfg(old);
    Conversion c;
    try {
        for (const OldNewConverterRecord* r = oldnew_inifile_converter; r->key; ++r)
            c.pairs.emplace(r->key, r->rule(&cfg));
    } catch (const std::string& text) {
        c.refusal = text;
        c.pairs.clear();
    }
    return c;
}

// Reads the expected conversion of an empty store, one key=value per line. The split is at the
// first '=', so a value may hold further ones. If the file cannot be opened the map is empty, and
// the size check in the table test reports it.
Map golden_empty() {
    std::ifstream in(std::string(ZT_TEST_DATA_DIR) + "/oldini/empty_converted.txt");
    Map m;
    for (std::string line; std::getline(in, line);) {
        const auto eq = line.find('=');
        m.emplace(line.substr(0, eq), line.substr(eq + 1));
    }
    return m;
}

TEST(OldIniRules, TheTableHas257DistinctKeysInItsFixedOrder) {
    std::vector<std::string> keys;
    // The vector counts rows, duplicates included. That no two rows share a key follows together
    // with the next test, where the converted map must equal the 257 entries of the listed
    // defaults.
    for (const OldNewConverterRecord* r = oldnew_inifile_converter; r->key; ++r) keys.push_back(r->key);
    ASSERT_EQ(keys.size(), 257u);
    EXPECT_EQ(Map(golden_empty()).size(), 257u);
    // Positions count from 0, so 256 is the last row. Inserting or moving a row shifts these
    // anchors and can also change which refusal comes first when several rows object.
    EXPECT_EQ(keys[1], "TDC:StartCounter");
    EXPECT_EQ(keys[63], "device:dev_count");
    EXPECT_EQ(keys[101], "DLD:Rmin");
    EXPECT_EQ(keys[146], "slave1:sn");
    EXPECT_EQ(keys[183], "slave2:sn");
    EXPECT_EQ(keys[256], "slave3:ShiftY");
}

TEST(OldIniRules, AnEmptyOldConfigurationGivesTheListedDefaults) {
    const Conversion c = convert({});
    ASSERT_EQ(c.refusal, "");
    EXPECT_EQ(c.pairs, golden_empty());
}

struct RuleCase {
    const char* name;
    Map old;
    Map expect; // keys checked in the converted map
};

TEST(OldIniRules, DerivedRules) {
    // QDLD:4Q_Dld chooses the source: with "1" DLD:TimeDif1Min takes 11 from QDLD:TimeDif1Min8 and
    // four devices are counted, with "0" it takes 22 from TDC:TimeDif1Min and the count is 1. The
    // slaves use suffixes 9, 10 and 11 for keys such as sn, but the shifts are numbered from 1 for
    // the main device, so slave2 reads QDLD:sn10 and QDLD:shift_x3. In the one-dimensional case
    // the size is 8 by 1 from the channel count, and image_size_y=99 is ignored.
    const std::vector<RuleCase> cases = {
        {"quadrant detector takes the 8-numbered keys",
         {{"QDLD:4Q_Dld", "1"}, {"QDLD:One_Gpx8", "YES"}, {"TDC:One_Gpx", "NO"}, {"TDC:RDN1Start8", "5"},
          {"QDLD:sn8", "Q8"}, {"device:sn", "S"}, {"QDLD:TimeDif1Min8", "11"}, {"TDC:TimeDif1Min", "22"},
          {"TDC:TTL_Inputs_R_mode8", "YES"}},
         {{"TDC:One_Gpx", "YES"}, {"TDC:RDN1Start", "5"}, {"device:sn", "Q8"}, {"DLD:TimeDif1Min", "11"},
          {"device:dev_count", "4"}, {"DLD:x4DLD", "1"}, {"TDC:TTL_Inputs", "YES"}}},
        {"single detector takes the TDC keys",
         {{"QDLD:4Q_Dld", "0"}, {"TDC:One_Gpx", "YES"}, {"device:sn", "S"}, {"TDC:TimeDif1Min", "22"},
          {"QDLD:shift_x1", "3"}, {"QDLD:shift_y4", "-4"}},
         {{"TDC:One_Gpx", "YES"}, {"device:sn", "S"}, {"DLD:TimeDif1Min", "22"}, {"device:dev_count", "1"},
          {"DLD:x4DLD", "0"}, {"DLD:ShiftX", "3"}, {"slave3:ShiftY", "-4"}}},
        {"gpx modes", {{"TDC:G_Mode", "1"}}, {{"TDC:GPX_Mode", "G"}}},
        {"I mode", {{"TDC:I_Mode", "1"}, {"TDC:G_Mode", "0"}}, {{"TDC:GPX_Mode", "I"}}},
        {"burst and RStrength fall back to a constant only for \"0\"",
         {{"control:MultiPulseMode", "yes"}, {"control:MultiPulseNumber", "7"}, {"histograms:R_correct", "2"},
          {"histograms:R_power", "0.5"}},
         {{"TDC:BurstValue", "7"}, {"DLD:RStrength", "0.5"}, {"DLD:RFactor", "2"}}},
        {"chrono stack and read format",
         {{"TDC:ChronoStack", "anything"}, {"device:class", "3"}},
         {{"TDC:ChronoStack", "YES"}, {"TDC:RD_Format", "-1"}, {"device:dev_class", "3"}}},
        {"one-dimensional detector",
         {{"control:Histo_1Dx8", "1"}, {"control:NumChannels", "8"}, {"control:ChannelBinning", "4"},
          {"histograms:image_size_y", "99"}},
         {{"device:det_type", "1DDLD"}, {"DLD:det_size_x", "8"}, {"DLD:det_size_y", "1"},
          {"DLD:HardwareBinningX", "4"}, {"DLD:HardwareBinningY", "2"}}},
        {"FLIM", {{"control:flim_mode", "1"}}, {{"device:det_type", "FLIM"}}},
        {"hardware binning on",
         {{"control:Enable_HWBinning", "1"}, {"control:HWBinningX", "2"}, {"control:HWBinningY", "3"},
          {"control:HWBinningT", "4"}},
         {{"DLD:HardwareBinningX", "2"}, {"DLD:HardwareBinningY", "3"}, {"DLD:HardwareBinningT", "4"},
          {"DLD:HardwareBinningOld", "1"}}},
        {"pair number 2 copies the data format", {{"control:iPairNumber", "2"}, {"TDC:Data_Format", "5"}},
         {{"DLD:SD_Format", "5"}}},
        {"pair number 6", {{"control:iPairNumber", "6"}}, {{"DLD:SD_Format", "-1"}}},
        {"values pass verbatim; an empty text stays empty",
         {{"histograms:R_threshold", "1.5e5"}, {"TDC:firmware", ""}, {"TDC:Startcounter", "YES"},
          {"TDC:StartCounter", "ignored"}},
         {{"DLD:Rmin", "1.5e5"}, {"TDC:firmware", ""}, {"TDC:StartCounter", "YES"}}},
        {"slave blocks take their own numbers",
         {{"QDLD:sn9", "A"}, {"QDLD:sn10", "B"}, {"QDLD:sn11", "C"}, {"QDLD:WRNStop10", "6"},
          {"QDLD:shift_x3", "9"}, {"QDLD:SumDifMax11", "12"}},
         {{"slave1:sn", "A"}, {"slave2:sn", "B"}, {"slave3:sn", "C"}, {"slave2:WRNStop", "6"},
          {"slave2:ShiftX", "9"}, {"slave3:SumDifMax", "12"}, {"slave1:Ext_Gpx_Start", "YES"}}},
    };
    for (const RuleCase& rc : cases) {
        SCOPED_TRACE(rc.name);
        const Conversion c = convert(rc.old);
        ASSERT_EQ(c.refusal, "");
        // Each case still fills the whole table, however few old keys it supplies.
        EXPECT_EQ(c.pairs.size(), 257u);
        for (const auto& [k, v] : rc.expect) {
            auto it = c.pairs.find(k);
            ASSERT_NE(it, c.pairs.end()) << k;
            EXPECT_EQ(it->second, v) << k;
        }
    }
}

TEST(OldIniRules, RefusalsComeFromTheFirstRefusingRowInTableOrder) {
    const std::string p = "src/oldnew_inifile_converter[";
    // A mode that is accepted alone can be refused in combination: I_Mode=1 passes with G_Mode=0,
    // as the derived rules show, but gives refusal 41 with G_Mode=1. The bracketed number is part
    // of the compared text.
    const std::vector<std::pair<Map, std::string>> cases = {
        {{{"TDC:G_Mode", "2"}}, p + "35]: Mode configuration is not supported"},
        {{{"TDC:I_Mode", "1"}, {"TDC:G_Mode", "1"}}, p + "41]: Mode configuration is not supported"},
        {{{"TDC:I_Mode", "2"}, {"TDC:G_Mode", "0"}}, p + "44]: Mode configuration is not supported"},
        // the mode row comes before the quadrant rows
        {{{"TDC:I_Mode", "2"}, {"QDLD:4Q_Dld", "yes"}}, p + "44]: Mode configuration is not supported"},
        {{{"QDLD:4Q_Dld", "yes"}}, p + "55]: Unsupported configuration for TDC:One_Gpx"},
        {{{"control:flim_mode", "2"}}, p + "432]: Unsupported configuration for device:det_type"},
        {{{"control:iPairNumber", "4"}}, p + "565]: Unsupported format configuration"},
        {{{"control:Enable_HWBinning", "2"}}, p + "660]: Unsupported Enable_HWBinning in old inifile"},
    };
    for (const auto& [old, text] : cases) {
        SCOPED_TRACE(text);
        const Conversion c = convert(old);
        EXPECT_EQ(c.refusal, text);
    }
}

class OldIniFile : public ::testing::Test {
protected:
    TempDir dir;
    // Initialised from dir, so it must stay declared after it: members are constructed in
    // declaration order.
    std::string path = dir.file("old.ini");
};

TEST_F(OldIniFile, FormatVersions) {
    struct Case {
        const char* text;
        int version;
    };
    // A ConfVsn of 0 or 1 is taken as it stands, even beside device:class, and text such as "abc"
    // counts as 2. The word "novsn" behaves like a missing entry: then device:class decides,
    // giving 0 when it is present and 1 when it is absent.
    const Case cases[] = {
        {"[TDC]\nConfVsn=1\n[device]\nclass=6\n", 1},
        {"[TDC]\nConfVsn=0\n", 0},
        {"[TDC]\nConfVsn=abc\n", 2},
        {"[TDC]\nConfVsn=novsn\n[device]\nclass=6\n", 0},
        {"[TDC]\nConfVsn=novsn\n", 1},
        {"[device]\nclass=6\n", 0},
        {"[device]\ndev_class=6\n", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        dir.write("v.ini", c.text);
        IniFileConfiguration cfg(dir.file("v.ini").c_str());
        EXPECT_EQ(inifile_vsn(&cfg), c.version);
    }
}

TEST_F(OldIniFile, OnlyConvertedKeysRemainAndTheSnapshotHoldsTheFile) {
    dir.write("old.ini",
              "[device]\nclass=6\nsn=ABC\n[TDC]\nI_Mode=1\nStartcounter=YES\n[QDLD]\n4Q_Dld=0\n"
              "[control]\nflim_mode=0\nunused=1\n");
    Old cfg(path.c_str());
    const Map p = cfg.p();
    EXPECT_EQ(p.size(), 257u);
    // TDC:Startcounter and TDC:StartCounter differ only in case, so the old key has to vanish
    // while the new one is expected below. control:unused is not a converted key, and it must go
    // as well.
    for (const char* old_key : {"TDC:I_Mode", "QDLD:4Q_Dld", "control:flim_mode", "control:unused", "device:class",
                                "TDC:Startcounter"})
        EXPECT_EQ(p.count(old_key), 0u) << old_key;
    EXPECT_EQ(p.at("TDC:GPX_Mode"), "I");
    EXPECT_EQ(p.at("device:sn"), "ABC");
    EXPECT_EQ(p.at("device:dev_class"), "6");
    EXPECT_EQ(p.at("TDC:StartCounter"), "YES");
    // After the first load the snapshot still holds the old key as the file gave it; after a
    // reload it holds converted pairs instead.
    EXPECT_EQ(cfg.s().at("TDC:I_Mode"), "1");
    EXPECT_EQ(cfg.description(), "old inifile configuration with [" + path + "] as parameter");
}

// Keys the conversion reads into keys nothing uses, or has no rule for: the user is told once,
// when asked (the initialisation asks once it has set the log level), which of them the file
// holds; the conversion itself logs nothing. The log level is fixed once per process, so the
// line is read from a fresh child.
TEST_F(OldIniFile, OldKeysWhoseValuesAreNotCarriedOverAreNamedInOneInfoLine) {
    // control:HWBinningT is named although the derived rules turn it into DLD:HardwareBinningT,
    // because nothing uses that new key. control:Enable_HWBinning does take effect and so is not
    // named. In the last row both values are carried over, so no line is expected.
    const struct {
        const char* text;
        const char* logged;
    } rows[] = {
        {"[device]\nclass=6\n[TDC]\nWRNStart=3\nWRNStop8=1\n[control]\nLog1Level=INFO\n",
         "(II): Old ini file converted; the values of TDC:WRNStart, TDC:WRNStop8, control:Log1Level are not "
         "carried over\n"},
        {"[device]\nclass=6\n[control]\nEnable_HWBinning=1\nHWBinningT=4\n[histograms]\nChannelSizeT=2\n",
         "(II): Old ini file converted; the values of control:HWBinningT, histograms:ChannelSizeT are not carried "
         "over\n"},
        {"[device]\nclass=6\nsn=ABC\n", ""},
    };
    for (const auto& r : rows) {
        dir.write("old.ini", r.text);
        const std::string file = path;
        // The expected text stands for the whole child run: a line logged by the constructor or by
        // the reload would appear in addition to the one asked for.
        EXPECT_CHILD_STDERR(
            {
                Log1::create_with_level(Log1::Level::Info);
                Old cfg(file.c_str());
                cfg.reset();  // a reload converts again, without a line
                cfg.log_keys_not_carried_over();
            },
            r.logged);
    }
}

TEST_F(OldIniFile, ARefusalIsABadConfigurationFile) {
    dir.write("old.ini", "[device]\nclass=6\n[QDLD]\n4Q_Dld=yes\n");
    try {
        Old cfg(path.c_str());
        ADD_FAILURE() << "converted";
    } catch (const error::BadConfigurationFile& e) {
        // The text thrown by the rule is appended to a fixed prefix, so callers see a
        // BadConfigurationFile with code -9 instead of a bare string.
        EXPECT_STREQ(e.what(),
                     "Error during old ini file convertion: src/oldnew_inifile_converter[55]: Unsupported "
                     "configuration for TDC:One_Gpx");
        EXPECT_EQ(e.code(), -9);
    }
}

TEST_F(OldIniFile, AReloadReconvertsAndARefusedReloadKeepsTheConvertedStore) {
    dir.write("old.ini", "[device]\nclass=6\n[TDC]\nHSDiv=100\n");
    Old cfg(path.c_str());
    const Map first = cfg.p();

    dir.write("old.ini", "[device]\nclass=6\n[TDC]\nHSDiv=200\n");
    cfg.reset();
    EXPECT_EQ(cfg.p().at("TDC:HSDiv"), "200");
    // The reload moves the former converted pairs into the snapshot, and has_changed sees 100
    // against 200.
    EXPECT_EQ(cfg.s().at("TDC:HSDiv"), "100") << "change detection compares converted pairs";
    EXPECT_TRUE(cfg.has_changed("TDC:HSDiv"));
    const Map second = cfg.p();
    const Map second_snapshot = cfg.s();

    // HSDiv=300 is acceptable by itself; it is here so that a partly applied reload shows as a
    // difference from the saved maps.
    dir.write("old.ini", "[device]\nclass=6\n[TDC]\nHSDiv=300\nG_Mode=7\n");
    EXPECT_THROW(cfg.reset(), error::BadConfigurationFile);
    EXPECT_EQ(cfg.p(), second) << "no reader may see the unconverted old keys";
    EXPECT_EQ(cfg.s(), second_snapshot);
    EXPECT_EQ(cfg.get_string("TDC:G_Mode", "absent"), "absent");
    // Shows that the first reload did change the store, so the equality above is not met by a
    // store that never moves.
    EXPECT_NE(first, second);
}

} // namespace
