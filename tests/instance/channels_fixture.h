// The channels on free ports with a launch callback that records what it was asked to start,
// for the shared suite (channels_test.cpp) and the one of what only Linux has
// (channels_posix_test.cpp).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "instance/channels.h"
#include "log/logger.h"
#include "platform/socket.h"
#include "support/temp_dir.h"

namespace launcher::instance {

using testing::TempDir;
using namespace std::chrono_literals;

constexpr const char* kId = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";

// The test body runs beside two threads, one for each listener, so what they share is reached
// through the registry, the log file or `launched` under `mutex`.
class ChannelsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Installed before the threads start, so that their first lines already land in the file
        // that logged() reads.
        log::SetProcessLogger(std::make_unique<log::FileLogger>(logs.Sub("launcher.log")));
        channels = std::make_unique<Channels>(
            registry,
            [this](const Uuid& id) -> Result<void> {
                std::lock_guard lock(mutex);
                launched.push_back(id.String());
                changed.notify_all();
                return {};
            },
            ChannelOptions{0, 0});
        instanceThread = std::thread([this] { channels->StartFirstInstance(); });
        clientThread = std::thread([this] { channels->StartGameClientListener(); });
        auto ip = channels->WaitInstancePort(10s);
        auto cp = channels->WaitGameClientPort(10s);
        ASSERT_TRUE(ip && cp);
        instancePort = *ip;
        clientPort = *cp;
    }
    void TearDown() override {
        // Stop comes first because the joins wait for both listener calls to return, and the reset
        // comes last because the threads call through `channels`.
        channels->Stop();
        instanceThread.join();
        clientThread.join();
        channels.reset();
        // The process logger outlives the test, so the one writing into `logs` is replaced before
        // that folder object is destroyed.
        log::SetProcessLogger(std::make_unique<log::ConsoleLogger>());
    }

    std::string logged() const { return TempDir::Read(logs.Sub("launcher.log")); }

    // The condition runs with `mutex` held, so it must not lock it again. Only a launch wakes it
    // early.
    bool waitUntil(const std::function<bool()>& condition) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, 20s, condition);
    }
    // Polls the log file, which other threads append to.
    bool waitForLog(const std::string& text) {
        // 2000 turns of 10 ms give about 20 s, plus the time spent reading.
        for (int i = 0; i < 2000; ++i) {
            if (logged().find(text) != std::string::npos) return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }

    void forward(const std::string& link) {
        auto conn = Connection::Dial(instancePort, 1s);
        ASSERT_TRUE(conn.has_value()) << conn.error().Message();
        EXPECT_EQ(StartSubsequentInstance(**conn, link), 0);
    }

    // Returning means the line was written, not that it was handled: wait for the log line before
    // relying on the registry.
    std::unique_ptr<Connection> registerClient(const std::string& line) {
        auto conn = Connection::Dial(clientPort, 1s);
        EXPECT_TRUE(conn.has_value());
        EXPECT_TRUE((*conn)->WriteAll(line).has_value());
        return std::move(*conn);
    }

    // Reads exactly n bytes that the launcher wrote to a registered client (fewer when the
    // launcher closed the connection first or nothing came for 20 s).
    static std::string readExactly(Connection& conn, size_t n) {
        std::string out;
        auto poller = platform::Poller::Create();
        EXPECT_TRUE(poller.has_value());
        if (!poller || !conn.SetNonBlocking(true)) return out;
        while (out.size() < n) {
            std::vector<platform::Poller::Item> items{{conn.Fd(), false}};
            // The 20 s start afresh on each turn, so they bound a silence and not the whole read.
            auto waited = (*poller)->Wait(items, 20s);
            if (!waited || !items[0].ready) break;
            // Asks only for what is missing: with n = 10 and 4 bytes in hand, 6.
            auto got = conn.ReadAvailable(out, n - out.size());
            if (!got || got->end) break;
        }
        (void)conn.SetNonBlocking(false);
        return out;
    }

    TempDir logs;
    GameClientRegistry registry;
    std::unique_ptr<Channels> channels;
    std::thread instanceThread, clientThread;
    std::uint16_t instancePort = 0, clientPort = 0;
    std::mutex mutex;
    std::condition_variable changed;
    // Guarded by `mutex`; lock it before reading, as the callback appends from other threads.
    std::vector<std::string> launched;
};

}  // namespace launcher::instance
