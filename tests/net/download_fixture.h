// What the download suites share: a loopback HTTPS server, a temporary folder with the
// download's target, the recording context, and a tracker that records what had reached the
// file at each report. The shared suite (download_test.cpp) is built for Linux and for Windows;
// what only Linux has (permission bits, links, an ordinary user's refusals) is in
// download_posix_test.cpp.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fixtures/test_ca.h"
#include "net/download.h"
#include "support/recording_context.h"
#include "support/temp_dir.h"
#include "support/test_server.h"

namespace launcher::net {

inline std::optional<std::uintmax_t> sizeOf(const std::string& path) {
    std::error_code ec;
    const auto size = std::filesystem::file_size(path, ec);
    if (ec) return std::nullopt;
    return size;
}

struct Call {
    std::uint64_t current;
    std::uint64_t total;
    std::optional<std::uintmax_t> fileSize;  // the file's size on disk when the callback ran
};

// Keeps what a download tells its observers, to be held against the file.
struct FileMirror final : FileObserver {
    std::string bytes;
    int restarts = 0;
    void Restart() override {
        bytes.clear();
        ++restarts;
    }
    void Appended(std::span<const std::byte> appended) override {
        bytes.append(reinterpret_cast<const char*>(appended.data()), appended.size());
    }
};

class DownloadTest : public ::testing::Test {
protected:
    DownloadTest() {
        m_options.caFile = testing::TestCa::Shared().CaFile();
        // A body that breaks off is asked for again; the tests need not wait long for that.
        m_options.firstRetryDelay = std::chrono::milliseconds(1);
    }

    std::string Target() const { return m_dir.Sub("downloads/app.zip"); }

    // A tracker that records every callback together with what had reached the file then.
    DownloadProgressTracker RecordingTracker(const std::string& path) {
        DownloadProgressTracker tracker;
        tracker.Progress = [this, path](std::uint64_t current, std::uint64_t total) {
            m_calls.push_back({current, total, sizeOf(path)});
        };
        return tracker;
    }

    // Every download here also checks what its observers were told: the bytes the file holds
    // once it succeeds, a beginning of them after a failure.
    Result<void> Download(const std::string& url, DownloadProgressTracker* tracker, const std::string& path) {
        m_mirror = FileMirror{};
        DownloadOptions options = m_options;
        options.observers.push_back(&m_mirror);
        auto result = DownloadFile(m_ctx, path, url, tracker, options);
        if (sizeOf(path)) {
            const std::string held = testing::TempDir::Read(path);
            if (result) {
                EXPECT_TRUE(m_mirror.bytes == held) << "the observers were told " << m_mirror.bytes.size()
                                                    << " bytes of a file of " << held.size();
            } else {
                EXPECT_TRUE(held.starts_with(m_mirror.bytes))
                    << "the observers were told bytes the file does not begin with";
            }
        } else {
            EXPECT_EQ(m_mirror.bytes, "") << "the observers were told of a file that is not there";
        }
        return result;
    }

    // A download to the target, with an old file there first, that fails with `message`
    // (logged once) and leaves the first `fileSize` bytes of the pattern body, or no file.
    void ExpectFailure(const std::string& url, const std::string& message, std::optional<std::uint64_t> fileSize) {
        SCOPED_TRACE(url);
        m_ctx.Clear();
        m_calls.clear();
        m_dir.Write("downloads/app.zip", "old content");
        auto tracker = RecordingTracker(Target());

        auto result = Download(url, &tracker, Target());
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().Message(), message);
        EXPECT_THAT(m_ctx.LogTexts(LogLevel::Error), ::testing::ElementsAre(message));
        EXPECT_EQ(sizeOf(Target()), fileSize);
        if (fileSize) {
            EXPECT_EQ(testing::TempDir::Read(Target()), testing::PatternBody(*fileSize));
        }
    }

    // The download's words for a body that could not be written, for a status it refuses, and
    // for a request that could not be sent.
    std::string WriteFailure(const std::string& url, const std::string& reason) const {
        return "failed to write a file downloaded " + url + " to " + Target() + ": " + reason + "\n";
    }
    std::string BadStatus(const std::string& url, const std::string& status) const {
        return "failed to download file " + url + " to " + Target() + ": bad status: " + status + "\n";
    }
    static std::string RequestFailure(const std::string& url, const std::string& reason) {
        return "failed to send a HTTP GET request: Get \"" + url + "\": " + reason + "\n";
    }

    testing::TestServer m_server;
    testing::TempDir m_dir;
    testing::RecordingContext m_ctx;
    DownloadOptions m_options;
    FileMirror m_mirror;  // what the last download told its observers
    std::vector<Call> m_calls;
};

}  // namespace launcher::net
