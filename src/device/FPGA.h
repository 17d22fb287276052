#pragma once
// Access to the FPGA board: 32-bit registers by number, the event FIFO read in blocks and the
// board's end-of-exposure callback. Real boards are reached through a device-class module
// (FpgaProxy.h); the simulation has its own implementation.
#include <cstdint>
#include <memory>


namespace Fpga_ {

// A 32-bit register value. Its own type, so that the register operations can take it beside
// a plain unsigned int without the two overloads colliding.
struct RegData {
    uint32_t value = 0;
    constexpr RegData() = default;
    constexpr RegData(uint32_t v) : value(v) {}  // NOLINT: implicit on purpose
    constexpr operator uint32_t() const { return value; }
};

}  // namespace Fpga_

class CFPGA {
public:
    CFPGA() = default;
    virtual ~CFPGA();
    CFPGA(const CFPGA&) = delete;
    CFPGA& operator=(const CFPGA&) = delete;

    // Loads the module of the device class, binds it and opens the board with this serial,
    // its FPGA configured from the firmware file. Raises the error of the failing step.
    static std::unique_ptr<CFPGA> create(int device_class, const char* serial, const char* firmware);

    virtual bool InitFPGA(const char* firmware) = 0;
    virtual bool ResetFPGA() = 0;
    virtual bool SetRegister(unsigned int address, Fpga_::RegData value) = 0;
    virtual bool SetRegister(unsigned int address, unsigned int value);
    virtual bool GetRegister(unsigned int address, Fpga_::RegData& value) = 0;
    // Writes 0 into value when the read fails.
    virtual bool GetRegister(unsigned int address, unsigned int& value);
    // Raises error::ConnectionLost when the read fails.
    virtual unsigned int GetRegister(unsigned int address);
    virtual uint64_t GetRequiredBufferSize() = 0;
    // Bytes read, or a negative failure.
    virtual long ReadFromPipe(unsigned char* buffer, long length) = 0;
    virtual int register_cbf(void* priv, void (*callback)(void* priv, int code), int flags);
    virtual unsigned int GetUsedMemKb();
    virtual unsigned int GetTotalMemKb();

    // A board that ends exposures without writing an end sign into its FIFO (the simulation,
    // at its timer or an interrupt) reports each such end here; the reader asks after every
    // FIFO read and passes it on to the decoding at that point of the stream. A real board
    // writes its ends into the stream and answers none.
    enum class ExposureEnd { kNone, kNextBegins, kFinal };
    virtual ExposureEnd take_exposure_end() { return ExposureEnd::kNone; }
    // Whether the last end of a measurement that the board makes itself falls where the
    // decoding stands rather than after the words read so far. A board that replays a recording
    // as fast as it is read runs far ahead of the decoding; where its timer ends the exposures
    // (a recording without ends), what it read ahead was never timed: taken into the
    // measurement, it would make a short measurement as long as the decoding of the whole
    // reader pipe, and the data the pipes keep grow with it.
    virtual bool last_end_at_decoding() { return false; }
    // Whether the exposures of the measurement just started begin without a begin sign in the
    // stream (their beginning is the start itself, or the end before them).
    virtual bool begins_without_sign() { return false; }
    // A board that replays a recording (the simulation) is told where the decoding closed the
    // measurement: the stream bytes it consumed after the start. It stops delivering and
    // resumes the next start right after them. A real board ends its exposures itself.
    virtual void measurement_closed(std::uint64_t /*stream_bytes*/) {}
    // Whether the board's recording, as the running pipeline reads it through, brings ends but no
    // begin in the passes that repeat (a replaying board learns it once per reading;
    // StreamMark::no_begins).
    // A real board cannot tell: it answers false.
    virtual bool recording_without_begins() { return false; }
    // How far the reader need read ahead of the decoding, in bytes; 0 for as far as the reader
    // pipe holds. A real board's FIFO must be drained as fast as it fills. A board that replays
    // a recording as fast as it is read (the simulation) loses nothing when it is read later,
    // and what is read past a close is dropped and delivered again: read far ahead, it costs as
    // much work as the decoding takes time, into pages of the pipe that nothing else touches.
    virtual std::uint64_t read_ahead() { return 0; }
    // Whether the board's stream holds no sign at all (a replayed recording of hits only). A
    // real board writes its signs into the stream and cannot tell: it answers false.
    virtual bool stream_without_signs() { return false; }
    // The decoding reads the stream as a board of device class 1 or 3 sends it: 16-bit halves
    // with escapes. A board that replays a recording (the simulation) then sends the
    // recording's words so, and the decoding rebuilds them as written; a real board of those
    // classes sends its stream so itself. Told once, before the first measurement.
    virtual void stream_in_half_words() {}

    // Set by an implementation once the board is fully set up.
    bool initialized = false;
};
