#pragma once
// The table transformation of one-dimensional delay-line detectors: a per-row gain and offset
// of x read from "cal_ml.cfg".
#include <iosfwd>
#include <string>
#include <vector>

#include "common/Handover.h"
#include "dp/calib/Transformation.h"

// The rows' corrections; a plain value, copied whole when handed to the decoding thread.
class MLTransfTable {
public:
    struct Entry {
        double offset = 0.0;
        double gain = 1.0;
    };
    static constexpr unsigned kEntries = 1024;

    // 1024 neutral entries, then the file is read.
    explicit MLTransfTable(const std::string& file);
    // Reads the file over the current entries; a file that cannot be opened clears `loaded`.
    void reset();
    bool loaded() const noexcept { return loaded_; }
    const Entry& entry(unsigned row) const noexcept { return entries_[row % kEntries]; }

private:
    std::vector<Entry> entries_;
    std::string file_;
    bool loaded_ = true;
};

// Reads "cal_ml.cfg" lines (index, gain, offset; '#' lines, short lines and indices above 1023
// skipped) into `entries`, which holds 1024 entries.
void read_ml_lines(std::istream& in, std::vector<MLTransfTable::Entry>& entries);

class TransformationMLTable : public iTransformation {
public:
    // Reads "cal_ml.cfg"; `dev` is not kept.
    explicit TransformationMLTable(const DevParams& dev);
    // x = floor((x + dither) * gain + offset) with the entry of row y & 1023; y unchanged.
    // A table that could not be read passes x through.
    void apply(const DldParams& params, int& x, int& y, bool boosted, Quadrant quadrant) override;
    // Reads the file again while it is readable; once it is not, the transformation stays a
    // pass-through.
    void refresh() override;
    bool valid() const noexcept { return table_.loaded(); }

private:
    MLTransfTable table_;             // what the next reload starts from; refreshing thread only
    Handover<MLTransfTable> live_;    // what apply() reads
};
