/*
 * Writes and inspects SQLite files for tests. Each function opens its own connection through Db,
 * which closes it on leaving, and turns an SQLite error into a std::runtime_error carrying the
 * failed step and SQLite's message.
 */
#include "support/config_db.h"

#include <sqlite3.h>

#include <stdexcept>

namespace testcfg {
namespace {

struct Db {
    sqlite3* db = nullptr;
    explicit Db(const std::string& path) {
        if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) fail("open");
    }
    ~Db() { sqlite3_close(db); }
    [[noreturn]] void fail(const char* what) {
        throw std::runtime_error(std::string(what) + ": " + sqlite3_errmsg(db));
    }
};

// A table name cannot be bound as a parameter, so it goes into the SQL text as a quoted identifier
// with inner quotes doubled: a"b becomes "a""b".
std::string quoted(const std::string& name) {
    std::string q = "\"";
    for (char c : name) {
        if (c == '"') q += '"';
        q += c;
    }
    return q + "\"";
}

} // namespace

void exec_sql(const std::string& path, const std::string& sql) {
    Db d(path);
    if (sqlite3_exec(d.db, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) d.fail(sql.c_str());
}

void make_config_db(const std::string& path, const std::string& table, const std::vector<DbRow>& rows) {
    Db d(path);
    const std::string t = quoted(table);
    // An existing table is kept, so a second call appends its rows to those already there.
    const std::string create = "create table if not exists " + t + " (section text, key text, value text)";
    if (sqlite3_exec(d.db, create.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) d.fail("create");
    const std::string insert = "insert into " + t + " values (?, ?, ?)";
    for (const DbRow& r : rows) {
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(d.db, insert.c_str(), -1, &st, nullptr) != SQLITE_OK) d.fail("prepare");
        const char* cols[] = {r.section, r.key, r.value};
        // SQLite numbers parameters from 1, hence i + 1 for column i.
        for (int i = 0; i < 3; ++i) {
            if (cols[i])
                sqlite3_bind_text(st, i + 1, cols[i], -1, SQLITE_TRANSIENT);
            else
                sqlite3_bind_null(st, i + 1);
        }
        const int rc = sqlite3_step(st);
        // Finalized before the result is checked, since fail throws and sqlite3_close refuses a
        // connection that still has an open statement.
        sqlite3_finalize(st);
        if (rc != SQLITE_DONE) d.fail("insert");
    }
}

std::vector<std::string> table_names(const std::string& path) {
    Db d(path);
    std::vector<std::string> names;
    // Called once per row; a nonzero return would abort the query.
    auto cb = [](void* out, int n, char** texts, char**) -> int {
        if (n > 0 && texts[0]) static_cast<std::vector<std::string>*>(out)->push_back(texts[0]);
        return 0;
    };
    if (sqlite3_exec(d.db, "select name from sqlite_master where type='table' order by name", cb, &names,
                     nullptr) != SQLITE_OK)
        d.fail("list");
    return names;
}

} // namespace testcfg
