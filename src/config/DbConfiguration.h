#pragma once
// A configuration store read from one table of an SQLite database (the per-board settings in
// "databk.db"). The table holds text columns section, key and value, one entry per row.
#include <string>

#include "config/IConfiguration.h"

class DbConfiguration : public IConfiguration {
public:
    // Reads the table at once; any failure raises a plain int -1 (see reset()).
    DbConfiguration(const char* file, std::string const& table);
    using IConfiguration::operator=;

    // Replaces the pairs by the table's rows (the first row of a key wins; rows with fewer
    // than three columns or an SQL NULL in one of them are skipped). A file that cannot be
    // opened read-only, a missing table or a failed query raises int -1 and keeps the pairs.
    // Running out of memory raises std::bad_alloc.
    void reset() override;
    std::string description() override;
    ~DbConfiguration() override;

    // Row callback of the query; always 0 so that the query goes on.
    int search(int columns, char** texts, char** names);
    static int search_cbf_s(void* self, int columns, char** texts, char** names);

    // The table name as an SQL identifier: in double quotes, inner double quotes doubled. The
    // name comes from the configuration, so it must never be able to end the identifier.
    static std::string quote_identifier(std::string const& name);

private:
    std::string file;
    std::string table;
    ConfigMap rows; // the rows of the reading in progress
    bool out_of_memory = false;
};
