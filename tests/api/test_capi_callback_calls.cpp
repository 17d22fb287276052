// Exports called from inside the callbacks the decoding thread runs (pipe callbacks and the
// event stream's fill callbacks), as acquisition programs do: each call finishes, either working
// or refused with the code its export documents, and the device measures and releases after it.
// A close beside a callback that reads must never lock the two threads against each other.
//
// Every scenario runs in a child process that an alarm ends: a call that hangs fails the test
// instead of stopping the test program, and the child names the call it was in.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/EndingMutex.h"
#include "support/capi_device.h"
#include "support/capi_raw.h"
#include "support/capture.h"
#include "support/sim_device.h"
#include "support/stream_gen.h"
#include "ztTDC.h"

namespace {

using namespace std::chrono_literals;
using capitest::Completions;
using testcap::TempDir;

constexpr int kNotOpen = -10, kBusy = -11, kTimeOut = -17, kNoRead = -9000;
// In a row's answers: any count (0 or more) is the call working.
constexpr int kAnyCount = 1 << 30;

std::uint32_t hit(std::uint32_t channel, std::uint32_t time) { return channel << 28 | time; }

// One exposure of `hits` hits with its begin and end signs.
std::string exposure_file(unsigned hits) {
    streamgen::StreamBuilder s;
    s.begin();
    for (unsigned k = 0; k < hits; ++k) s.data(hit(k % 4, (k * 37u) % 300u));
    s.end();
    return s.hex_text();
}

// Runs `scenario` in a fresh child process that an alarm ends after `seconds`; the child exits
// with 0 when the scenario answers no complaint, else prints it.
void run_in_child(unsigned seconds, const std::function<std::string()>& scenario) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            alarm(seconds);
            const std::string complaint = scenario();
            std::fputs(complaint.c_str(), stderr);
            std::fflush(stderr);
            _exit(complaint.empty() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// Runs f on a thread of its own; false when it has not returned after `limit` (the thread is
// then left behind: the child ends without waiting for it).
bool returns_within(std::chrono::seconds limit, std::function<void()> f) {
    struct Shared {
        mt2::EndingMutex m;
        std::condition_variable cv;
        bool done = false;
    };
    auto s = std::make_shared<Shared>();
    std::thread([s, f = std::move(f)] {
        f();
        {
            std::lock_guard<std::mutex> l(s->m);
            s->done = true;
        }
        s->cv.notify_all();
    }).detach();
    std::unique_lock<std::mutex> l(s->m);
    return s->cv.wait_for(l, limit, [&] { return s->done; });
}

// The handles a row's call may use.
struct Ids {
    int dd = -1;
    int own = -1;    // a USER_CALLBACKS pipe (the one whose callback runs the row, in that variant)
    int other = -1;  // a histogram pipe
    Completions* done = nullptr;  // the completions the row's measurement reports to
};

// One call from inside a callback, and the answers it may give there: from a pipe callback's
// end_of_measure (no event stream open) and from a fill callback of an open event stream.
struct CallbackCall {
    const char* name;
    std::function<int(const Ids&)> call;
    std::set<int> in_pipe_callback;
    std::set<int> in_fill_callback;
};

std::vector<CallbackCall> callback_calls() {
    static void* buf = nullptr;
    static unsigned char bytes[64];
    static char text[32];
    static zt_tdc_format format;
    static double binsize;
    static int status;
    static unsigned modulo;
    static zt_DeviceProperties2 props;
    static zt_pipe_used_mem_callbacks_params_t used_mem{};
    return {
        // Opening or closing anything the decoding thread walks: refused, nothing changed.
        {"zt_pipe_open2", [](const Ids& i) { return capitest::histogram_pipe(i.dd, 16); }, {kBusy}, {kBusy}},
        {"zt_pipe_open2 used memory",
         [](const Ids& i) { return zt_pipe_open2(i.dd, USED_MEM_CALLBACKS, &used_mem); }, {kBusy}, {kBusy}},
        // Before the kind is looked at.
        {"zt_pipe_open2 kind outside the enumeration",
         [](const Ids& i) { return capitest::pipe_open_with_int_kind(i.dd, 99, nullptr); }, {kBusy}, {kBusy}},
        {"zt_pipe_close2 another pipe", [](const Ids& i) { return zt_pipe_close2(i.dd, i.other); }, {kBusy}, {kBusy}},
        {"zt_pipe_close2 its own pipe", [](const Ids& i) { return zt_pipe_close2(i.dd, i.own); }, {kBusy}, {kBusy}},
        // The event stream too, whether one is open (fill callback) or not (pipe callback).
        {"zt_tdc_pipe_open2", [](const Ids& i) { return zt_tdc_pipe_open2(i.dd, 4096, nullptr, nullptr); }, {kBusy},
         {kBusy}},
        {"zt_tdc_pipe_close2", [](const Ids& i) { return zt_tdc_pipe_close2(i.dd); }, {kBusy}, {kBusy}},
        {"zt_tdc_open_pipe", [](const Ids&) { return zt_tdc_open_pipe(4096); }, {kBusy}, {kBusy}},
        {"zt_tdc_close_pipe", [](const Ids&) { return zt_tdc_close_pipe(); }, {kBusy}, {kBusy}},
        {"zt_tdc_alloc_buffer", [](const Ids&) { return zt_tdc_alloc_buffer(16, &buf); }, {kBusy}, {kBusy}},
        // Before the arguments are looked at.
        {"zt_tdc_alloc_buffer without a pointer", [](const Ids&) { return zt_tdc_alloc_buffer(16, nullptr); }, {kBusy},
         {kBusy}},
        {"zt_tdc_alloc_buffer of a negative count", [](const Ids&) { return zt_tdc_alloc_buffer(-1, &buf); }, {kBusy},
         {kBusy}},
        {"zt_tdc_alloc_buffer_v", [](const Ids&) { return zt_tdc_alloc_buffer_v(4000, &buf); }, {kBusy}, {kBusy}},
        {"zt_tdc_alloc_buffer_v of a negative size", [](const Ids&) { return zt_tdc_alloc_buffer_v(-4, &buf); },
         {kBusy}, {kBusy}},
        {"zt_tdc_dealloc_buffer", [](const Ids&) { return zt_tdc_dealloc_buffer(); }, {kBusy}, {kBusy}},
        {"zt_tdc_open_histo_pipe", [](const Ids&) { return zt_tdc_open_histo_pipe(0, 16, 0, 0); }, {kBusy}, {kBusy}},
        {"zt_tdc_close_histo_pipe", [](const Ids&) { return zt_tdc_close_histo_pipe(); }, {kNotOpen}, {kNotOpen}},
        {"zt_tdc_deinit2", [](const Ids& i) { return zt_tdc_deinit2(i.dd); }, {kBusy}, {kBusy}},
        // Reads work (a read waits at most its time-out; the decoding thread fills nothing meanwhile).
        {"zt_pipe_read2", [](const Ids& i) { return zt_pipe_read2(i.dd, i.other, &buf, 0); }, {kAnyCount, kTimeOut},
         {kAnyCount, kTimeOut}},
        {"zt_pipe_read2 waiting", [](const Ids& i) { return zt_pipe_read2(i.dd, i.other, &buf, 50); },
         {kAnyCount, kTimeOut}, {kAnyCount, kTimeOut}},
        {"zt_pipe_read2 its own pipe", [](const Ids& i) { return zt_pipe_read2(i.dd, i.own, &buf, 0); }, {kNoRead},
         {kNoRead}},
        {"zt_pipe_read2 no pipe", [](const Ids& i) { return zt_pipe_read2(i.dd, 999, &buf, 0); }, {kNotOpen},
         {kNotOpen}},
        {"zt_tdc_pipe_read2",
         [](const Ids& i) { return static_cast<int>(zt_tdc_pipe_read2(i.dd, bytes, sizeof bytes, 50)); }, {kNotOpen},
         {kAnyCount}},
        {"zt_tdc_get_next_data", [](const Ids&) { return zt_tdc_get_next_data(bytes); }, {kNotOpen}, {kAnyCount}},
        // Measurement control: the measurement still runs while its data is decoded.
        {"zt_tdc_start_measure2", [](const Ids& i) { return zt_tdc_start_measure2(i.dd, 10); }, {kBusy}, {kBusy}},
        {"zt_tdc_interrupt2", [](const Ids& i) { return zt_tdc_interrupt2(i.dd); }, {0}, {0}},
        {"zt_tdc_get_status2", [](const Ids& i) { return zt_tdc_get_status2(i.dd, &status); }, {0}, {0}},
        {"zt_tdc_set_complete_callback2",
         [](const Ids& i) { return zt_tdc_set_complete_callback2(i.dd, i.done, &Completions::cb); }, {0}, {0}},
        // Settings read back.
        {"zt_tdc_get_format2", [](const Ids& i) { return zt_tdc_get_format2(i.dd, &format); }, {0}, {0}},
        {"zt_tdc_get_binsize2", [](const Ids& i) { return zt_tdc_get_binsize2(i.dd, &binsize); }, {0}, {0}},
        {"zt_tdc_get_modulo2", [](const Ids& i) { return zt_tdc_get_modulo2(i.dd, &modulo); }, {0}, {0}},
        {"zt_tdc_config_get_key",
         [](const Ids& i) { return zt_tdc_config_get_key(i.dd, "device:dev_count", text, sizeof text, nullptr); },
         {0}, {0}},
        {"zt_tdc_get_device_properties2",
         [](const Ids& i) { return zt_tdc_get_device_properties2(i.dd, 2, &props); }, {0}, {0}},
    };
}

// Runs its call once, from whichever callback comes first, and keeps the answer.
struct Inside {
    void run() {
        if (tried.exchange(true)) return;
        const int rc = call();
        {
            std::lock_guard<std::mutex> l(m);
            answer = rc;
            answered = true;
        }
        cv.notify_all();
    }
    bool wait() {
        std::unique_lock<std::mutex> l(m);
        return cv.wait_for(l, testwait::kHang, [&] { return answered; });
    }
    std::function<int()> call;
    std::atomic<bool> tried{false};
    mt2::EndingMutex m;
    std::condition_variable cv;
    bool answered = false;
    int answer = 0;
};

bool allowed(const std::set<int>& answers, int rc) {
    return answers.count(rc) != 0 || (rc >= 0 && answers.count(kAnyCount) != 0);
}

enum class From { PipeCallback, FillCallback };

// One row on a fresh default device: the call from inside the callback, then a measurement's
// completion, the pipes and the stream still there, and a release. Empty, or what went wrong.
std::string try_inside(const std::string& ini, const CallbackCall& row, From from) {
    const std::string where = std::string(row.name) + (from == From::PipeCallback ? " (pipe" : " (fill") +
                              " callback): ";
    Ids ids;
    ids.dd = zt_tdc_init(ini.c_str());
    if (ids.dd < 0) return where + "no device, " + std::to_string(ids.dd) + "\n";
    Inside inside;
    inside.call = [&] { return row.call(ids); };
    zt_pipe_callbacks callbacks{};
    callbacks.priv = &inside;
    if (from == From::PipeCallback) callbacks.end_of_measure = [](void* p) { static_cast<Inside*>(p)->run(); };
    const zt_pipe_callback_params_t params{&callbacks};
    ids.own = zt_pipe_open2(ids.dd, USER_CALLBACKS, &params);
    ids.other = capitest::histogram_pipe(ids.dd, 16);
    // A stream smaller than one exposure's words: it fills, and its callbacks run.
    const zt_PipeCbf fill{[](void* p) { static_cast<Inside*>(p)->run(); }, &inside};
    if (from == From::FillCallback && zt_tdc_pipe_open2(ids.dd, 4096, &fill, &fill) != 0) return where + "no stream\n";
    Completions done;
    ids.done = &done;
    if (ids.own < 0 || ids.other < 0 || zt_tdc_set_complete_callback2(ids.dd, &done, &Completions::cb) != 0 ||
        zt_tdc_start_measure2(ids.dd, 10) != 0)
        return where + "no measurement\n";

    if (!inside.wait()) return where + "hangs\n";
    std::string complaint;
    if (!allowed(from == From::PipeCallback ? row.in_pipe_callback : row.in_fill_callback, inside.answer))
        complaint += where + "answers " + std::to_string(inside.answer) + "\n";
    if (!done.wait_for(1)) return complaint + where + "the measurement never completes\n";
    // Nothing refused was changed: the pipes are still open, the stream still reads.
    if (zt_pipe_close2(ids.dd, ids.other) != 0) complaint += where + "the histogram pipe is gone\n";
    if (zt_pipe_close2(ids.dd, ids.own) != 0) complaint += where + "the callback pipe is gone\n";
    unsigned char word[4];
    if (from == From::FillCallback && zt_tdc_pipe_read2(ids.dd, word, sizeof word, testwait::kHangMs) <= 0)
        complaint += where + "the stream is gone\n";
    if (!returns_within(testwait::kHang, [&] { zt_tdc_deinit2(ids.dd); })) return complaint + where + "the release hangs\n";
    return complaint;
}

TEST(CapiCallbackCallsThreads, EveryCallFromInsideACallbackFinishesWorkingOrRefused) {
    run_in_child(240, [] {
        TempDir dir;
        dir.write("sim.txt", exposure_file(2000));
        const std::string ini = capitest::simulated_tdc_ini(dir, dir.file("sim.txt"));
        std::string complaints;
        for (const CallbackCall& row : callback_calls()) {
            for (From from : {From::PipeCallback, From::FillCallback}) {
                std::fprintf(stderr, "%s\n", row.name);  // names the call a hang stopped in
                const std::string c = try_inside(ini, row, from);
                complaints += c;
                if (c.find("hang") != std::string::npos || c.find("never") != std::string::npos) return complaints;
            }
        }
        return complaints;
    });
}

// The legacy event buffer is refused inside a callback before its arguments and the default
// device's format are looked at: here the default device is a 3D delay line, whose format is
// empty, and the callback is another device's. On the application thread the same calls
// answer what their comments list.
TEST(CapiCallbackCallsThreads, TheLegacyBufferIsRefusedInsideACallbackWhateverTheFormat) {
    run_in_child(120, [] {
        TempDir legacy_dir, other_dir;
        capitest::SimSetup delay_line;
        delay_line.det_type = "3DDLD";
        const int legacy = zt_tdc_init(capitest::write_sim(legacy_dir, delay_line, {0xFFFFFFFCu, 0xFFFFFFF0u}).c_str());
        if (legacy < 0) return "no default device: " + std::to_string(legacy) + "\n";
        zt_tdc_format format{};
        // A device without a format answers -10 for it.
        if (zt_tdc_get_format(&format) != kNotOpen) return std::string("a default device with a format\n");
        other_dir.write("sim.txt", exposure_file(20));
        const int dd = zt_tdc_init_inifile(capitest::simulated_tdc_ini(other_dir, other_dir.file("sim.txt")).c_str());
        if (dd < 0) return "no device: " + std::to_string(dd) + "\n";

        struct Row {
            const char* name;
            std::function<int()> call;
            int on_application_thread;
        };
        static void* buf = nullptr;
        const std::vector<Row> rows = {
            {"zt_tdc_alloc_buffer(16, &b)", [] { return zt_tdc_alloc_buffer(16, &buf); }, -50},
            {"zt_tdc_alloc_buffer(16, NULL)", [] { return zt_tdc_alloc_buffer(16, nullptr); }, -50},
            {"zt_tdc_alloc_buffer(0, &b)", [] { return zt_tdc_alloc_buffer(0, &buf); }, -50},
            {"zt_tdc_alloc_buffer(-1, &b)", [] { return zt_tdc_alloc_buffer(-1, &buf); }, -51},
            {"zt_tdc_alloc_buffer_v(4000, &b)", [] { return zt_tdc_alloc_buffer_v(4000, &buf); }, -9000},
            {"zt_tdc_alloc_buffer_v(-4, &b)", [] { return zt_tdc_alloc_buffer_v(-4, &buf); }, -51},
            {"zt_tdc_alloc_buffer_v(4000, NULL)", [] { return zt_tdc_alloc_buffer_v(4000, nullptr); }, -51},
            {"zt_tdc_dealloc_buffer()", [] { return zt_tdc_dealloc_buffer(); }, 0},
        };
        struct Answers {
            const std::vector<Row>* rows;
            std::vector<int> got;
            std::mutex m;
            std::condition_variable cv;
            bool answered = false;
        } answers{&rows, {}, {}, {}, false};
        zt_pipe_callbacks callbacks{};
        callbacks.priv = &answers;
        callbacks.end_of_measure = [](void* p) {
            auto* a = static_cast<Answers*>(p);
            std::vector<int> got;
            for (const Row& r : *a->rows) got.push_back(r.call());
            {
                std::lock_guard<std::mutex> l(a->m);
                if (a->answered) return;
                a->got = got;
                a->answered = true;
            }
            a->cv.notify_all();
        };
        const zt_pipe_callback_params_t params{&callbacks};
        Completions done;
        if (zt_pipe_open2(dd, USER_CALLBACKS, &params) < 0 ||
            zt_tdc_set_complete_callback2(dd, &done, &Completions::cb) != 0 || zt_tdc_start_measure2(dd, 10) != 0)
            return std::string("no measurement\n");
        std::string complaints;
        {
            std::unique_lock<std::mutex> l(answers.m);
            if (!answers.cv.wait_for(l, testwait::kHang, [&] { return answers.answered; }))
                return std::string("the callback never ran\n");
        }
        if (!done.wait_for(1)) complaints += "the measurement never completes\n";
        for (std::size_t k = 0; k < rows.size(); ++k) {
            if (answers.got[k] != kBusy)
                complaints +=
                    std::string(rows[k].name) + " in a callback answers " + std::to_string(answers.got[k]) + "\n";
            const int rc = rows[k].call();
            if (rc != rows[k].on_application_thread)
                complaints += std::string(rows[k].name) + " answers " + std::to_string(rc) + "\n";
        }
        if (zt_tdc_deinit2(dd) != 0 || zt_tdc_deinit() != 0) complaints += "a release failed\n";
        return complaints;
    });
}

// A callback that reads a pipe while another thread closes a third: broadcasts hold the
// pipe-list lock when the read looks its pipe up, and a close holds the registry while it waits
// for the pipe-list lock. Both must finish, in any interleaving.
TEST(CapiCallbackCallsThreads, AReadInACallbackAndACloseOnAnotherThreadBothFinish) {
    run_in_child(240, [] {
        TempDir dir;
        dir.write("sim.txt", exposure_file(20000));
        const std::string ini = capitest::simulated_tdc_ini(dir, dir.file("sim.txt"));
        const int dd = zt_tdc_init_inifile(ini.c_str());
        if (dd < 0) return std::string("no device\n");
        struct Reader {
            int dd = -1;
            int histogram = -1;
            std::atomic<unsigned> reads{0};
        } reader;
        reader.dd = dd;
        reader.histogram = capitest::histogram_pipe(dd, 16);
        zt_pipe_callbacks callbacks{};
        callbacks.priv = &reader;
        callbacks.tdc_event = [](void* p, const zt_tdc_event_t*, uint64_t) {
            auto* r = static_cast<Reader*>(p);
            void* buf = nullptr;
            zt_pipe_read2(r->dd, r->histogram, &buf, 0);
            r->reads.fetch_add(1);
        };
        callbacks.end_of_measure = callbacks.start_of_measure = [](void* p) {
            auto* r = static_cast<Reader*>(p);
            void* buf = nullptr;
            zt_pipe_read2(r->dd, r->histogram, &buf, 0);
        };
        const zt_pipe_callback_params_t params{&callbacks};
        Completions done;
        if (reader.histogram < 0 || zt_pipe_open2(dd, USER_CALLBACKS, &params) < 0 ||
            zt_tdc_set_complete_callback2(dd, &done, &Completions::cb) != 0)
            return std::string("no pipes\n");
        for (std::size_t m = 1; m <= 40; ++m) {
            const int third = capitest::histogram_pipe(dd, 16);
            if (third < 0 || zt_tdc_start_measure2(dd, 10) != 0) return "measurement " + std::to_string(m) + " failed\n";
            // Close while the callbacks read: after the first batch of this measurement.
            const unsigned before = reader.reads.load();
            while (reader.reads.load() == before && done.get().size() < m) std::this_thread::yield();
            int closed = 1;
            if (!returns_within(testwait::kHang, [&] { closed = zt_pipe_close2(dd, third); }))
                return "the close hangs in measurement " + std::to_string(m) + "\n";
            if (closed != 0) return "the close answers " + std::to_string(closed) + "\n";
            if (!done.wait_for(m)) return "measurement " + std::to_string(m) + " never completes\n";
            void* buf = nullptr;
            while (zt_pipe_read2(dd, reader.histogram, &buf, 0) >= 0) {
            }
        }
        if (!returns_within(testwait::kHang, [&] { zt_tdc_deinit2(dd); })) return std::string("the release hangs\n");
        return std::string();
    });
}

}  // namespace
