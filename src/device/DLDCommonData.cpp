#include "device/DLDCommonData.h"

#include <sched.h>

#include <cerrno>
#include <cstring>

#include "api/Exception.h"

namespace {

class PosixPrimitives final : public iSyncPrimitives {
public:
    int mutex_init(pthread_mutex_t* m) override { return pthread_mutex_init(m, nullptr); }
    int mutex_destroy(pthread_mutex_t* m) override { return pthread_mutex_destroy(m); }
    int cond_init(pthread_cond_t* c) override { return pthread_cond_init(c, nullptr); }
    int cond_destroy(pthread_cond_t* c) override { return pthread_cond_destroy(c); }
    int spin_init(pthread_spinlock_t* s) override { return pthread_spin_init(s, PTHREAD_PROCESS_PRIVATE); }
    int spin_destroy(pthread_spinlock_t* s) override { return pthread_spin_destroy(s); }
};

// The block is destroyed only after every thread that uses it has been joined, so a busy
// primitive is not expected; a few retries keep a late unlock harmless without risking a
// hang at teardown.
template <class F>
void destroy_retrying(F&& destroy) {
    for (int attempt = 0; attempt < 1000; ++attempt) {
        if (destroy() != EBUSY) return;
        sched_yield();
    }
}

// Whether a lock can be taken within a short while (a lock taken briefly elsewhere is let go
// soon); it is let go again at once.
template <class Try, class Release>
bool lock_is_free(Try&& try_lock, Release&& release) {
    for (int attempt = 0; attempt < 1000; ++attempt) {
        if (try_lock() == 0) {
            release();
            return true;
        }
        sched_yield();
    }
    return false;
}

}  // namespace

iSyncPrimitives& iSyncPrimitives::posix() {
    // Never destroyed: a block released from a static destructor or an exit handler still
    // needs its primitives, whatever the order in which statics go.
    static PosixPrimitives* p = new PosixPrimitives;
    return *p;
}

DLDCommonData::DLDCommonData() : DLDCommonData(iSyncPrimitives::posix()) {}

DLDCommonData::DLDCommonData(iSyncPrimitives& prim) : prim_(&prim) {
    int created = 0;
    auto fail = [&]() {
        // Roll back in the reverse order of creation.
        if (created >= 4) prim_->spin_destroy(&buffer_spin);
        if (created >= 3) prim_->mutex_destroy(&eom_step_mutex);
        if (created >= 2) prim_->cond_destroy(&eom_cond);
        if (created >= 1) prim_->mutex_destroy(&eom_mutex);
        throw error::System("src/DLDCommonData[59]: Dld Common data creation failed");
    };
    if (prim_->mutex_init(&eom_mutex) != 0) fail();
    created = 1;
    if (prim_->cond_init(&eom_cond) != 0) fail();
    created = 2;
    if (prim_->mutex_init(&eom_step_mutex) != 0) fail();
    created = 3;
    if (prim_->spin_init(&buffer_spin) != 0) fail();
    created = 4;
    if (prim_->mutex_init(&master_rst_mutex) != 0) fail();

    for (auto& d : eom_done) d.store(true);
    std::memset(&statistics, 0, sizeof statistics);
    buffer_count.store(0);
}

DLDCommonData::~DLDCommonData() {
    // A lock that stays held is held by a thread that never lets go of it: a user callback on
    // the decoding thread called exit(), and the process's teardown runs on that thread. Such
    // a lock (and the condition variable of a held eom_mutex) is left alone, as the process
    // ends anyway; destroying a held lock is undefined.
    // Torn down from inside this block's end-of-measurement step, the step's two locks are
    // this thread's own (every other thread of the block is joined): one look tells whether
    // they are held, and waiting for them to be let go would only spend the exit's time.
    const bool own_step = step_on_this_thread() == this;
    auto free_now = [&](pthread_mutex_t& m) {
        auto try_lock = [&] { return pthread_mutex_trylock(&m); };
        auto release = [&] { pthread_mutex_unlock(&m); };
        if (!own_step) return lock_is_free(try_lock, release);
        if (try_lock() != 0) return false;
        release();
        return true;
    };
    const bool eom_free = free_now(eom_mutex);
    if (eom_free) destroy_retrying([&] { return prim_->mutex_destroy(&eom_mutex); });
    if (!own_step && free_now(eom_step_mutex))
        destroy_retrying([&] { return prim_->mutex_destroy(&eom_step_mutex); });
    if (eom_free) destroy_retrying([&] { return prim_->cond_destroy(&eom_cond); });
    if (lock_is_free([&] { return pthread_spin_trylock(&buffer_spin); }, [&] { pthread_spin_unlock(&buffer_spin); }))
        destroy_retrying([&] { return prim_->spin_destroy(&buffer_spin); });
    if (lock_is_free([&] { return pthread_mutex_trylock(&master_rst_mutex); },
                     [&] { pthread_mutex_unlock(&master_rst_mutex); }))
        destroy_retrying([&] { return prim_->mutex_destroy(&master_rst_mutex); });
}
