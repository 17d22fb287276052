// Reading of "cal_tot.cfg" into the time-over-threshold correction table.
#include "dp/calib/ToTCorrection.h"

#include <fstream>
#include <memory>
#include <sstream>
#include <utility>

namespace dp0 {

// Parses correction lines over an entry array and publishes the table after every successful open.
// reset() parses into master_ and hands a copy to live_, so later parsing never touches the
// entries being decoded with. Parsing overwrites just the indices it finds, so an entry whose line
// has gone from the file keeps its earlier values across reloads.
void read_tot_lines(std::istream& in, ToT_CorrectionTable::Entries& entries) {
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line[0] == '#')
            continue;
        std::istringstream ls(line);
        // Integer fields are read unsigned: "-5" wraps and lands as -5 in the signed offset.
        unsigned index = 0, low1 = 0, high1 = 0, low2 = 0, high2 = 0, offset = 0;
        double slope1 = 0, slope2 = 0, reserved = 0;
        if (!(ls >> index >> low1 >> high1 >> slope1 >> low2 >> high2 >> slope2 >> reserved >> offset))
            continue;
        if (index >= ToT_CorrectionTable::kEntries)
            continue;
        entries[index] = ToT_CorrectionTable::Entry{low1,  high1,    slope1,
                                                    low2,  high2,    slope2,
                                                    reserved, static_cast<std::int32_t>(offset)};
    }
}

ToT_CorrectionTable::ToT_CorrectionTable(std::string file)
    : file_(std::move(file)), live_(std::make_unique<Entries>()) {
    // live_ already holds default entries here, so a file that cannot be opened leaves the default
    // curve in use.
    reset();
}

void ToT_CorrectionTable::reset() {
    std::ifstream in(file_);
    if (!in) {
        file_readable_ = false;
        return;
    }
    read_tot_lines(in, master_);
    live_.publish(std::make_unique<Entries>(master_));
}

void ToT_CorrectionTable::refresh() {
    if (file_readable_)
        reset();
}

} // namespace dp0
