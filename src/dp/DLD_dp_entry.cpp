#include "dp/DLD_dp_entry.h"

#include <cerrno>
#include <exception>

#include "api/Log.h"
#include "device/Params.h"
#include "common/SysUtil.h"
#include "dp/chain/ChainBuilder.h"

namespace dp0 {

StartReport::StartReport() { sem_init(&sem_, 0, 0); }
StartReport::~StartReport() { sem_destroy(&sem_); }

void StartReport::report(int pipeline) {
    if (reported_.exchange(true)) return;
    number_.store(pipeline);
    sem_post(&sem_);
}

int StartReport::wait() {
    while (sem_wait(&sem_) != 0 && errno == EINTR) {
    }
    sem_post(&sem_);  // a later wait answers at once as well
    return number_.load();
}

namespace {

const char* const kWidthText = "total bit length is not 64 nor 32\n";
const char* const kZeroText = "data processing zero activated\n";

void run_zero(iPipelineRunner& r) {
    log<Log1::Info>(kZeroText);
    r.dp_zero();
}

void run_2ddldhr(int total_bits, iPipelineRunner& r) {
    if (total_bits == 64)
        r.dp_2ddldhr_64();
    else if (total_bits == 32)
        r.dp_2ddldhr_32();
    else
        log<Log1::Error>(kWidthText);
}

void fallback_by_device(int device_type, int total_bits, iPipelineRunner& r) {
    switch (device_type) {
    case DEVTYPE_SRM: r.dp_srm(); break;
    case DEVTYPE_COUNTER1: r.dp_counter1(); break;
    case DEVTYPE_2DDLDHR: run_2ddldhr(total_bits, r); break;
    default: run_zero(r); break;
    }
}

}  // namespace

void select_and_run(int dp_type, int device_type, int total_bits, iPipelineRunner& r) {
    if (dp_type == 1) {
        try {
            if (total_bits == 64) {
                r.dp1_64();
            } else if (total_bits == 32) {
                r.dp1_32();
            } else {
                // A device type without a chain has no stream layout either: its refusal says
                // why, not the width.
                dp::refuse_unsupported_device(device_type);
                log<Log1::Error>(kWidthText);
                throw dp::InitError();
            }
            return;
        } catch (const dp::InitError& e) {
            log<Log1::Info>("%s", e.what());
            log<Log1::Info>("could not activate data processing one\n");
        }
        fallback_by_device(device_type, total_bits, r);
        return;
    }
    switch (device_type) {
    case DEVTYPE_2DDLD:
    case DEVTYPE_8SDLD:
    case DEVTYPE_4QDLD:
        if (dp_type == 2) {
            log<Log1::Info>("data processing 2 activated\n");
            r.dp_2ddld();
        } else {
            r.dp_zero();
        }
        break;
    case DEVTYPE_SRM: r.dp_srm(); break;
    case DEVTYPE_COUNTER1: r.dp_counter1(); break;
    case DEVTYPE_2DDLDHR: run_2ddldhr(total_bits, r); break;
    default: run_zero(r); break;
    }
}

bool DecodingInput::take_mark(StreamMark& m) {
    if (held_) {
        m = *held_;
        held_.reset();
        return true;
    }
    IBytesProducer* in = source_();
    if (!in || !in->take_mark(m)) return false;
    if (m.kind == StreamMark::kStart) {
        measurement_ = m.measurement;
        start_position_ = position_;
        past_close_ = false;
    }
    return true;
}

size_t DecodingInput::get_load() {
    IBytesProducer* in = source_();
    return in ? in->get_load() : 0;
}

int64_t DecodingInput::read(unsigned char* dst, size_t len, uint32_t timeout_ms) {
    if (held_) return 0;  // the start mark comes first
    IBytesProducer* in = source_();
    if (!in) return -10;
    for (;;) {
        const int64_t n = in->read(dst, len, timeout_ms);
        if (n <= 0) return n;
        position_ += static_cast<std::uint64_t>(n);
        if (!past_close_) return n;
    }
}

void DecodingInput::close() {
    if (IBytesProducer* in = source_()) in->close();
}

bool DecodingInput::skip_to_next_start() {
    held_.reset();
    // On the stack: skipping must work when nothing more can be allocated.
    unsigned char scratch[0x4000];
    for (;;) {
        IBytesProducer* in = source_();
        if (!in) return false;
        const std::int64_t n = in->read(scratch, sizeof scratch, 2147483647u);
        if (n == -10) return false;
        if (n > 0) position_ += static_cast<std::uint64_t>(n);
        if (n < 0 && n != -17) sleep_ms(1);  // a failed source answers at once
        // A read stops at a mark: taken, so that the next read goes on past it.
        StreamMark m;
        while (in->take_mark(m)) {
            if (m.kind != StreamMark::kStart) continue;
            measurement_ = m.measurement;
            start_position_ = position_;
            past_close_ = false;
            held_ = m;
            return true;
        }
    }
}

namespace {

// The one place a measurement is closed for a failure rather than by its stream: the report
// names the measurement of the failing words, and the control thread ends it, cut short, only
// if it is still the one running. It ends where its decoding stood, as an interrupt ends at its
// mark: a board that replays a recording resumes there, not where it had read ahead to, and the
// gate has the next measurement begin at the exposure after the last one this one took or cut.
// Nothing of the exposure it cut reaches the pipes.
void close_failed_measurement(iPipelineRunner& r, const char* why) {
    DecodingInput& in = r.input();
    log<Log1::Error>("dp_thread: measurement %u ends on a decoding failure: %s\n", in.measurement(), why);
    const std::uint64_t at = in.cut_gate();
    r.drop_pending_output();
    r.end_measurement(dp::EomReport{.measurement = in.measurement(), .last = true, .stream_bytes = at, .failed = true});
}

}  // namespace

void run_decoding_thread(int dp_type, int device_type, int total_bits, iPipelineRunner& r) {
    // True: the pipeline runs afresh from the next start.
    auto failed = [&](const char* text) {
        if (!r.start_report().reported()) {
            log<Log1::Error>("dp_thread: %s\n", text);
            r.start_report().report(kPipelineNone);
            return false;
        }
        try {
            close_failed_measurement(r, text);
        } catch (...) {
            log<Log1::Error>("dp_thread: the measurement could not be ended\n");
        }
        return r.input().skip_to_next_start();
    };
    for (bool again = true; again;) {
        again = false;
        try {
            select_and_run(dp_type, device_type, total_bits, r);
        } catch (const std::exception& e) {
            again = failed(e.what());
        } catch (const dp::InitError& e) {
            again = failed(e.what());
        } catch (...) {
            again = failed("unknown exception");
        }
    }
    // A path that ran no pipeline still releases the constructing thread.
    r.start_report().report(kPipelineNone);
}

}  // namespace dp0
