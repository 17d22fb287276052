#pragma once
// Shared device state block: the locks, condition variable and measurement state that the
// decoding threads of up to four device cores of one device share. Index 0 is the master,
// which does the end-of-measurement work for all of them once the others are done.

#include <pthread.h>

#include <array>
#include <atomic>
#include <cstdint>

#include "ztTDC.h"

// Creation and destruction of the POSIX primitives, replaceable so that a failed creation
// and its roll-back can be exercised.
class iSyncPrimitives {
public:
    virtual ~iSyncPrimitives() = default;
    virtual int mutex_init(pthread_mutex_t* m) = 0;
    virtual int mutex_destroy(pthread_mutex_t* m) = 0;
    virtual int cond_init(pthread_cond_t* c) = 0;
    virtual int cond_destroy(pthread_cond_t* c) = 0;
    virtual int spin_init(pthread_spinlock_t* s) = 0;
    virtual int spin_destroy(pthread_spinlock_t* s) = 0;

    // The plain POSIX calls.
    static iSyncPrimitives& posix();
};

class DLDCommonData {
public:
    DLDCommonData();
    explicit DLDCommonData(iSyncPrimitives& primitives);
    ~DLDCommonData();
    DLDCommonData(const DLDCommonData&) = delete;
    DLDCommonData& operator=(const DLDCommonData&) = delete;

    static constexpr unsigned kMaxDeviceCores = 4;

    // Set: this device core has finished the end-of-measurement step of the current
    // measurement. Read without a lock by the event-count query, hence atomic.
    std::array<std::atomic<bool>, kMaxDeviceCores> eom_done;
    pthread_cond_t eom_cond;          // signalled whenever an eom_done entry is set
    pthread_mutex_t eom_mutex;        // guards eom_done; the mutex of eom_cond
    pthread_mutex_t eom_step_mutex;   // held around a whole end-of-measurement step
    pthread_mutex_t master_rst_mutex; // guards the master-reset zero request
    pthread_spinlock_t buffer_spin;   // guards buffer_count and the legacy buffer slot
    statistics_t statistics;          // statistics of the current exposure
    std::atomic<std::int32_t> buffer_count;  // words stored in the legacy buffer

    // The block whose end-of-measurement step runs on the calling thread, or null. The step
    // holds eom_step_mutex (and eom_mutex around the master's work) while it calls the user's
    // end-of-measurement and statistics callbacks; a callback that calls exit() tears the
    // block down on that same thread, and the teardown must know the held locks are its own.
    static const DLDCommonData* step_on_this_thread() { return step_here_; }

    // Marks the calling thread as inside this block's end-of-measurement step for its scope.
    class StepScope {
    public:
        explicit StepScope(const DLDCommonData& c) : prev_(step_here_) { step_here_ = &c; }
        ~StepScope() { step_here_ = prev_; }
        StepScope(const StepScope&) = delete;
        StepScope& operator=(const StepScope&) = delete;

    private:
        const DLDCommonData* prev_;
    };

private:
    iSyncPrimitives* prim_;
    static inline thread_local const DLDCommonData* step_here_ = nullptr;
};

// RAII holders for the block's primitives.
class PthreadMutexLock {
public:
    explicit PthreadMutexLock(pthread_mutex_t& m) : m_(m) { pthread_mutex_lock(&m_); }
    ~PthreadMutexLock() { pthread_mutex_unlock(&m_); }
    PthreadMutexLock(const PthreadMutexLock&) = delete;
    PthreadMutexLock& operator=(const PthreadMutexLock&) = delete;

private:
    pthread_mutex_t& m_;
};

class SpinLockGuard {
public:
    explicit SpinLockGuard(pthread_spinlock_t& s) : s_(s) { pthread_spin_lock(&s_); }
    ~SpinLockGuard() { pthread_spin_unlock(&s_); }
    SpinLockGuard(const SpinLockGuard&) = delete;
    SpinLockGuard& operator=(const SpinLockGuard&) = delete;

private:
    pthread_spinlock_t& s_;
};

namespace dld_common {

// The rendezvous of one end-of-measurement step, for device-core index `index`. The caller
// holds eom_step_mutex around the whole step (see run_eom_step).
//  - index != 0: set its done flag and signal.
//  - index 0: wait until the flags of 1-3 are set, run master_work() while eom_mutex is
//    held, release it, then set the master's own flag and signal.
// An index outside 0-3 takes part in nothing.
template <class MasterWork>
void eom_rendezvous(DLDCommonData& c, unsigned index, MasterWork&& master_work) {
    if (index >= DLDCommonData::kMaxDeviceCores) return;
    if (index != 0) {
        PthreadMutexLock lk(c.eom_mutex);
        c.eom_done[index].store(true);
        pthread_cond_broadcast(&c.eom_cond);
        return;
    }
    {
        PthreadMutexLock lk(c.eom_mutex);
        while (!(c.eom_done[1].load() && c.eom_done[2].load() && c.eom_done[3].load()))
            pthread_cond_wait(&c.eom_cond, &c.eom_mutex);
        master_work();
    }
    PthreadMutexLock lk(c.eom_mutex);
    c.eom_done[0].store(true);
    pthread_cond_broadcast(&c.eom_cond);
}

// A whole end-of-measurement step: eom_step_mutex is held around everything, so the steps
// of the device cores run one at a time and the control thread is told inside it.
// The master first waits for the others outside the step mutex: were it to wait holding
// it, a device core reaching its own step later could never enter it.
template <class Bookkeeping, class MasterWork, class Notify>
void run_eom_step(DLDCommonData& c, unsigned index, Bookkeeping&& own, MasterWork&& master_work,
                  Notify&& notify) {
    if (index == 0) {
        PthreadMutexLock lk(c.eom_mutex);
        while (!(c.eom_done[1].load() && c.eom_done[2].load() && c.eom_done[3].load()))
            pthread_cond_wait(&c.eom_cond, &c.eom_mutex);
    }
    PthreadMutexLock step(c.eom_step_mutex);
    const DLDCommonData::StepScope on_this_thread(c);
    own();
    eom_rendezvous(c, index, master_work);
    notify();
}

}  // namespace dld_common
