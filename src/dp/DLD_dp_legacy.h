#pragma once
// The two older outputs of the built-in decoding loop: the user's legacy event buffer and
// the output byte pipe. Events go there as words packed in the user's event-word format;
// the signs the format asks for (separators, statistics blocks, millisecond marks) and the
// FLIM scanner signs go there as negative words.

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "device/DLDCommonData.h"
#include "device/Params.h"
#include "streams/Pipe.h"
#include "ztTDC.h"

namespace dp0 {

// State of the decoding thread that the device core reads or resets from other threads.
struct DecodeState {
    std::atomic<std::int32_t> events_current{0};  // event count of the running exposure
    std::atomic<std::int32_t> events_last{0};     // event count of the last finished exposure
    std::atomic<bool> error{false};
    std::atomic<bool> running{false};             // an exposure is running
    std::atomic<bool> ended{false};               // an exposure has ended in this measurement
    std::atomic<std::uint32_t> check_counts[16] = {};   // acquisition-check counts
    std::atomic<std::uint64_t> flim_counters[3] = {};   // pixel, line-end and frame signs
    std::atomic<std::uint32_t> hit_counts[4] = {};      // quadruple devices, channels 0-3
    // Set when the decoding gives multi-hit processing up (a 4QDLD hit, a channel past the
    // filter's table); lasts for the device's life.
    std::atomic<bool> multihit_off{false};
    // A DLD event met a full legacy buffer and the interrupt was asked for; once per
    // measurement.
    std::atomic<bool> buffer_full_interrupt{false};
    // A sub-device outside "TDC:SubdeviceMask" was logged in this measurement.
    std::atomic<bool> subdevice_outside_logged{false};

    // Single writer (the decoding thread): a plain load and store is enough.
    template <class T>
    static void bump(std::atomic<T>& a, T by = 1) {
        a.store(a.load(std::memory_order_relaxed) + by, std::memory_order_relaxed);
    }
    // What a measurement start clears.
    void clear_for_measurement();
};

// What the decoding thread needs from the device core besides its records; called at
// exposure boundaries and on rare events only.
class iLoopHost {
public:
    virtual ~iLoopHost() = default;
    // Zeroes the given master-reset counters when a zero request is pending.
    virtual void check_master_rst_zero_request(void* counters, std::size_t bytes) = 0;
    virtual void enable_stop_inputs(bool enable) = 0;
    // The buffer-full signaller (acts once per measurement).
    virtual void signal_buffer_full() = 0;
    // A full legacy buffer met by a DLD event: the interrupt request of a user's interrupt,
    // made once per measurement. It must return without waiting for the control thread (which
    // may be waiting for this thread) and absorbs a refusal.
    virtual void interrupt_buffer_full() = 0;
};

// The installed outputs. Installed and removed while the device is idle.
struct LegacyOutputs {
    void* buffer = nullptr;         // the user's array
    std::size_t buffer_bytes = 0;   // its real size
    std::int32_t capacity = 0;      // room for event words; each sign word raises it by one
    IBytesConsumer* pipe = nullptr;

    // Capacity rule: words of the output width, minus 1 with separators, minus 256 (32-bit)
    // or 128 (64-bit) with statistics. Answers 0, or -8 (capacity 0) when that is negative.
    int install_buffer(std::uint32_t* buf, std::size_t size_words32, const zt_tdc_format& fmt);
    void remove_buffer() {
        buffer = nullptr;
        buffer_bytes = 0;
        capacity = 0;
    }
};

// Writes into the installed outputs for one device core.
class LegacyWriter {
public:
    LegacyWriter(LegacyOutputs& outs, DLDCommonData& common, DecodeState& state, iLoopHost& host,
                 const TdcParams& tdc, unsigned index)
        : o_(outs), c_(common), st_(state), host_(host), tdc_(tdc), index_(index) {}

    bool wide() const { return tdc_.output_format.total_bits_length == 64; }
    std::uint8_t flags() const { return tdc_.output_format.flow_flags; }
    bool active() const { return o_.capacity > 0 || o_.pipe != nullptr; }
    // Installed and no room left for an event word.
    bool buffer_full() const {
        return o_.capacity > 0 && c_.buffer_count.load(std::memory_order_relaxed) >= room();
    }

    // Packed event words.
    std::uint64_t pack_hit(std::uint64_t channel, std::uint64_t time, std::uint64_t time_tag,
                           std::uint64_t start_counter, std::uint64_t sign_counter) const;
    std::uint64_t pack_dld(std::uint64_t subdevice, std::uint64_t start_counter, std::int32_t x,
                           std::int32_t y, std::uint64_t time, std::uint64_t master_rst) const;

    // A TDC or FLIM hit word: the buffer (counted), then the pipe (counted again).
    void store_hit(std::uint64_t word);
    // A DLD event word (counted by the event output itself).
    void store_dld(std::uint64_t word);
    // A sign word (value -16..-1); does not use up room for events.
    void store_sign(int value);
    // At each exposure begin: restart the buffer with the separator when asked for.
    void write_separators(unsigned long long& word);
    // At the completed exposure end: sign -5 and the 1024-byte statistics record.
    void write_statistics_block(const statistics_t& record, unsigned long long& word);

private:
    std::int32_t real_words() const {
        const std::size_t w = o_.buffer_bytes / (wide() ? 8 : 4);
        return static_cast<std::int32_t>(std::min<std::size_t>(w, INT32_MAX));
    }
    std::int32_t room() const { return std::min(o_.capacity, real_words()); }
    // One word into the legacy buffer (when it has room) and into the output byte pipe, each
    // under the spin lock; the three steps say what else happens around a stored word.
    template <class AfterPut, class OnFull, class AfterPush>
    void store(std::uint64_t word, AfterPut after_put, OnFull on_full, AfterPush after_push);
    void put(std::int32_t idx, std::uint64_t word) {
        if (wide())
            static_cast<std::uint64_t*>(o_.buffer)[idx] = word;
        else
            static_cast<std::uint32_t*>(o_.buffer)[idx] = static_cast<std::uint32_t>(word);
    }
    void push(std::uint64_t word) {
        if (wide())
            o_.pipe->Push64(word);
        else
            o_.pipe->Push32(static_cast<std::uint32_t>(word));
    }

    LegacyOutputs& o_;
    DLDCommonData& c_;
    DecodeState& st_;
    iLoopHost& host_;
    const TdcParams& tdc_;
    unsigned index_;
};

}  // namespace dp0
