// What only Linux has of the process questions: a thread's own nice value.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include <gtest/gtest.h>

#include "platform/process.h"

namespace launcher::platform {
namespace {

int priorityOf(pid_t thread) { return ::getpriority(PRIO_PROCESS, static_cast<id_t>(thread)); }

TEST(ThreadPriorityPosixTest, OnlyTheCallingThreadIsLowered) {
    const pid_t main = ::gettid();
    const int before = priorityOf(main);
    int inside = before;
    int after = before;
    std::thread([&] {
        const int own = priorityOf(::gettid());
        LowerThisThreadPriority();
        inside = priorityOf(::gettid());
        after = own;
    }).join();
    EXPECT_EQ(after, before) << "a new thread starts at the process's value";
    EXPECT_EQ(inside, std::min(before + 10, 19));
    EXPECT_EQ(priorityOf(main), before) << "the other threads keep theirs";
}

}  // namespace
}  // namespace launcher::platform
