/*
 * Creates and ends the mutex and condition variable pair, and hands timed waits to the helpers in
 * SysUtil together with the mutex of the base class.
 */
#include "common/NotifyWait.h"

#include <cerrno>
#include <sched.h>

#include "api/Exception.h"
#include "common/SysUtil.h"

namespace mt2 {

Mutex::Mutex() {
    if (pthread_mutex_init(&m_, nullptr) != 0) throw error::System("src/mt2: mutex creation failed");
}

Mutex::~Mutex() {
    while (pthread_mutex_destroy(&m_) == EBUSY) sched_yield();
}

NotifyWait::NotifyWait() {
    // Both timed waits use monotonic deadlines, so the condition variable needs that clock. A
    // throw here still destroys the mutex, because the Mutex base is already built.
    if (cond_init_monotonic(&c_) != 0) throw error::System("src/mt2: condition variable creation failed");
}

NotifyWait::~NotifyWait() {
    while (pthread_cond_destroy(&c_) == EBUSY) sched_yield();
}

int NotifyWait::wait_for(unsigned ms) noexcept { return cond_wait_timeout(&c_, &m_, ms); }

int NotifyWait::wait_until(const timespec& deadline) noexcept { return cond_wait_until(&c_, &m_, deadline); }

}  // namespace mt2
