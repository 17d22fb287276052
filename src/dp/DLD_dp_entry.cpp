#include "dp/DLD_dp_entry.h"

#include <cerrno>
#include <exception>
#include <memory>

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

void run_decoding_thread(int dp_type, int device_type, int total_bits, iPipelineRunner& r) {
    auto failed = [&](const char* text) {
        log<Log1::Error>("dp_thread: %s\n", text);
        if (!r.start_report().reported()) {
            r.start_report().report(kPipelineNone);
            return;
        }
        try {
            r.set_failure_state();
            r.drain_input();
        } catch (...) {
            log<Log1::Error>("dp_thread: input could not be drained\n");
        }
    };
    try {
        select_and_run(dp_type, device_type, total_bits, r);
    } catch (const std::exception& e) {
        failed(e.what());
    } catch (const dp::InitError& e) {
        failed(e.what());
    } catch (...) {
        failed("unknown exception");
    }
    // A path that ran no pipeline still releases the constructing thread.
    r.start_report().report(kPipelineNone);
}

void drain(const std::function<IBytesProducer*()>& input) {
    auto scratch = std::make_unique<unsigned char[]>(0x10000);
    for (;;) {
        IBytesProducer* in = input();
        if (!in) return;
        const std::int64_t n = in->read(scratch.get(), 0x10000, 2147483647u);
        if (n == -10) return;
        if (n < 0 && n != -17) sleep_ms(1);
        // A read stops at a mark: taken, so that the next read goes on past it.
        StreamMark m;
        while (in->take_mark(m)) {
        }
    }
}

}  // namespace dp0
