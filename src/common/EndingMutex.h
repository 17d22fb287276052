#pragma once
// The standard mutexes, ended at their object's end as a pthread mutex is. libstdc++ does
// nothing when a std::mutex or std::recursive_mutex ends, so ThreadSanitizer never learns it is
// gone and takes a later mutex at the same address (a reused stack slot or thread stack) for the
// same one: the lock orders of two objects that never lived together join into a false cycle.
// Ended, a mutex takes its lock-order history with it. For the mutex members of objects that
// may live on a stack; one call at the end, none at a lock.
#include <mutex>
#include <pthread.h>

namespace mt2 {

template <class M>
class Ending : public M {
public:
    Ending() = default;
    ~Ending() { pthread_mutex_destroy(this->native_handle()); }
    Ending(const Ending&) = delete;
    Ending& operator=(const Ending&) = delete;
};

using EndingMutex = Ending<std::mutex>;
using EndingRecursiveMutex = Ending<std::recursive_mutex>;

}  // namespace mt2
