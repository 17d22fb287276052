#pragma once
// The time-over-threshold correction table ("cal_tot.cfg"): turns the distance between the two
// edges of a signal into a correction of its arrival time, per channel or detector end.
//
// Thread use: the constructor, reset() and refresh() run on the device core's threads (built
// with the device, refreshed at exposure starts); entry() and correct() are bound to the
// decoding thread. A reload is built aside and handed over whole (see Handover), so the
// decoding thread never reads a half-read file.
#include <array>
#include <cmath>
#include <cstdint>
#include <iosfwd>
#include <string>

#include "common/Handover.h"

namespace dp0 {

class ToT_CorrectionTable {
public:
    struct Entry {
        std::uint32_t tot_low1 = 0;     // first range: low bound excluded, high bound included
        std::uint32_t tot_high1 = 100;
        double slope1 = 0.3;            // ticks of correction per tick of time over threshold
        std::uint32_t tot_low2 = 100;   // second range, same convention
        std::uint32_t tot_high2 = 200;
        double slope2 = 0.3;            // per tick above tot_low2
        double reserved = 1.0;          // kept from the file, used by nothing
        std::int32_t offset = 0;        // ticks added after rounding
    };
    static constexpr unsigned kEntries = 1024;
    using Entries = std::array<Entry, kEntries>;

    // Every entry the default curve, then the file is read.
    explicit ToT_CorrectionTable(std::string file);

    // Reads the file over the current entries. A file that cannot be opened clears the
    // "file readable" latch and changes nothing.
    void reset();
    // Reads the file again, unless a read has already found it unreadable: a file that went
    // away once is not looked for again during the device's life.
    void refresh();
    bool file_readable() const noexcept { return file_readable_; }
    const std::string& file() const noexcept { return file_; }

    // Decoding thread. The index is a channel or detector end; it is taken modulo 1024.
    Entry entry(unsigned index) noexcept { return live_.read()[index % kEntries]; }
    // The corrected time of the edge pair (stored, fresh) through entry `index`; false when the
    // time over threshold lies in neither range of the entry (the pair is not accepted).
    inline bool correct(unsigned index, std::uint64_t t_stored, std::uint64_t t_new,
                        std::uint64_t& corrected) noexcept;

private:
    std::string file_;
    bool file_readable_ = true;
    Entries master_;              // what the next reload starts from; device core threads only
    Handover<Entries> live_;      // what the decoding thread reads
};

// Reads "cal_tot.cfg" lines into `entries`: nine numbers a line (index, then the entry's fields
// in order), '#' lines and lines that do not hold nine numbers skipped, indices above 1023
// skipped, later lines for one index replacing earlier ones.
void read_tot_lines(std::istream& in, ToT_CorrectionTable::Entries& entries);

// The correction of one edge pair through one entry: the earlier edge's time plus the
// entry's curve at the time over threshold (|t_new - t_stored| as 32 bits), rounded down,
// plus the offset. A result below 0 is 0, one beyond 64 bits the largest time. False when
// the time over threshold lies in neither range.
inline bool tot_correct(const ToT_CorrectionTable::Entry& e, std::uint64_t t_stored, std::uint64_t t_new,
                        std::uint64_t& corrected) noexcept {
    const std::uint32_t tot = static_cast<std::uint32_t>(t_new > t_stored ? t_new - t_stored : t_stored - t_new);
    const double base = static_cast<double>(t_new < t_stored ? t_new : t_stored);
    double v;
    if (e.tot_low1 < tot && tot <= e.tot_high1)
        v = base + static_cast<double>(tot) * e.slope1;
    else if (e.tot_low2 < tot && tot <= e.tot_high2)
        v = base + static_cast<double>(tot - e.tot_low2) * e.slope2 + static_cast<double>(e.tot_low2) * e.slope1;
    else
        return false;
    const double r = std::floor(v) + static_cast<double>(e.offset);
    // A negative slope or offset can take an early edge below zero; never wrap it to a huge time.
    if (!(r > 0.0))
        corrected = 0;
    else if (r >= 18446744073709551616.0)
        corrected = ~std::uint64_t{0};
    else
        corrected = static_cast<std::uint64_t>(r);
    return true;
}

bool ToT_CorrectionTable::correct(unsigned index, std::uint64_t t_stored, std::uint64_t t_new,
                                  std::uint64_t& corrected) noexcept {
    return tot_correct(live_.read()[index % kEntries], t_stored, t_new, corrected);
}

} // namespace dp0
