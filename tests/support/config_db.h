#pragma once
// Builds configuration databases for tests through the SQLite C API: one table of text columns
// section, key and value. A null text becomes SQL NULL.
#include <string>
#include <vector>

namespace testcfg {

struct DbRow {
    const char* section;
    const char* key;
    const char* value;
};

// Creates (or adds to) the database file `path` with table `table` holding `rows` in order.
// Throws std::runtime_error when SQLite refuses.
void make_config_db(const std::string& path, const std::string& table, const std::vector<DbRow>& rows);

// Runs one statement on the database (creating the file when needed).
void exec_sql(const std::string& path, const std::string& sql);

// The names of the database's tables.
std::vector<std::string> table_names(const std::string& path);

} // namespace testcfg
