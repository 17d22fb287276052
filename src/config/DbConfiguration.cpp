#include "config/DbConfiguration.h"

#include <sqlite3.h>

#include <mutex>
#include <new>

namespace {

struct DbCloser {
    sqlite3* db;
    ~DbCloser() { sqlite3_close(db); }
};

} // namespace

DbConfiguration::DbConfiguration(const char* f, std::string const& t) : file(f ? f : ""), table(t) {
    reset();
}

DbConfiguration::~DbConfiguration() = default;

std::string DbConfiguration::quote_identifier(std::string const& name) {
    std::string q = "\"";
    for (char c : name) {
        if (c == '"') q += '"';
        q += c;
    }
    q += '"';
    return q;
}

void DbConfiguration::reset() {
    sqlite3* db = nullptr;
    const int open_rc = sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    DbCloser closer{db}; // a failed open still hands back a handle to close
    if (open_rc != SQLITE_OK) throw -1;

    const std::string query = "select section,key,value from " + quote_identifier(table);
    rows.clear();
    out_of_memory = false;
    const int rc = sqlite3_exec(db, query.c_str(), &DbConfiguration::search_cbf_s, this, nullptr);
    if (out_of_memory) {
        rows.clear();
        throw std::bad_alloc();
    }
    if (rc != SQLITE_OK) {
        rows.clear();
        throw -1;
    }
    {
        std::unique_lock lock(maps_mutex);
        pairs.swap(rows);
    }
    rows.clear();
}

int DbConfiguration::search(int columns, char** texts, char** /*names*/) {
    // An SQL NULL arrives as a null text: such a row names no complete entry.
    if (columns < 3 || !texts || !texts[0] || !texts[1] || !texts[2]) return 0;
    rows.try_emplace(std::string(texts[0]) + ":" + texts[1], texts[2]);
    return 0;
}

int DbConfiguration::search_cbf_s(void* self, int columns, char** texts, char** names) {
    // Nothing may be thrown through SQLite's C frames: stop the query and report afterwards.
    auto* me = static_cast<DbConfiguration*>(self);
    try {
        return me->search(columns, texts, names);
    } catch (const std::bad_alloc&) {
        me->out_of_memory = true;
        return 1;
    }
}

std::string DbConfiguration::description() {
    return "sqlite3 database configuration with [" + file + "], tablename: " + table;
}
