#pragma once
// Register data of the IMX426 and IMX421 sensors: the set-up sequences and frame-timing values
// by sensor, pixel bit depth and lane count. The driver asks a data set for them; a data set is
// fixed once built.
#include <cstdint>
#include <memory>
#include <vector>

#include "cam/ICMOS.h"

namespace cam {

class IMX426_Regdata_Iface {
public:
    using Sequence = std::vector<ICMOS::Reg>;
    using AddressList = std::vector<std::uint32_t>;

    // The driver owns its data set through this interface.
    virtual ~IMX426_Regdata_Iface() = default;
    virtual const AddressList& read_seq() const = 0;
    virtual const AddressList& write_seq() const = 0;
    virtual const Sequence& upload_yellow() const = 0;
    virtual const Sequence& upload_slave_trigger() const = 0;
    virtual const Sequence& upload_slave_no_trigger() const = 0;
    virtual const Sequence& upload_master() const = 0;
    virtual const Sequence& upload_seq2() const = 0;
    virtual const Sequence& upload_seq3() const = 0;
    virtual const Sequence& upload_purple_and_common() const = 0;
    virtual unsigned HMAX() const = 0;
    // The full frame's length.
    virtual unsigned VMAX() const = 0;
    // The frame length for a window of the given number of lines.
    virtual unsigned VMAX(unsigned lines) const = 0;
    virtual unsigned GTWAIT() const = 0;
    virtual unsigned GSDLY() const = 0;
    virtual unsigned LANSEL() const = 0;
};

// What both sensors' data sets hold; built by each sensor from its own tables.
struct RegdataImpl {
    IMX426_Regdata_Iface::AddressList read, write;
    IMX426_Regdata_Iface::Sequence slave_trigger, slave_no_trigger, master, seq2, seq3, yellow,
        purple_and_common;
    unsigned hmax = 0, vmax = 0, gtwait = 0, gsdly = 0, lansel = 0;
    unsigned lanes = 8, bits = 8;
    int gsdly_override = -1;
    unsigned vmax_lines_extra = 0;  // added to lines + GTWAIT + GSDLY for a window's VMAX
};

// The accessors over one data set.
class RegdataSet : public IMX426_Regdata_Iface {
public:
    const AddressList& read_seq() const override { return impl_->read; }
    const AddressList& write_seq() const override { return impl_->write; }
    const Sequence& upload_yellow() const override { return impl_->yellow; }
    const Sequence& upload_slave_trigger() const override { return impl_->slave_trigger; }
    const Sequence& upload_slave_no_trigger() const override { return impl_->slave_no_trigger; }
    const Sequence& upload_master() const override { return impl_->master; }
    const Sequence& upload_seq2() const override { return impl_->seq2; }
    const Sequence& upload_seq3() const override { return impl_->seq3; }
    const Sequence& upload_purple_and_common() const override { return impl_->purple_and_common; }
    unsigned HMAX() const override { return impl_->hmax; }
    unsigned VMAX() const override { return impl_->vmax; }
    unsigned VMAX(unsigned lines) const override {
        return lines + impl_->gtwait + impl_->vmax_lines_extra + impl_->gsdly;
    }
    unsigned GTWAIT() const override { return impl_->gtwait; }
    unsigned GSDLY() const override { return impl_->gsdly; }
    unsigned LANSEL() const override { return impl_->lansel; }

protected:
    explicit RegdataSet(std::unique_ptr<RegdataImpl> impl) : impl_(std::move(impl)) {}

private:
    std::unique_ptr<const RegdataImpl> impl_;
};

// Bits other than 12 count as 8, lanes other than 4 as 8; a GSDLY override of 0 or more
// replaces the table's GSDLY.
class IMX426_Regdata final : public RegdataSet {
public:
    IMX426_Regdata(unsigned bits, unsigned lanes, int gsdly_override);
};

class IMX421_Regdata final : public RegdataSet {
public:
    IMX421_Regdata(unsigned bits, unsigned lanes, int gsdly_override);
};

namespace regdata {

// One row of a sensor's timing table.
struct Timing {
    unsigned bits, lanes, hmax, vmax, gtwait, gsdly, lansel;
};

// The parts of a data set that differ between the sensors.
struct SensorTables {
    const ICMOS::Reg* own8;
    std::size_t own8_count;
    const ICMOS::Reg* own12;
    std::size_t own12_count;
    const Timing* timing;
    std::size_t timing_count;
    unsigned vmax_lines_extra;
};

// Normalises bits and lanes, fills the fixed sequences, merges the common yellow entries with
// the sensor's own ones in register order, sets the timing and builds the purple-and-common
// sequence from it.
std::unique_ptr<RegdataImpl> build(const SensorTables& tables, unsigned bits, unsigned lanes, int gsdly_override);

}  // namespace regdata

}  // namespace cam
