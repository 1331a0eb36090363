// Runs a piece of a test as an ordinary user would see the file system. The tests may run as
// root, whose capabilities skip permission checks; capabilities belong to one thread on
// Linux, so a thread that drops the file-permission overrides from its effective set meets
// the checks without affecting the rest of the test process.
#pragma once

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <functional>
#include <thread>

#include <gtest/gtest.h>

namespace launcher::testing {

inline void AsOrdinaryUser(const std::function<void()>& body) {
    std::thread worker([&] {
        __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
        __user_cap_data_struct data[2]{};
        if (::syscall(SYS_capget, &header, data) != 0) {
            ADD_FAILURE() << "capget failed";
            return;
        }
        for (int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER}) {
            data[cap / 32].effective &= ~(1u << (cap % 32));
        }
        if (::syscall(SYS_capset, &header, data) != 0) {
            ADD_FAILURE() << "capset failed";
            return;
        }
        body();
    });
    worker.join();
}

}  // namespace launcher::testing
