// What only Linux has of the process questions: a thread's own scheduling policy.
#include <pthread.h>
#include <sched.h>

#include <thread>

#include <gtest/gtest.h>

#include "platform/process.h"

namespace launcher::platform {
namespace {

// Reads the calling thread's scheduling policy, with -1 for a failed query, and uses it to show
// that LowerThisThreadPriority affects one thread alone.
int policyOfThisThread() {
    int policy = -1;
    sched_param param{};
    if (::pthread_getschedparam(::pthread_self(), &policy, &param) != 0) return -1;
    return policy;
}

TEST(ThreadPriorityPosixTest, OnlyTheCallingThreadIsLowered) {
    const int before = policyOfThisThread();
    ASSERT_EQ(before, SCHED_OTHER);
    int started = -1;
    int inside = -1;
    // The lowering happens on a separate thread so that the test's own thread can be compared
    // afterwards; join() makes both values ready to read.
    std::thread([&] {
        started = policyOfThisThread();
        LowerThisThreadPriority();
        inside = policyOfThisThread();
    }).join();
    EXPECT_EQ(started, SCHED_OTHER) << "a new thread starts with the process's policy";
    EXPECT_EQ(inside, SCHED_IDLE) << "the lowered thread runs only where nothing else would";
    EXPECT_EQ(policyOfThisThread(), before) << "the other threads keep theirs";
}

}  // namespace
}  // namespace launcher::platform
