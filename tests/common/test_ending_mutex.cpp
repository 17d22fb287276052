#include <gtest/gtest.h>

#include <mutex>
#include <new>
#include <thread>

#include "common/EndingMutex.h"

namespace {

// Two mutexes of one object, as a pipe or a fake holds them.
template <class M>
struct Pair {
    M first, second;
};

template <class M>
class EndingMutexThreads : public ::testing::Test {};

using Kinds = ::testing::Types<mt2::EndingMutex, mt2::EndingRecursiveMutex>;
TYPED_TEST_SUITE(EndingMutexThreads, Kinds);

// Two objects that never live together, one after the other in the same storage (a stack slot
// of two tests in one process), take their mutexes in opposite orders: no cycle is there. The
// ThreadSanitizer build fails this with a lock-order report when the first object's mutexes
// outlive it for the sanitizer, as the standard ones do.
TYPED_TEST(EndingMutexThreads, AnObjectInTheStorageOfAnEndedOneStartsWithoutItsLockOrder) {
    alignas(Pair<TypeParam>) unsigned char slot[sizeof(Pair<TypeParam>)];
    for (const bool reversed : {false, true}) {
        auto* p = new (slot) Pair<TypeParam>;
        std::thread([p, reversed] {
            TypeParam& outer = reversed ? p->second : p->first;
            TypeParam& inner = reversed ? p->first : p->second;
            std::lock_guard<TypeParam> a(outer);
            std::lock_guard<TypeParam> b(inner);
        }).join();
        p->~Pair<TypeParam>();
    }
}

}  // namespace
