// An end sign with no exposure begun, seen from a user's program: in a stream that shows its
// begins it ends nothing, and before any begin it is an exposure of its own start and end of
// measure and its own buffer; no buffer is written or handed over again after its exposure
// ended, and hits between an exposure's end and the next begin belong to no exposure. Both
// pipelines, every device type of several sub-devices.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "common/EndingMutex.h"
#include "support/capi_device.h"
#include "support/capture.h"
#include "support/sim_device.h"
#include "support/wait.h"
#include "ztTDC.h"
#ifdef ZT_HAVE_FP_STANDIN
#include "fp_control.h"
#endif

namespace {

using capitest::Handle;
using capitest::SimSetup;
using capitest::write_sim;
using testcap::TempDir;

constexpr std::uint32_t kSub = 0xFFFFFFF2u, kBegin = 0xFFFFFFFCu, kEnd = 0xFFFFFFF0u, kStat = 0xFFFFFFFBu;
constexpr int kTimeOut = -17;

// What the user's callbacks saw, in order: 'S' start of measure, 'E' end of measure, 'e' an
// event (its time in `times`), 'C' the completion.
class Journal {
public:
    int open(int dd) {
        zt_pipe_callbacks cbs{};
        cbs.priv = this;
        cbs.start_of_measure = [](void* p) { static_cast<Journal*>(p)->add('S'); };
        cbs.end_of_measure = [](void* p) { static_cast<Journal*>(p)->add('E'); };
        cbs.tdc_event = [](void* p, const zt_tdc_event_t* e, std::uint64_t n) {
            for (std::uint64_t i = 0; i < n; ++i) static_cast<Journal*>(p)->add('e', e[i].time);
        };
        cbs.dld_event = [](void* p, const zt_dld_event_t*, std::uint64_t n) {
            for (std::uint64_t i = 0; i < n; ++i) static_cast<Journal*>(p)->add('e');
        };
        zt_pipe_callback_params_t params{&cbs};
        const int pd = zt_pipe_open2(dd, USER_CALLBACKS, &params);
        if (pd < 0) return pd;
        return zt_tdc_set_complete_callback2(dd, this, [](void* p, int) { static_cast<Journal*>(p)->add('C'); });
    }
    bool wait_completed() {
        std::unique_lock<std::mutex> l(m_);
        return cv_.wait_for(l, testwait::kHang,
                            [&] { return kinds_.find('C') != std::string::npos; });
    }
    std::string kinds() {
        std::lock_guard<std::mutex> l(m_);
        return kinds_;
    }
    std::vector<std::uint64_t> times() {
        std::lock_guard<std::mutex> l(m_);
        return times_;
    }

private:
    void add(char k, std::uint64_t t = 0) {
        {
            std::lock_guard<std::mutex> l(m_);
            kinds_ += k;
            if (k == 'e') times_.push_back(t);
        }
        cv_.notify_all();
    }
    mt2::EndingMutex m_;
    std::condition_variable cv_;
    std::string kinds_;
    std::vector<std::uint64_t> times_;
};

// A caller's allocator for a histogram of 256 bins of 32 bits: every call is a fresh buffer.
struct Allocator {
    static int cb(void* priv, void** buf) {
        auto* a = static_cast<Allocator*>(priv);
        std::lock_guard<std::mutex> l(a->m);
        a->buffers.push_back(std::make_unique<std::uint32_t[]>(256));
        *buf = a->buffers.back().get();
        return 0;
    }
    std::size_t count() {
        std::lock_guard<std::mutex> l(m);
        return buffers.size();
    }
    mt2::EndingMutex m;
    std::vector<std::unique_ptr<std::uint32_t[]>> buffers;
};

int histogram(int dd, Allocator* a) {
    zt_pipe_tdc_histo_params_t p{};
    p.bitsize = BS32;
    p.channel = 0xFFFFFFFFu;
    p.size = 256;
    p.allocator_priv = a;
    p.allocator_cb = a ? &Allocator::cb : nullptr;
    return zt_pipe_open2(dd, TDC_HISTO, &p);
}

// Every buffer the pipe hands over until none comes for a while. A buffer of its own pool
// stays valid until the next read only: its bins are copied at once.
struct Handed {
    std::vector<const void*> buffers;
    std::vector<std::vector<std::uint32_t>> bins;  // the bins that count, as (bin, count) pairs
};
Handed read_all(int dd, int pd) {
    Handed h;
    for (;;) {
        void* buf = nullptr;
        const int rc = zt_pipe_read2(dd, pd, &buf, 300);
        if (rc == kTimeOut) return h;
        if (rc < 0) {
            ADD_FAILURE() << "read " << rc;
            return h;
        }
        h.buffers.push_back(buf);
        std::vector<std::uint32_t> counted;
        const auto* b = static_cast<const std::uint32_t*>(buf);
        for (std::uint32_t k = 0; k < 256; ++k)
            for (std::uint32_t n = 0; n < b[k]; ++n) counted.push_back(k);
        h.bins.push_back(counted);
    }
}

class CapiStrayEndsThreads : public ::testing::Test {
protected:
    TempDir work;
    testcap::ScopedCwd cwd{work.path()};
};

using Words = std::vector<std::uint32_t>;

// Two exposures of sub-devices 0 and 1 with an end of sub-device 0 alone between them.
Words stray_end_between(std::uint32_t first, std::uint32_t second) {
    return {kSub, 0,    kBegin, kSub, 1,      kBegin, kSub,   0,      first,  kEnd, kSub, 1,    kEnd, kSub,   0,
            kEnd, kSub, 0,      kBegin, kSub, 1,      kBegin, kSub,   0,      second, second, second, kEnd, kSub, 1, kEnd};
}

struct Measured {
    std::string kinds;
    std::vector<std::uint64_t> times;
    Handed handed;
    std::size_t allocations = 0;
};

Measured measure(const SimSetup& s, const Words& words, bool own_allocator) {
    Measured r;
    TempDir dir;
    Handle h(zt_tdc_init_inifile(write_sim(dir, s, words).c_str()));
    EXPECT_GE(h.dd, 0);
    if (h.dd < 0) return r;
    Allocator alloc;
    Journal journal;
    const int pd = histogram(h.dd, own_allocator ? &alloc : nullptr);
    EXPECT_GE(pd, 0);
    EXPECT_EQ(journal.open(h.dd), 0);
    EXPECT_EQ(zt_tdc_start_measure2(h.dd, 60000), 0);
    EXPECT_TRUE(journal.wait_completed());
    r.handed = read_all(h.dd, pd);
    r.kinds = journal.kinds();
    r.times = journal.times();
    r.allocations = alloc.count();
    EXPECT_EQ(h.release(), 0);
    return r;
}

SimSetup two_subdevices(const char* det_type, int dp_type, int exposures) {
    SimSetup s;
    s.det_type = det_type;
    s.dp_type = dp_type;
    s.iterations = exposures;
    s.tdc = "NewSigns=YES\nSubdeviceMask=3\n";
    return s;
}

// The buffers handed over are distinct and each one the allocator gave.
void expect_each_buffer_once(const Measured& r, bool own_allocator) {
    const std::set<const void*> distinct(r.handed.buffers.begin(), r.handed.buffers.end());
    EXPECT_EQ(distinct.size(), r.handed.buffers.size()) << "a buffer handed over twice";
    if (own_allocator) {
        EXPECT_EQ(r.allocations, r.handed.buffers.size());
    }
}

// A TDC of two sub-devices, both pipelines, the pool's buffers and a caller's: the stray end
// of sub-device 0 ends nothing, and the second exposure holds the three hits of its own
// begins; each exposure is one start and one end of measure and one buffer handed over once.
TEST_F(CapiStrayEndsThreads, AnEndWithNoExposureBegunEndsNothing) {
    for (const int dp_type : {0, 1}) {
        for (const bool own_allocator : {false, true}) {
            SCOPED_TRACE("dpType " + std::to_string(dp_type) + (own_allocator ? ", caller's allocator" : ""));
            const Measured r = measure(two_subdevices("TDC", dp_type, 2), stray_end_between(0x64, 0x65), own_allocator);
            EXPECT_EQ(r.kinds, "SeESeeeEC");
            EXPECT_EQ(r.times, (std::vector<std::uint64_t>{100, 101, 101, 101}));
            ASSERT_EQ(r.handed.bins.size(), 2u);
            EXPECT_EQ(r.handed.bins[0], (std::vector<std::uint32_t>{100}));
            EXPECT_EQ(r.handed.bins[1], (std::vector<std::uint32_t>{101, 101, 101}));
            expect_each_buffer_once(r, own_allocator);
        }
    }
}

// A stray end before the stream has shown any begin: an exposure is under way, and the end
// of sub-device 0 opens it, so the one exposure asked holds the hits that follow; one
// allocation, one buffer handed over once.
TEST_F(CapiStrayEndsThreads, AStrayEndBeforeTheFirstBeginTakesOneBuffer) {
    const Words words{kSub, 0, kEnd, kSub, 0, kBegin, kSub, 1, kBegin, kSub, 0, 0x65, 0x66, 0x67, kEnd, kSub, 1, kEnd};
    for (const int dp_type : {0, 1}) {
        for (const bool own_allocator : {false, true}) {
            SCOPED_TRACE("dpType " + std::to_string(dp_type) + (own_allocator ? ", caller's allocator" : ""));
            const Measured r = measure(two_subdevices("TDC", dp_type, 1), words, own_allocator);
            EXPECT_EQ(r.kinds, "SeeeEC");
            ASSERT_EQ(r.handed.bins.size(), 1u);
            EXPECT_EQ(r.handed.bins[0], (std::vector<std::uint32_t>{101, 102, 103}));
            expect_each_buffer_once(r, own_allocator);
        }
    }
}

// One sub-device: a full statistics block followed by a hit ends its exposure there; the hit
// belongs to no exposure, the end sign after it ends nothing, and the next begin opens the
// second exposure in a buffer of its own.
TEST_F(CapiStrayEndsThreads, AHitAfterASuppliedEndGoesNowhere) {
    Words words{kBegin, 0x64, kStat};
    words.insert(words.end(), 64, 0u);
    words.insert(words.end(), {0x65, kEnd, kBegin, 0x66, kEnd});
    for (const int dp_type : {0, 1}) {
        for (const bool own_allocator : {false, true}) {
            SCOPED_TRACE("dpType " + std::to_string(dp_type) + (own_allocator ? ", caller's allocator" : ""));
            SimSetup s;
            s.dp_type = dp_type;
            s.iterations = 2;
            s.tdc = "NewSigns=YES\n";
            const Measured r = measure(s, words, own_allocator);
            EXPECT_EQ(r.kinds, "SeESeEC");
            ASSERT_EQ(r.handed.bins.size(), 2u);
            EXPECT_EQ(r.handed.bins[0], (std::vector<std::uint32_t>{100}));
            EXPECT_EQ(r.handed.bins[1], (std::vector<std::uint32_t>{102}));
            expect_each_buffer_once(r, own_allocator);
        }
    }
}

// Every device type of several sub-devices, both pipelines where the type has the
// configurable one: the same stream gives two exposures in pairs of start and end of
// measure, each buffer handed over once.
TEST_F(CapiStrayEndsThreads, EveryTypeOfSeveralSubdevicesIgnoresTheStrayEnd) {
    struct Row {
        const char* det_type;
        bool configurable;
        std::uint32_t first, second;  // data words that decode to one event each
    };
    const Row rows[] = {
        {"TDC", true, 0x10000100u, 0x10000101u},   {"1DDLD", true, 0x00100010u, 0x00100110u},
        {"2DDLD", true, 0x00100010u, 0x00100110u}, {"4QDLD", false, 0x00100010u, 0x00100110u},
        {"FLIM", true, 0x10000100u, 0x10000101u},
    };
    for (const Row& t : rows) {
        for (const int dp_type : {0, 1}) {
            if (dp_type == 1 && !t.configurable) continue;
            SCOPED_TRACE(std::string(t.det_type) + " dpType " + std::to_string(dp_type));
            const Measured r = measure(two_subdevices(t.det_type, dp_type, 2), stray_end_between(t.first, t.second), false);
            EXPECT_EQ(r.kinds, "SeESeeeEC");
            EXPECT_EQ(r.handed.buffers.size(), 2u);
            expect_each_buffer_once(r, false);
        }
    }
}

#ifdef ZT_HAVE_FP_STANDIN

// The same stream from a board (whose words the configurable pipeline reads whole, without the
// simulated device's 16-bit re-assembly), both pipelines.
TEST_F(CapiStrayEndsThreads, ABoardsStrayEndEndsNothing) {
    constexpr const char* kSerial = "VB-STRAY";
    for (const int dp_type : {0, 1}) {
        SCOPED_TRACE("dpType " + std::to_string(dp_type));
        TempDir dir;
        fpsim_reset();
        fpsim_add_board(kSerial, 0);
        fpsim_set_read_wait_ms(2);
        dir.write("board.ini", std::string("[device]\ndev_count=1\ndet_type=TDC\ndev_class=6\nsn=") + kSerial +
                                   "\n[control]\nReaderPipeSize=1048576\niterations=2\ndpType=" +
                                   std::to_string(dp_type) + "\n[TDC]\nGpxCount=0\nNewSigns=YES\nSubdeviceMask=3\n");
        {
            Handle h(zt_tdc_init_inifile(dir.file("board.ini").c_str()));
            ASSERT_GE(h.dd, 0);
            Allocator alloc;
            Journal journal;
            const int pd = histogram(h.dd, &alloc);
            ASSERT_GE(pd, 0);
            ASSERT_EQ(journal.open(h.dd), 0);
            ASSERT_EQ(zt_tdc_start_measure2(h.dd, 3600000), 0);
            const Words words = stray_end_between(0x64, 0x65);
            std::vector<unsigned char> bytes(4 * words.size());
            for (std::size_t k = 0; k < words.size(); ++k)
                for (unsigned j = 0; j < 4; ++j) bytes[4 * k + j] = static_cast<unsigned char>(words[k] >> (8 * j));
            fpsim_push_fifo(kSerial, bytes.data(), bytes.size());
            ASSERT_TRUE(journal.wait_completed());
            Measured r;
            r.handed = read_all(h.dd, pd);
            r.kinds = journal.kinds();
            r.allocations = alloc.count();
            EXPECT_EQ(r.kinds, "SeESeeeEC");
            ASSERT_EQ(r.handed.bins.size(), 2u);
            EXPECT_EQ(r.handed.bins[0], (std::vector<std::uint32_t>{100}));
            EXPECT_EQ(r.handed.bins[1], (std::vector<std::uint32_t>{101, 101, 101}));
            expect_each_buffer_once(r, true);
            EXPECT_EQ(h.release(), 0);
        }
        fpsim_reset();
    }
}

#endif  // ZT_HAVE_FP_STANDIN

}  // namespace
