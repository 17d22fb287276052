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
        r_.reading_.store(true);
        c.done->putResult(0);
    }
    void visit(CmdStopReq& c) override { c.result->putResult(0); }
    void visit(CmdIdle&) override {}
    void visit(CmdTerminate&) override { cont = false; }
    void visit(CmdEndNow&) override {
        r_.end_due_ = true;
        r_.place_due_marks();
    }
    bool cont = true;

private:
    FpgaReader& r_;
};

class FpgaReader::RunningVisitor final : public iCmdVisitor {
public:
    explicit RunningVisitor(FpgaReader& r) : r_(r) {}
    void visit(CmdStartReq& c) override {
        r_.running_ = true;
        r_.reading_.store(true);
        r_.start_measure(c.req);
        block_over = true;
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
        // The exposure under way after the words read so far is the last, and the board's
        // own end of it follows them.
        r_.stop_due_ = true;
        r_.place_due_marks();
        c.result->putResult(answer);
    }
    void visit(CmdIdle&) override {
        r_.running_ = false;
        r_.reading_.store(false);
        block_over = true;
    }
    void visit(CmdTerminate&) override { cont = false; }
    void visit(CmdEndNow&) override {
        r_.end_due_ = true;
        r_.place_due_marks();
    }
    bool cont = true;
    // The measurement the block was read for is over (idle, or a new start): the rest of the
    // block counts in none and must not follow the next start mark.
    bool block_over = false;

private:
    FpgaReader& r_;
};

FpgaReader::FpgaReader(std::shared_ptr<CFPGA> fpga, iGpx& gpx, Pipe3& pipe, StartHook start_hook,
                       iFpgaErrorAcceptor& errors)
    : fpga_(std::move(fpga)),
      buffer_size_(fpga_->GetRequiredBufferSize()),
      read_ahead_(fpga_->read_ahead()),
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

void FpgaReader::start_requested(int ms, int exposures, std::uint32_t measurement) {
    auto done = std::make_shared<StopResult>();
    cmd_lock_.wait();
    if (ended_) {
        cmd_lock_.post();
        return;
    }
    cmds_.push_back(std::make_shared<CmdStartReq>(StartReq{ms, exposures, measurement}, done));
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

std::uint64_t FpgaReader::decoding_position() { return pipe_.read_position(); }

void FpgaReader::measurement_closed(std::uint64_t stream_bytes) { fpga_->measurement_closed(stream_bytes); }

void FpgaReader::terminate() { queue(std::make_shared<CmdTerminate>()); }

int FpgaReader::start_measure(const StartReq& r) {
    // Marks still due belong to the measurement before, which the control thread saw closed.
    stop_due_ = end_due_ = false;
    measurement_ = r.measurement;
    int rc = 0;
    if (last_ms_ != r.ms) {
        try {
            gpx_.SetTimer(static_cast<std::uint64_t>(static_cast<std::int64_t>(r.ms)));
            last_ms_ = r.ms;
        } catch (const Exception& e) {
            rc = e.code();
        }
    }
    if (rc == 0) {
        try {
            if (start_hook_) start_hook_(1);
            gpx_.StartReading();
        } catch (const Exception& e) {
            rc = e.code();
        }
    }
    // Whatever the board made of the start (a timer that could not be set included), the
    // decoding begins a new measurement here: words of the last one still unread count in
    // neither, and the words that come are this measurement's. A start comes only once the
    // decoding has closed the last measurement, so what it has not read yet lies past that
    // close: the decoding passes over it unread. Read, it would cost a slow pipeline as much
    // as it lags the board, and the board reads the further ahead the longer the decoding
    // takes: a replaying board, which delivers those words again anyway, ran thousands of
    // passes of its recording ahead in a few measurements.
    StreamMark m;
    m.kind = StreamMark::kStart;
    m.exposures = r.exposures > 0 ? static_cast<std::uint32_t>(r.exposures) : 0u;
    m.begins = fpga_->begins_without_sign();
    m.signless = fpga_->stream_without_signs();
    m.no_begins = fpga_->recording_without_begins();
    m.measurement = measurement_;
    pipe_.push_mark_dropping_unread(m);
    return rc;
}

void FpgaReader::push_mark(StreamMark::Kind kind, bool final, bool begins) {
    StreamMark m;
    m.kind = kind;
    m.final = final;
    m.begins = begins;
    m.measurement = measurement_;
    pipe_.push_mark(m);
}

void FpgaReader::pass_board_end() {
    const CFPGA::ExposureEnd e = fpga_->take_exposure_end();
    if (e == CFPGA::ExposureEnd::kNone) return;
    if (e == CFPGA::ExposureEnd::kFinal && fpga_->last_end_at_decoding()) {
        // The words read past the decoding belong to no measurement; a replaying board resumes
        // where the decoding closed, so they come again with the next start.
        StreamMark m;
        m.kind = StreamMark::kEnd;
        m.final = true;
        m.measurement = measurement_;
        pipe_.push_mark_dropping_unread(m);
        return;
    }
    push_mark(StreamMark::kEnd, e == CFPGA::ExposureEnd::kFinal, e == CFPGA::ExposureEnd::kNextBegins);
}

void FpgaReader::place_due_marks() {
    if (mid_block_) return;
    if (stop_due_) {
        stop_due_ = false;
        push_mark(StreamMark::kLast);
        pass_board_end();
    }
    if (end_due_) {
        end_due_ = false;
        running_ = false;
        reading_.store(false);
        StreamMark m;
        m.kind = StreamMark::kEnd;
        m.final = m.abandoned = true;
        m.measurement = measurement_;
        pipe_.push_mark(m);
    }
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

bool FpgaReader::pace_step() {
    RunningVisitor v(*this);
    pipe_.wait_for_load(read_ahead_ / 2, kRoomWaitMs);
    return serve_queued(v);
}

bool FpgaReader::running_step() {
    if (read_ahead_ != 0 && pipe_.get_load() >= read_ahead_) return pace_step();
    const long n = fpga_->ReadFromPipe(buffer_.get(), static_cast<long>(buffer_size_));
    if (n < 0) {
        lost_ = true;
        lost_code_ = static_cast<int>(n);
        return false;
    }
    RunningVisitor v(*this);
    const auto total = std::min<std::uint64_t>(static_cast<std::uint64_t>(n), buffer_size_);
    std::uint64_t done = 0;
    mid_block_ = true;
    while (done < total) {
        done += pipe_.write(buffer_.get() + done, static_cast<std::size_t>(total - done));
        if (done < total) {
            // A full pipe holds the block back, never drops it; the commands still get their
            // answers meanwhile, so a stop or the teardown never waits for the decoding.
            if (!serve_queued(v)) return false;
            if (v.block_over) break;
            pipe_.wait_for_room(kRoomWaitMs);
        }
    }
    mid_block_ = false;
    place_due_marks();
    if (!running_) return serve_queued(v);
    pass_board_end();
    return serve_queued(v);
}

void FpgaReader::finish() {
    reading_.store(false);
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
