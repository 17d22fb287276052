#pragma once
// Chrono stack of the processing chain: holds back up to `depth` TDC elements and hands them
// on in time order within that window, flushing at the boundaries of exposures and of
// statistics and RAM blocks. A decorator family for DataElementAcceptorUniversal.
//
// Thread: decoding thread only.

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "api/Log.h"
#include "dp/DLD_dp_entry.h"
#include "dp/chain/DataElementAcceptor.h"

namespace dp2 {

// Depths outside 1 .. kMaxChronoDepth are refused when the chain is built: the depth comes
// from the configuration, and a negative value read as unsigned would ask for terabytes.
constexpr std::uint64_t kMaxChronoDepth = std::uint64_t{1} << 20;

template <class Base>
class DataElementAcceptorDecoChronoStack final : public Base {
public:
    struct InitParam {
        std::unique_ptr<dp::iDataElementAcceptor> next;
        std::uint64_t depth;
    };

    // Throws dp::InitError for a depth of 0 or above kMaxChronoDepth; the next member is
    // released with this object then.
    explicit DataElementAcceptorDecoChronoStack(InitParam p) : Base(std::move(p.next)), depth(p.depth)
    {
        if (depth < 1 || depth > kMaxChronoDepth) {
            log<Log1::Info>("TDC:ChronoDepth %llu is outside 1 to %llu, failure\n",
                            static_cast<unsigned long long>(depth), static_cast<unsigned long long>(kMaxChronoDepth));
            throw dp::InitError("TDC:ChronoDepth " + std::to_string(depth) + " is outside 1 to " +
                                std::to_string(kMaxChronoDepth));
        }
        stack = std::make_unique<dp::TdcDataElement[]>(depth);
    }

    using Base::accept_element;

    // The window is full: the earliest held element leaves before the new one is placed, so
    // a new element earlier than it leaves after it (order holds only within the window).
    void accept_element(dp::TdcDataElement& e) override
    {
        if (count == depth) {
            dp::TdcDataElement earliest = stack[depth - 1];
            Base::accept_element(earliest);
            insert(e, depth - 1);
        } else {
            insert(e, count);
            ++count;
        }
    }

    void accept_element(dp::ControlSignNop& e) override { flush_then(e); }
    void accept_element(dp::ControlSignExposureBegin& e) override { flush_then(e); }
    void accept_element(dp::ControlSignStatBegin& e) override { flush_then(e); }
    void accept_element(dp::ControlSignRamBegin& e) override { flush_then(e); }
    void accept_element(dp::ControlSignExposureEnd& e) override { flush_then(e); }
    void accept_element(dp::ControlSignDummyNop& e) override { flush_then(e); }

    std::string get_description() override { return "[chrono stack] -> " + Base::next().get_description(); }

private:
    // stack[0 .. n - 1] is sorted by descending time; e goes in front of the first entry
    // whose time is not larger, so of equal times the later one stands lower and leaves last.
    void insert(const dp::TdcDataElement& e, std::uint64_t n)
    {
        std::uint64_t i = 0;
        while (i < n && stack[i].time > e.time) ++i;
        for (std::uint64_t k = n; k > i; --k) stack[k] = stack[k - 1];
        stack[i] = e;
    }

    template <class Sign>
    void flush_then(Sign& s)
    {
        // Ascending time, equal times in arrival order; then the sign that caused it.
        const std::uint64_t n = count;
        count = 0;
        for (std::uint64_t k = n; k > 0; --k) {
            dp::TdcDataElement out = stack[k - 1];
            Base::accept_element(out);
        }
        Base::accept_element(s);
    }

    std::unique_ptr<dp::TdcDataElement[]> stack;
    std::uint64_t count = 0;
    std::uint64_t depth;
};

using ChronoStack = dp::DataElementAcceptorUniversal<DataElementAcceptorDecoChronoStack>;

}  // namespace dp2
