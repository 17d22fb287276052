#pragma once
// Calibration decorators of the processing chain: per-position shifts of DLD positions from
// the maps "cal_x.tif" and "cal_y.tif", and per-position time offsets from "cal_time.tif".
// Both load once when the chain is built; an image that cannot be used is logged at Info and
// the decorator then changes nothing. Decorator families for DataElementAcceptorUniversal.
//
// Thread: decoding thread only.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "dp/chain/DataElementAcceptor.h"

namespace dp2 {

// A position {x, y} as key, or an offset pair {dx, dy} as value.
struct KeyValue {
    std::int32_t x;
    std::int32_t y;
};
struct KeyHash {
    std::size_t operator()(const KeyValue& k) const noexcept
    {
        return static_cast<std::size_t>((static_cast<std::uint64_t>(static_cast<std::uint32_t>(k.x)) << 32) +
                                        static_cast<std::uint32_t>(k.y));
    }
};
struct KeyEq {
    bool operator()(const KeyValue& a, const KeyValue& b) const noexcept { return a.x == b.x && a.y == b.y; }
};
using XYCalibTable = std::unordered_map<KeyValue, KeyValue, KeyHash, KeyEq>;

// Fills `table` with the shift of every pixel that the two maps move. Maps that cannot be
// read leave it empty and log "wrong xy calibration file!\n" at Info. Memory exhaustion
// propagates.
void load_xy_calibration(const std::string& x_map, const std::string& y_map, XYCalibTable& table);

// Time offsets of a width x height image, row-major.
struct TimeCalibTable {
    std::vector<std::uint16_t> offsets;
    std::uint32_t width = 0;   // at most INT32_MAX, so that signed positions compare with it
    std::uint32_t height = 0;
};

// Reads the 16-bit offsets of `image`. An image that cannot be used logs
// "wrong time calibration file!\n" at Info: unopened or not single-channel, the table stays
// 0 x 0; a sample layout it cannot read leaves zeros, a failed row keeps the rows before it.
// Memory exhaustion propagates.
void load_time_calibration(const std::string& image, TimeCalibTable& table);

template <class Base>
class DataElementAcceptorDecoXYCalibration final : public Base {
public:
    struct InitParam {
        std::unique_ptr<dp::iDataElementAcceptor> next;
        std::string x_map;  // "cal_x.tif" in every chain
        std::string y_map;  // "cal_y.tif"
    };
    explicit DataElementAcceptorDecoXYCalibration(InitParam p) : Base(std::move(p.next))
    {
        load_xy_calibration(p.x_map, p.y_map, table);
    }

    using Base::accept_element;
    using Base::accept_elements;
    void accept_element(dp::DldDataElement& e) override
    {
        if (!table.empty()) calibrate(e);
        Base::accept_element(e);
    }
    void accept_elements(dp::DldDataElement* e, std::size_t n) override
    {
        if (!table.empty())
            for (std::size_t i = 0; i < n; ++i) calibrate(e[i]);
        Base::accept_elements(e, n);
    }
    std::string get_description() override { return "[xy calib] -> " + Base::next().get_description(); }

    const XYCalibTable& shifts() const { return table; }

private:
    // Table positions are image pixels: a negative position finds nothing. Without maps the
    // table is empty, and the callers skip the lookup (a division by the bucket count).
    void calibrate(dp::DldDataElement& e) const
    {
        const auto it = table.find(KeyValue{e.x, e.y});
        if (it != table.end()) {
            e.x = static_cast<std::int32_t>(static_cast<std::uint32_t>(e.x) + static_cast<std::uint32_t>(it->second.x));
            e.y = static_cast<std::int32_t>(static_cast<std::uint32_t>(e.y) + static_cast<std::uint32_t>(it->second.y));
        }
    }

    XYCalibTable table;
};

template <class Base>
class DataElementAcceptorDecoTimeCalibration final : public Base {
public:
    struct InitParam {
        std::unique_ptr<dp::iDataElementAcceptor> next;
        std::string image;  // "cal_time.tif" in every chain
    };
    explicit DataElementAcceptorDecoTimeCalibration(InitParam p) : Base(std::move(p.next))
    {
        load_time_calibration(p.image, table);
    }

    using Base::accept_element;
    using Base::accept_elements;
    void accept_element(dp::DldDataElement& e) override
    {
        calibrate(e);
        Base::accept_element(e);
    }
    void accept_elements(dp::DldDataElement* e, std::size_t n) override
    {
        // Without an image every position is outside the 0 x 0 table.
        if (table.width != 0)
            for (std::size_t i = 0; i < n; ++i) calibrate(e[i]);
        Base::accept_elements(e, n);
    }
    std::string get_description() override { return "[time calib] -> " + Base::next().get_description(); }

    const TimeCalibTable& offsets() const { return table; }

private:
    void calibrate(dp::DldDataElement& e) const
    {
        if (e.x >= 0 && e.y >= 0 && static_cast<std::uint32_t>(e.x) < table.width &&
            static_cast<std::uint32_t>(e.y) < table.height)
            e.time -= table.offsets[static_cast<std::size_t>(e.y) * table.width + static_cast<std::size_t>(e.x)];
    }

    TimeCalibTable table;
};

using XYCalibration = dp::DataElementAcceptorUniversal<DataElementAcceptorDecoXYCalibration>;
using TimeCalibration = dp::DataElementAcceptorUniversal<DataElementAcceptorDecoTimeCalibration>;

}  // namespace dp2
