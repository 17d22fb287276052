#pragma once
// Small library-wide helpers: sleeping, timed condition waits, the decoding thread's beep hook.
#include <pthread.h>
#include <time.h>

// Sleeps the whole time even when signals interrupt it.
void sleep_ms(unsigned ms);

// `base` plus ms milliseconds, nanoseconds carried into seconds.
timespec deadline_after_ms(const timespec& base, unsigned ms) noexcept;

// Creates a condition variable on the monotonic clock, as cond_wait_timeout needs. Answers the
// pthread result (0 on success).
int cond_init_monotonic(pthread_cond_t* cv) noexcept;

// Waits on `cv` (created with cond_init_monotonic) up to ms milliseconds: 0 when woken, -17 on
// time-out, -1 on any other failure. `mx` must be locked by the caller.
int cond_wait_timeout(pthread_cond_t* cv, pthread_mutex_t* mx, unsigned ms);
// The same up to a deadline on the monotonic clock, for a caller that waits more than once
// within one time-out.
int cond_wait_until(pthread_cond_t* cv, pthread_mutex_t* mx, const timespec& deadline);
// Now plus ms milliseconds on the monotonic clock; false when the clock cannot be read.
bool monotonic_deadline_after_ms(unsigned ms, timespec& deadline) noexcept;

void do_beep();
