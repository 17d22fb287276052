// Configuration lines and the configuration database as sources of a configuration store.
#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <string>

#include "api/Exception.h"
#include "config/ConfigLineConfiguration.h"
#include "config/DbConfiguration.h"
#include "support/capture.h"
#include "support/config_db.h"

namespace {

using testcap::TempDir;
using testcfg::DbRow;
using testcfg::make_config_db;

// Exposes the loaded pairs for comparison.
template <class Base>
struct Open : Base {
    using Base::Base;
    // Copies the pairs into an ordered map, so that comparisons do not depend on the order within
    // the store. The this-> is required because pairs belongs to a base that depends on the
    // template parameter.
    std::map<std::string, std::string> pairs_sorted() const {
        return std::map<std::string, std::string>(this->pairs.begin(), this->pairs.end());
    }
};
using Lines = Open<ConfigLineConfiguration>;
using Db = Open<DbConfiguration>;
using Map = std::map<std::string, std::string>;

// Reading stops at the first record whose section is null, so the "b" after it is not loaded. An
// empty section is an ordinary one and gives the key ":x".
TEST(ConfigLines, FirstRecordOfAKeyWinsAndTheNullSectionEnds) {
    const zt_ConfigLine lines[] = {
        {"TDC", "a", "1"}, {"TDC", "a", "2"}, {"", "x", "empty section"}, {"device", "dev_count", "1"},
        {nullptr, "never", "read"}, {"TDC", "b", "after the end"},
    };
    Lines c(lines);
    EXPECT_EQ(c.pairs_sorted(), (Map{{"TDC:a", "1"}, {":x", "empty section"}, {"device:dev_count", "1"}}));
    EXPECT_EQ(c.description(), "configline configuration");
}

TEST(ConfigLines, FirstRecordTerminatorGivesAnEmptyStore) {
    const zt_ConfigLine lines[] = {{nullptr, nullptr, nullptr}};
    EXPECT_TRUE(Lines(lines).pairs_sorted().empty());
}

// A null array, a null key and a null value are each refused with -51. Null key and value are
// accepted only in the terminating record, whose section is null too.
TEST(ConfigLines, NullArgumentsAreRefusedAsBadArguments) {
    const zt_ConfigLine no_key[] = {{"TDC", "a", "1"}, {"TDC", nullptr, "1"}, {nullptr, nullptr, nullptr}};
    const zt_ConfigLine no_value[] = {{"TDC", "a", nullptr}, {nullptr, nullptr, nullptr}};
    for (const zt_ConfigLine* lines : {static_cast<const zt_ConfigLine*>(nullptr), &no_key[0], &no_value[0]}) {
        try {
            ConfigLineConfiguration c(lines);
            ADD_FAILURE() << "accepted";
        } catch (const Exception& e) {
            EXPECT_EQ(e.code(), -51);
        }
    }
}

class DbSource : public ::testing::Test {
protected:
    // Must be declared before db, whose initializer calls it.
    TempDir dir;
    std::string db = dir.file("databk.db");
};

// The second row for "TDC:a" is dropped, which matches the rule for configuration lines.
TEST_F(DbSource, ReadsTheTableAndKeepsTheFirstRowOfAKey) {
    make_config_db(db, "inifile_123", {{"TDC", "a", "1"}, {"TDC", "a", "2"}, {"control", "x", "y"}});
    Db c(db.c_str(), "inifile_123");
    EXPECT_EQ(c.pairs_sorted(), (Map{{"TDC:a", "1"}, {"control:x", "y"}}));
    EXPECT_EQ(c.description(), "sqlite3 database configuration with [" + db + "], tablename: inifile_123");
}

// A null in any of the three columns drops that row alone; the complete row after them is still
// loaded.
TEST_F(DbSource, RowsWithANullColumnAreSkipped) {
    make_config_db(db, "t", {{nullptr, "a", "1"}, {"S", nullptr, "2"}, {"S", "c", nullptr}, {"S", "d", "4"}});
    EXPECT_EQ(Db(db.c_str(), "t").pairs_sorted(), (Map{{"S:d", "4"}}));
}

TEST_F(DbSource, AnEmptyTableGivesAnEmptyStore) {
    make_config_db(db, "t", {});
    EXPECT_TRUE(Db(db.c_str(), "t").pairs_sorted().empty());
}

// An embedded quote is doubled and the whole name is put in quotes. The second table bears the
// part of the name before the quote, so a name cut off there would load "wrong table" and fail the
// comparison.
TEST_F(DbSource, ATableNameWithAQuoteNamesOnlyThatTable) {
    const std::string name = "inifile_a\"b";
    make_config_db(db, name, {{"TDC", "q", "quoted"}});
    make_config_db(db, "inifile_a", {{"TDC", "q", "wrong table"}});
    EXPECT_EQ(Db(db.c_str(), name).pairs_sorted(), (Map{{"TDC:q", "quoted"}}));
    EXPECT_EQ(DbConfiguration::quote_identifier(name), "\"inifile_a\"\"b\"");
}

// Each name must be taken as one identifier, which matches no table and raises -1. The checks
// after the loop show that table x still exists and has kept its row.
TEST_F(DbSource, ATableNameCarryingSqlReadsNothingAndChangesNothing) {
    make_config_db(db, "x", {{"TDC", "a", "1"}});
    for (const char* name : {"t\"; DROP TABLE x; --", "x\" ; drop table \"x", "x where 1=0 union select 1,2,3"}) {
        SCOPED_TRACE(name);
        try {
            Db c(db.c_str(), name);
            ADD_FAILURE() << "read a table that does not exist";
        } catch (int code) {
            EXPECT_EQ(code, -1);
        }
    }
    EXPECT_EQ(testcfg::table_names(db), std::vector<std::string>{"x"});
    EXPECT_EQ(Db(db.c_str(), "x").pairs_sorted(), (Map{{"TDC:a", "1"}}));
}

TEST_F(DbSource, FailuresRaiseMinusOneAndAFailedReloadKeepsThePairs) {
    // Returns the thrown int, or 0 when the construction succeeds, so that a missing failure shows
    // up as a wrong code.
    auto code_of = [](const char* file, const std::string& table) {
        try {
            DbConfiguration c(file, table);
        } catch (int code) {
            return code;
        }
        return 0;
    };
    EXPECT_EQ(code_of(db.c_str(), "t"), -1) << "missing file";
    // SQLite can create a missing file on opening, so the failed read must also leave no file
    // behind.
    EXPECT_NE(access(db.c_str(), F_OK), 0) << "a read must not create the database";
    dir.write("not.db", "this is not a database file at all, just text\n");
    EXPECT_EQ(code_of(dir.file("not.db").c_str(), "t"), -1) << "not a database";
    make_config_db(db, "t", {{"S", "k", "v"}});
    EXPECT_EQ(code_of(db.c_str(), "missing"), -1) << "missing table";

    Db c(db.c_str(), "t");
    // Dropping the table behind the open store makes the next reload fail after a good first one.
    // The pairs from that first reading must remain, which requires that they are not cleared
    // before the new rows have been read.
    testcfg::exec_sql(db, "drop table t");
    EXPECT_THROW(c.reset(), int);
    EXPECT_EQ(c.pairs_sorted(), (Map{{"S:k", "v"}}));
}

} // namespace
