// Reading of "cal_ml.cfg" and the table transformation of one-dimensional detectors.
#include "dp/calib/TransformationML.h"

#include <fstream>
#include <sstream>

#include "dp/calib/TransformationSteps.h"

// Corrects x with a gain and an offset chosen by row. table_ is the working copy that files are
// parsed into, and apply() reads a separate published copy of it. A row missing from a reloaded
// file keeps its earlier values.
void read_ml_lines(std::istream& in, std::vector<MLTransfTable::Entry>& entries) {
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line[0] == '#')
            continue;
        std::istringstream ls(line);
        unsigned index = 0;
        double gain = 0, offset = 0;
        // Gain first, then offset: the order of the file's columns.
        if (!(ls >> index >> gain >> offset))
            continue;
        if (index < entries.size())
            entries[index] = MLTransfTable::Entry{offset, gain};
    }
}

MLTransfTable::MLTransfTable(const std::string& file) : entries_(kEntries), file_(file) { reset(); }

void MLTransfTable::reset() {
    std::ifstream in(file_);
    if (!in) {
        loaded_ = false;
        return;
    }
    read_ml_lines(in, entries_);
}

// live_ copies table_, so table_ must stay declared before it.
TransformationMLTable::TransformationMLTable(const DevParams&)
    : table_("cal_ml.cfg"), live_(std::make_unique<MLTransfTable>(table_)) {}

void TransformationMLTable::apply(const DldParams&, int& x, int& y, bool, Quadrant) {
    const MLTransfTable& t = live_.read();
    if (!t.loaded())
        return;
    // The mask wraps rows into the table: y = 1030 uses row 6, and y = -1 row 1023.
    const MLTransfTable::Entry& e = t.entry(static_cast<unsigned>(y) & 1023u);
    x = transform_steps::floor_to_int((x + transform_steps::rand_unit()) * e.gain + e.offset);
}

void TransformationMLTable::refresh() {
    if (!table_.loaded())
        return;
    table_.reset();
    // Published even if the reload just failed: the copy carries the cleared flag that makes
    // apply() leave x alone.
    live_.publish(std::make_unique<MLTransfTable>(table_));
}
