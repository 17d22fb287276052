// The shared device state block: creation and roll-back, and the end-of-measurement
// rendezvous of up to four device cores.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "device/DLDCommonData.h"
#include "api/Exception.h"
#include "support/wait.h"

namespace {

// Counts creations and destructions; fails the creation numbered `fail_at` (1-based).
class CountingPrimitives final : public iSyncPrimitives {
public:
    // The default 0 matches no creation, because make() has already raised `created` to 1 at its
    // first comparison.
    int fail_at = 0;
    int created = 0;
    // Holds kinds in order of destruction, so two mutexes cannot be told apart here; their place
    // in the list is the evidence.
    std::vector<std::string> destroyed;
    // A refused creation returns EAGAIN without touching the object, so the block must not destroy
    // that primitive when it rolls back.
    int mutex_init(pthread_mutex_t* m) override { return make() ? pthread_mutex_init(m, nullptr) : EAGAIN; }
    int mutex_destroy(pthread_mutex_t* m) override {
        destroyed.push_back("mutex");
        return pthread_mutex_destroy(m);
    }
    int cond_init(pthread_cond_t* c) override { return make() ? pthread_cond_init(c, nullptr) : EAGAIN; }
    int cond_destroy(pthread_cond_t* c) override {
        destroyed.push_back("cond");
        return pthread_cond_destroy(c);
    }
    int spin_init(pthread_spinlock_t* s) override { return make() ? pthread_spin_init(s, 0) : EAGAIN; }
    int spin_destroy(pthread_spinlock_t* s) override {
        destroyed.push_back("spin");
        return pthread_spin_destroy(s);
    }

private:
    bool make() { return ++created != fail_at; }
};

TEST(DecodeCommonData, StartsWithAllDoneFlagsAndEmptyState) {
    DLDCommonData c;
    for (auto& d : c.eom_done) EXPECT_TRUE(d.load());
    EXPECT_EQ(c.buffer_count.load(), 0);
    for (unsigned w : c.statistics.counters) ASSERT_EQ(w, 0u);
}

TEST(DecodeCommonData, CreationFailureRollsBackWhatWasCreated) {
    // Creation order: eom_mutex, eom_cond, eom_step_mutex, buffer_spin, master_rst_mutex.
    const std::vector<std::vector<std::string>> rolled_back = {
        {}, {"mutex"}, {"cond", "mutex"}, {"mutex", "cond", "mutex"}, {"spin", "mutex", "cond", "mutex"}};
    // For n = 3 the step mutex fails after eom_mutex and eom_cond exist, so the expected entry is
    // {"cond", "mutex"}: the reverse of creation, without the failed primitive.
    for (int n = 1; n <= 5; ++n) {
        CountingPrimitives p;
        p.fail_at = n;
        try {
            DLDCommonData c(p);
            ADD_FAILURE() << "creation did not fail at primitive " << n;
        } catch (const Exception& e) {
            EXPECT_EQ(e.code(), -1000);
            EXPECT_STREQ(e.what(), "src/DLDCommonData[59]: Dld Common data creation failed");
        }
        // The constructor threw, so no destructor of the block ran; whatever `p` recorded comes
        // from the roll-back alone.
        EXPECT_EQ(p.destroyed, rolled_back[n - 1]) << "failure at primitive " << n;
    }
    CountingPrimitives p;
    { DLDCommonData c(p); }
    // Ordinary destruction follows an order of its own, not the exact reverse of creation that the
    // roll-back uses.
    EXPECT_EQ(p.destroyed, (std::vector<std::string>{"mutex", "mutex", "cond", "spin", "mutex"}));
}

TEST(DecodeCommonData, SingleDeviceCoreNeverWaits) {
    DLDCommonData c;
    // Only core 0 is marked as pending; flags 1 to 3 keep their initial true, which leaves the
    // master nobody to wait for.
    c.eom_done[0] = false;
    int master_work = 0, notified = 0;
    dld_common::run_eom_step(c, 0, [] {}, [&] { ++master_work; }, [&] { ++notified; });
    EXPECT_EQ(master_work, 1);
    EXPECT_EQ(notified, 1);
    EXPECT_TRUE(c.eom_done[0].load());
}

TEST(DecodeCommonDataThreads, MasterWaitsForTheOtherDeviceCores) {
    for (unsigned cores : {2u, 4u}) {
        DLDCommonData c;
        // All flags are lowered before a thread starts. Lowered later, a flag still true from
        // construction could let the master pass before that core had worked.
        for (unsigned k = 0; k < cores; ++k) c.eom_done[k] = false;
        std::atomic<int> others_done{0};
        // Starts at -1 so that master work that did not run differs from master work that saw no
        // finished core.
        std::atomic<int> seen_by_master{-1};
        std::vector<std::thread> threads;
        auto master = std::async(std::launch::async, [&] {
            dld_common::run_eom_step(c, 0, [] {}, [&] { seen_by_master = others_done.load(); }, [] {});
        });
        for (unsigned k = 1; k < cores; ++k)
            threads.emplace_back([&, k] {
                dld_common::run_eom_step(c, k, [&] { ++others_done; }, [] {}, [] {});
            });
        ASSERT_EQ(master.wait_for(testwait::kHang), std::future_status::ready);
        for (auto& t : threads) t.join();
        EXPECT_EQ(seen_by_master.load(), static_cast<int>(cores - 1));
        // Covers all four flags, so in the two-core round the idle cores 2 and 3 must still read
        // as done.
        for (unsigned k = 0; k < 4; ++k) EXPECT_TRUE(c.eom_done[k].load());
    }
}

TEST(DecodeCommonData, IndexOutsideTheBlockTakesNoPart) {
    DLDCommonData c;
    int work = 0, notified = 0;
    // Index 7 lies beyond the four flags: the master work is skipped, yet the notification still
    // runs.
    dld_common::run_eom_step(c, 7, [] {}, [&] { ++work; }, [&] { ++notified; });
    EXPECT_EQ(work, 0);
    EXPECT_EQ(notified, 1);
}

}  // namespace
