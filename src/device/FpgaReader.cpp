#include "device/FpgaReader.h"

#include <algorithm>
#include <exception>

#include "api/Exception.h"
#include "api/Log.h"
#include "device/FPGA.h"
#include "device/GPX.h"
#include "device/Pipe3.h"

class FpgaReader::CmdStartReq final : public iCmd {
public:
    CmdStartReq(StartReq r, std::shared_ptr<StopResult> d) : req(r), done(std::move(d)) {}
    void accept(iCmdVisitor& v) override { v.visit(*this); }
    StartReq req;
    std::shared_ptr<StopResult> done;  // answered once the start is made
};

class FpgaReader::CmdStopReq final : public iCmd {
public:
    explicit CmdStopReq(std::shared_ptr<StopResult> r) : result(std::move(r)) {}
    void accept(iCmdVisitor& v) override { v.visit(*this); }
    std::shared_ptr<StopResult> result;
};

class FpgaReader::CmdIdle final : public iCmd {
public:
    void accept(iCmdVisitor& v) override { v.visit(*this); }
};

class FpgaReader::CmdTerminate final : public iCmd {
public:
    void accept(iCmdVisitor& v) override { v.visit(*this); }
};

class FpgaReader::CmdEndNow final : public iCmd {
public:
    void accept(iCmdVisitor& v) override { v.visit(*this); }
};

namespace {

constexpr int kNoCounter = static_cast<int>(0xFFFFFFFFu);

// Answers the stop requests left in the queue of a thread that is over.
class FinishVisitor final : public FpgaReader::iCmdVisitor {
public:
    void visit(FpgaReader::CmdStartReq& c) override { c.done->putResult(0); }
    void visit(FpgaReader::CmdStopReq& c) override { c.result->putResult(kNoCounter); }
    void visit(FpgaReader::CmdIdle&) override {}
    void visit(FpgaReader::CmdTerminate&) override {}
    void visit(FpgaReader::CmdEndNow&) override {}
};

}  // namespace

class FpgaReader::IdleVisitor final : public iCmdVisitor {
public:
    explicit IdleVisitor(FpgaReader& r) : r_(r) {}
    void visit(CmdStartReq& c) override {
        r_.start_measure(c.req);
        r_.running_ = true;
        c.done->putResult(0);
    }
    void visit(CmdStopReq& c) override { c.result->putResult(0); }
    void visit(CmdIdle&) override {}
    void visit(CmdTerminate&) override { cont = false; }
    void visit(CmdEndNow&) override { r_.forced_end(); }
    bool cont = true;

private:
    FpgaReader& r_;
};

class FpgaReader::RunningVisitor final : public iCmdVisitor {
public:
    explicit RunningVisitor(FpgaReader& r) : r_(r) {}
    void visit(CmdStartReq& c) override {
        r_.running_ = true;
        r_.start_measure(c.req);
        c.done->putResult(0);
    }
    void visit(CmdStopReq& c) override {
        int answer = kNoCounter;
        try {
            r_.gpx_.InterruptTimer();
            answer = static_cast<int>(r_.gpx_.getStartMeasureCounter());
        } catch (const std::exception& e) {
            // The control thread waits for this answer whatever happened to the board.
            log<Log1::Error>("fpga_reader: start counter not read: %s\n", e.what());
            r_.lost_ = true;
            cont = false;
        }
        // The board's own end of the interrupted exposure goes in before anything else.
        r_.pass_board_end();
        c.result->putResult(answer);
    }
    void visit(CmdIdle&) override { r_.running_ = false; }
    void visit(CmdTerminate&) override { cont = false; }
    void visit(CmdEndNow&) override { r_.forced_end(); }
    bool cont = true;

private:
    FpgaReader& r_;
};

FpgaReader::FpgaReader(std::shared_ptr<CFPGA> fpga, iGpx& gpx, Pipe3& pipe, StartHook start_hook,
                       iFpgaErrorAcceptor& errors)
    : fpga_(std::move(fpga)),
      buffer_size_(fpga_->GetRequiredBufferSize()),
      buffer_(std::make_unique_for_overwrite<unsigned char[]>(buffer_size_)),
      pipe_(pipe),
      gpx_(gpx),
      start_hook_(std::move(start_hook)),
      errors_(errors) {}

FpgaReader::~FpgaReader() {
    if (thread.started()) {
        terminate();
        thread.join();
    }
}

void FpgaReader::queue(std::shared_ptr<iCmd> cmd) {
    cmd_lock_.wait();
    if (ended_) {
        cmd_lock_.post();
        return;
    }
    cmds_.push_back(std::move(cmd));
    cmd_lock_.post();
    cmd_count_.post();
}

std::shared_ptr<FpgaReader::iCmd> FpgaReader::take_front() {
    udps::SemLocker l(cmd_lock_);
    auto c = std::move(cmds_.front());
    cmds_.pop_front();
    return c;
}

void FpgaReader::start_requested(int ms, int exposures) {
    auto done = std::make_shared<StopResult>();
    cmd_lock_.wait();
    if (ended_) {
        cmd_lock_.post();
        return;
    }
    cmds_.push_back(std::make_shared<CmdStartReq>(StartReq{ms, exposures}, done));
    cmd_lock_.post();
    cmd_count_.post();
    done->getResult();
}

int FpgaReader::stop_requested() {
    auto result = std::make_shared<StopResult>();
    cmd_lock_.wait();
    if (ended_) {
        cmd_lock_.post();
        return kNoCounter;
    }
    cmds_.push_back(std::make_shared<CmdStopReq>(result));
    cmd_lock_.post();
    cmd_count_.post();
    return result->getResult();
}

void FpgaReader::idle() { queue(std::make_shared<CmdIdle>()); }

void FpgaReader::end_now() { queue(std::make_shared<CmdEndNow>()); }

void FpgaReader::terminate() { queue(std::make_shared<CmdTerminate>()); }

int FpgaReader::start_measure(const StartReq& r) {
    if (last_ms_ != r.ms) {
        try {
            gpx_.SetTimer(static_cast<std::uint64_t>(static_cast<std::int64_t>(r.ms)));
        } catch (const Exception& e) {
            return e.code();
        }
        last_ms_ = r.ms;
    }
    int rc = 0;
    try {
        if (start_hook_) start_hook_(1);
        gpx_.StartReading();
    } catch (const Exception& e) {
        rc = e.code();
    }
    // Whatever the board made of the start, the decoding begins a new measurement here: words
    // of the last one still unread count in neither.
    StreamMark m;
    m.kind = StreamMark::kStart;
    m.exposures = r.exposures > 0 ? static_cast<std::uint32_t>(r.exposures) : 0u;
    m.begins = fpga_->begins_without_sign();
    pipe_.push_mark(m);
    return rc;
}

void FpgaReader::pass_board_end() {
    const CFPGA::ExposureEnd e = fpga_->take_exposure_end();
    if (e == CFPGA::ExposureEnd::kNone) return;
    StreamMark m;
    m.kind = StreamMark::kEnd;
    m.begins = e == CFPGA::ExposureEnd::kNextBegins;
    m.final = e == CFPGA::ExposureEnd::kFinal;
    pipe_.push_mark(m);
}

void FpgaReader::forced_end() {
    running_ = false;
    StreamMark m;
    m.kind = StreamMark::kEnd;
    m.final = true;
    pipe_.push_mark(m, true);
}

bool FpgaReader::idle_step() {
    cmd_count_.wait();
    auto c = take_front();
    IdleVisitor v(*this);
    c->accept(v);
    return v.cont;
}

bool FpgaReader::serve_queued(RunningVisitor& v) {
    if (!cmd_count_.try_wait()) return true;
    udps::SemLocker l(cmd_lock_);
    do {
        auto c = std::move(cmds_.front());
        cmds_.pop_front();
        c->accept(v);
        if (!v.cont) return false;
    } while (cmd_count_.try_wait());
    return true;
}

bool FpgaReader::running_step() {
    const long n = fpga_->ReadFromPipe(buffer_.get(), static_cast<long>(buffer_size_));
    if (n < 0) {
        lost_ = true;
        lost_code_ = static_cast<int>(n);
        return false;
    }
    RunningVisitor v(*this);
    const auto total = std::min<std::uint64_t>(static_cast<std::uint64_t>(n), buffer_size_);
    std::uint64_t done = 0;
    while (done < total) {
        done += pipe_.write(buffer_.get() + done, static_cast<std::size_t>(total - done));
        if (done < total) {
            // A full pipe holds the block back, never drops it; the commands still get their
            // answers meanwhile, so a stop or the teardown never waits for the decoding.
            if (!serve_queued(v)) return false;
            if (!running_) return true;  // a forced end: the rest of the block belongs to no measurement
            pipe_.wait_for_room(kRoomWaitMs);
        }
    }
    pass_board_end();
    return serve_queued(v);
}

void FpgaReader::finish() {
    udps::SemLocker l(cmd_lock_);
    ended_ = true;
    FinishVisitor v;
    for (auto& c : cmds_) c->accept(v);
    cmds_.clear();
}

void FpgaReader::run() {
    try {
        for (bool go = true; go;) go = running_ ? running_step() : idle_step();
    } catch (const std::exception& e) {
        log<Log1::Error>("fpga_reader: %s\n", e.what());
        lost_ = true;
    } catch (...) {
        log<Log1::Error>("fpga_reader: unknown exception\n");
        lost_ = true;
    }
    if (lost_) {
        try {
            errors_.accept_fpga_error(lost_code_);
        } catch (...) {
            log<Log1::Error>("fpga_reader: connection loss not handed over completely\n");
        }
    }
    finish();
}
