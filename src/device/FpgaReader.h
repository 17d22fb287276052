#pragma once
// The "fpga_reader" thread: moves the board's FIFO data into the reader pipe while a
// measurement runs, driven by commands from the control thread (start, stop, idle,
// terminate). A failed FIFO read is a lost board, handed to the device core.
//
// Threads: run() is the reader thread; start_requested, stop_requested, idle and terminate
// are called by the control thread and the teardown. The command queue is guarded by its
// lock semaphore; everything else is the reader thread's own.
#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <optional>

#include "common/Semaphore.h"
#include "device/Runnable.h"
#include "streams/Pipe.h"

class CFPGA;
class iGpx;
class Pipe3;

// How the reader reports a lost board to the device core.
class iFpgaErrorAcceptor {
public:
    virtual ~iFpgaErrorAcceptor() = default;
    virtual void accept_fpga_error(int code) = 0;
};

// The reader as the control thread drives it; tests put a recording fake in its place.
class iFpgaReaderControl {
public:
    virtual ~iFpgaReaderControl() = default;
    // Measurement number `measurement` of `exposures` exposures of ms milliseconds each;
    // returns once the reader has started it, so that every word the board sends from now on
    // follows the start.
    virtual void start_requested(int ms, int exposures, std::uint32_t measurement) = 0;
    // Blocks until the reader has answered: 0 while idle, else the hardware start counter. The
    // exposure under way after every word read so far is the measurement's last.
    virtual int stop_requested() = 0;
    virtual void idle() = 0;
    // The running measurement ends now, whatever the board still sends: the reader reads no
    // more, and the decoding closes the open exposure once it has decoded every word read
    // before this request.
    virtual void end_now() {}
    // How far the decoding has taken its input; moves while the decoding works.
    virtual std::uint64_t decoding_position() { return 0; }
    // The decoding closed the running measurement after `stream_bytes` of its stream; called
    // before idle(), so before any next start.
    virtual void measurement_closed(std::uint64_t /*stream_bytes*/) {}
};

class FpgaReader final : public mt::iRunnable, public iFpgaReaderControl {
public:
    struct StartReq {
        int ms;
        int exposures = 1;
        std::uint32_t measurement = 0;
    };
    // The answer to a stop request: one value, handed over once.
    class StopResult {
    public:
        void putResult(int value) {
            result_ = value;
            done_.post();
        }
        int getResult() {
            done_.wait();
            return result_;
        }

    private:
        udps::Semaphore done_{0};
        int result_ = 0;
    };

    class CmdStartReq;
    class CmdStopReq;
    class CmdIdle;
    class CmdTerminate;
    class CmdEndNow;
    class iCmdVisitor {
    public:
        virtual ~iCmdVisitor() = default;
        virtual void visit(CmdStartReq&) = 0;
        virtual void visit(CmdStopReq&) = 0;
        virtual void visit(CmdIdle&) = 0;
        virtual void visit(CmdTerminate&) = 0;
        virtual void visit(CmdEndNow&) = 0;
    };
    class iCmd {
    public:
        virtual ~iCmd() = default;
        virtual void accept(iCmdVisitor& v) = 0;
    };

    using StartHook = std::function<void(int)>;

    FpgaReader(std::shared_ptr<CFPGA> fpga, iGpx& gpx, Pipe3& pipe, StartHook start_hook,
               iFpgaErrorAcceptor& errors);
    ~FpgaReader() override;
    FpgaReader(const FpgaReader&) = delete;
    FpgaReader& operator=(const FpgaReader&) = delete;

    void start_requested(int ms, int exposures, std::uint32_t measurement) override;
    void start_requested(int ms) { start_requested(ms, 1, 0); }
    // Once the thread has ended (terminated, or after a lost board) this answers 0xFFFFFFFF
    // at once instead of waiting for an answer that would never come.
    int stop_requested() override;
    void idle() override;
    void end_now() override;
    std::uint64_t decoding_position() override;
    // Passed to the board, which serialises them with its FIFO reads.
    void measurement_closed(std::uint64_t stream_bytes) override;
    // The reader moves the board's words into the pipe: from a start until it has taken the
    // idle command (or a forced end). Any thread.
    bool reading() const { return reading_.load(); }
    void terminate();

    void run() override;

    mt::ThreadHandle thread;

    // How long the reader waits for room in a full pipe, or for the decoding to catch up with a
    // board it need not read far ahead of, before it looks at its commands.
    static constexpr unsigned kRoomWaitMs = 10;

private:
    class IdleVisitor;
    class RunningVisitor;

    void queue(std::shared_ptr<iCmd> cmd);
    std::shared_ptr<iCmd> take_front();
    bool idle_step();
    bool running_step();
    // A running step of a board read as far ahead of the decoding as it need be: the reader
    // waits, reading nothing, until the decoding has taken half of it.
    bool pace_step();
    // Dispatches every queued command to the running visitor; false when one ends the thread.
    bool serve_queued(RunningVisitor& v);
    int start_measure(const StartReq& r);
    // An end the board reported without a sign, and a replay of its recording from the start,
    // go to the decoding here, after the bytes written so far.
    void pass_board_end();
    // A mark of the running measurement after the bytes written so far.
    void push_mark(StreamMark::Kind kind, bool final = false, bool begins = false);
    // The marks of a stop or a forced end go in once the block read before it is written
    // whole: its words were read before the request.
    void place_due_marks();
    // The thread is over: stop requests still queued, or made later, get their answer.
    void finish();

    std::shared_ptr<CFPGA> fpga_;
    std::list<std::shared_ptr<iCmd>> cmds_;
    udps::Semaphore cmd_lock_{1};
    udps::Semaphore cmd_count_{0};
    bool ended_ = false;  // under cmd_lock_
    std::uint64_t buffer_size_;
    std::uint64_t read_ahead_;  // the board's bound, 0 for none
    std::unique_ptr<unsigned char[]> buffer_;
    Pipe3& pipe_;
    iGpx& gpx_;
    StartHook start_hook_;
    bool running_ = false;
    std::atomic<bool> reading_{false};  // running_, as other threads may see it
    iFpgaErrorAcceptor& errors_;
    std::optional<int> last_ms_;  // the exposure time the timer holds; none before the first start
    std::uint32_t measurement_ = 0;  // the number of the measurement started last
    bool mid_block_ = false;         // a block read from the board is still being written
    bool stop_due_ = false;          // a stop's marks wait for the end of the block
    bool end_due_ = false;           // a forced end waits for the end of the block
    bool lost_ = false;  // the board is gone; the thread ends with the hand-over
    int lost_code_ = -90;
};
