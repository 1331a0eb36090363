// The download of a file, the same on Linux and on Windows: the progress reports and what has
// reached the file at each, the totals, resumption after a break or a stall, the bounds on the
// body, the failures of each step and the state they leave, the free-space check, a disk that
// fills up, and cancellation. What only Linux has (permission bits, links, an ordinary user's
// refusals) is in download_posix_test.cpp; the rows that quote libcurl's own words run on
// Linux only (tests/windows/CMakeLists.txt leaves them out).
#include "net/download.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "net/download_fixture.h"
#include "platform/file.h"

namespace launcher::net {
namespace {

using testing::Gate;
using testing::PatternBody;
using testing::Reply;
using testing::TempDir;
using testing::TestCa;
using testing::TestServer;
using ::testing::ElementsAre;

constexpr std::uint64_t kUndeclared = 18446744073709551615u;

TEST(DownloadProgressTrackerTest, CountsEachChunkAndReportsTheRunningTotals) {
    DownloadProgressTracker tracker;
    tracker.Current = 10;
    tracker.Total = 100;
    const std::byte chunk[7] = {};
    // Without a callback it only counts.
    EXPECT_EQ(tracker.Write(chunk), 7u);
    EXPECT_EQ(tracker.Current, 17u);

    std::vector<std::pair<std::uint64_t, std::uint64_t>> reports;
    tracker.Progress = [&](std::uint64_t current, std::uint64_t total) { reports.emplace_back(current, total); };
    EXPECT_EQ(tracker.Write(std::span(chunk, 3)), 3u);
    EXPECT_EQ(tracker.Write(std::span(chunk, 0)), 0u);
    EXPECT_THAT(reports, ElementsAre(std::pair<std::uint64_t, std::uint64_t>{20, 100},
                                     std::pair<std::uint64_t, std::uint64_t>{20, 100}));
}

TEST_F(DownloadTest, StreamsTheBodyThroughTheTrackerBeforeEachChunkReachesTheFile) {
    m_server.Set("/files/app.zip", Reply::Large(100000));
    auto tracker = RecordingTracker(Target());
    tracker.Total = 1000;  // a preset total gives way to the declared length

    ASSERT_TRUE(Download(m_server.Url() + "/files/app.zip", &tracker, Target()));

    EXPECT_EQ(TempDir::Read(Target()), PatternBody(100000));
    EXPECT_EQ(tracker.Current, 100000u);
    EXPECT_EQ(tracker.Total, 100000u);
    ASSERT_GE(m_calls.size(), 4u);
    EXPECT_EQ(m_calls.back().current, 100000u);
    std::uint64_t before = 0;
    for (const auto& call : m_calls) {
        SCOPED_TRACE(call.current);
        EXPECT_EQ(call.total, 100000u);
        EXPECT_GT(call.current, before);
        EXPECT_LE(call.current - before, 32u * 1024);
        // The chunk being reported has not been written yet (the file is written in larger
        // pieces, so it may lag further behind).
        EXPECT_LE(call.fileSize, before);
        before = call.current;
    }

    const auto requests = m_server.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].target, "/files/app.zip");
    EXPECT_FALSE(requests[0].HasHeader("User-Agent"));
    EXPECT_TRUE(m_ctx.Logs().empty());
}

TEST_F(DownloadTest, BytesThatArriveBeforeAStallAreReportedWhileItLasts) {
    // The download gathers what TLS hands over into chunks, but never holds bytes back while
    // the connection is quiet: the first 1000 bytes are reported (and written) while the
    // server still waits to send the rest.
    auto gate = std::make_shared<Gate>();
    Reply held = Reply::Large(100000);
    held.holdAfter = 1000;
    held.holdGate = gate;
    m_server.Set("/files/app.zip", held);
    std::atomic<std::uint64_t> seen{0};
    DownloadProgressTracker tracker;
    tracker.Progress = [&](std::uint64_t current, std::uint64_t) { seen = current; };

    auto done = std::async(std::launch::async, [&] { return Download(m_server.Url() + "/files/app.zip", &tracker, Target()); });
    ASSERT_TRUE(gate->WaitReached());
    // Waits for the report, with a deadline only for a download that never reports.
    bool reported = false;
    for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
         !reported && std::chrono::steady_clock::now() < until; reported = seen.load() == 1000) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    gate->Open();
    EXPECT_TRUE(reported) << "reported " << seen.load() << " bytes during the stall";
    ASSERT_TRUE(done.get());
    EXPECT_EQ(TempDir::Read(Target()), PatternBody(100000));
    EXPECT_EQ(seen.load(), 100000u);
}

TEST_F(DownloadTest, TheTotalIsTheDeclaredLengthOrAllOnesWithoutOne) {
    struct Case {
        const char* what;
        Reply reply;
        std::uint64_t size;
        std::uint64_t total;
    } cases[] = {
        {"declared", Reply::Text(PatternBody(5000)), 5000, 5000},
        {"chunked, no length", [] { Reply r = Reply::Large(70000); r.chunked = true; return r; }(), 70000, kUndeclared},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        m_calls.clear();
        m_server.Set("/file", c.reply);
        auto tracker = RecordingTracker(Target());
        tracker.Total = 1000;
        ASSERT_TRUE(Download(m_server.Url() + "/file", &tracker, Target()));
        EXPECT_EQ(TempDir::Read(Target()), PatternBody(c.size));
        EXPECT_EQ(tracker.Total, c.total);
        ASSERT_FALSE(m_calls.empty());
        for (const auto& call : m_calls) EXPECT_EQ(call.total, c.total);
        EXPECT_EQ(m_calls.back().current, c.size);
    }
}

TEST_F(DownloadTest, AnEmptyBodyMakesAnEmptyFileWithoutProgress) {
    m_server.Set("/empty", Reply::Text(""));
    auto tracker = RecordingTracker(Target());
    tracker.Total = 1000;
    ASSERT_TRUE(Download(m_server.Url() + "/empty", &tracker, Target()));
    EXPECT_EQ(sizeOf(Target()), 0u);
    EXPECT_TRUE(m_calls.empty());
    EXPECT_EQ(tracker.Total, 0u);
    EXPECT_EQ(tracker.Current, 0u);
}

TEST_F(DownloadTest, WithoutATrackerTheFileIsWrittenAll) {
    m_server.Set("/file", Reply::Large(300000));
    ASSERT_TRUE(Download(m_server.Url() + "/file", nullptr, Target()));
    EXPECT_EQ(TempDir::Read(Target()), PatternBody(300000));
}

TEST_F(DownloadTest, ATrackerKeepsCountingAcrossDownloads) {
    m_server.Set("/file", Reply::Large(1000));
    auto tracker = RecordingTracker(Target());
    ASSERT_TRUE(Download(m_server.Url() + "/file", &tracker, Target()));
    ASSERT_TRUE(Download(m_server.Url() + "/file", &tracker, m_dir.Sub("second")));
    EXPECT_EQ(tracker.Current, 2000u);
    EXPECT_EQ(tracker.Total, 1000u);
    EXPECT_EQ(m_calls.back().current, 2000u);
}

TEST_F(DownloadTest, ABodyThatBreaksOffResumesOrStartsOverAndTheProgressNeverGoesBack) {
    constexpr std::uint64_t size = 300000;
    constexpr std::uint64_t cutEvery = 50000;
    const std::string body = PatternBody(size);
    struct Case {
        const char* what;
        bool honoursRanges;  // a 206 with the rest, or the whole body again
        bool validator;      // the first response carries an ETag
        int cuts;            // how many responses break off after cutEvery bytes
        bool succeeds;
        std::vector<std::string> ranges;  // the Range header of each request
    } cases[] = {
        {"resumes after a reset", true, true, 1, true, {"", "bytes=50000-"}},
        {"resumes twice", true, true, 2, true, {"", "bytes=50000-", "bytes=100000-"}},
        {"a server that ignores the range makes it start over", false, true, 1, true, {"", "bytes=50000-"}},
        {"without a validator it starts over", true, false, 1, true, {"", ""}},
        {"gives up after the retries", true, true, 100, false, {"", "bytes=50000-", "bytes=100000-"}},
    };
    m_options.retries = 2;
    m_options.firstRetryDelay = std::chrono::milliseconds(1);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        m_ctx.Clear();
        m_calls.clear();
        m_server.ClearRequests();
        // One answer for each request the row expects (the last repeats): a server with range
        // support cuts a 206 to the range asked for and says so in Content-Range. An answer that
        // ends with a reset waits at its cut until the client has reported every byte before
        // it: a reset throws away what the client's socket holds unread (on Windows), and the
        // row is about a body that breaks off after its bytes arrived.
        std::vector<Reply> replies;
        std::vector<std::pair<std::uint64_t, std::shared_ptr<Gate>>> resets;
        for (size_t n = 0; n < c.ranges.size(); ++n) {
            Reply reply;
            reply.contentType = "application/zip";
            if (c.validator) reply.headers.emplace_back("ETag", "\"v1\"");
            if (c.honoursRanges && !c.ranges[n].empty()) reply.status = 206;
            reply.ignoreRanges = !c.honoursRanges;
            reply.body = body;
            if (static_cast<int>(n) < c.cuts) {
                // The cut is counted from the start of the whole body, so each resumed answer
                // brings another stretch of it before it breaks off.
                reply.closeAfter = cutEvery * (n + 1);
                reply.reset = n % 2 == 0;
                if (reply.reset) {
                    resets.emplace_back(*reply.closeAfter, std::make_shared<Gate>());
                    reply.holdAfter = reply.closeAfter;
                    reply.holdGate = resets.back().second;
                }
            }
            replies.push_back(std::move(reply));
        }
        m_server.SetSequence("/file", std::move(replies));
        auto tracker = RecordingTracker(Target());
        tracker.Progress = [record = tracker.Progress, &resets](std::uint64_t current, std::uint64_t total) {
            record(current, total);
            for (auto& [cut, gate] : resets) {
                if (gate && current >= cut) {
                    gate->Open();
                    gate.reset();
                }
            }
        };

        auto result = Download(m_server.Url() + "/file", &tracker, Target());

        std::vector<std::string> ranges;
        for (const auto& request : m_server.RequestsFor("/file")) {
            ranges.push_back(request.Header("Range"));
            // A range is asked for only on the validator's condition.
            EXPECT_EQ(request.Header("If-Range"), request.Header("Range").empty() ? "" : "\"v1\"");
        }
        EXPECT_EQ(ranges, c.ranges);
        // Told once of the first file, and again each time the download starts over.
        EXPECT_EQ(m_mirror.restarts, c.honoursRanges && c.validator ? 1 : 2);
        if (c.succeeds) {
            ASSERT_TRUE(result) << result.error().Message();
            EXPECT_TRUE(TempDir::Read(Target()) == body) << "the downloaded file differs from the body";
            EXPECT_EQ(tracker.Current, size);
        } else {
            ASSERT_FALSE(result);
            EXPECT_TRUE(result.error().Message().starts_with("failed to write a file downloaded ")) << result.error().Message();
        }
        ASSERT_FALSE(m_calls.empty());
        std::uint64_t shown = 0;
        for (const auto& call : m_calls) {
            EXPECT_GE(call.current, shown) << "the progress went back";
            EXPECT_EQ(call.total, size);
            shown = call.current;
        }
        if (c.succeeds) {
            EXPECT_EQ(shown, size);
        }
    }
}

// The body is bounded by the size the caller expects (the catalogue's) and by the declared
// length, whichever is smaller: a body that goes past the bound fails before its first byte
// past it reaches the file, so an endless body writes no more than the bound; a declared
// length above the expected size is refused before the file is made.
TEST_F(DownloadTest, TheBodyIsBoundedByTheExpectedSizeOrTheDeclaredLength) {
    constexpr std::uint64_t kEndless = 1ull << 50;  // more than any disk holds
    const auto chunked = [](std::uint64_t size) {
        Reply reply = Reply::Large(size);
        reply.chunked = true;
        return reply;
    };
    const struct {
        const char* what;
        Reply reply;
        std::optional<std::uint64_t> expectedSize;
        std::optional<std::uint64_t> bound;  // the size the download fails at; none: it succeeds
        bool fileMade;
        std::uint64_t size;  // of the body that a successful download writes
    } cases[] = {
        {"endless chunked body", chunked(kEndless), 1024, 1024, true, 0},
        {"chunked body past the expected size", chunked(100000), 40000, 40000, true, 0},
        {"declared length past the expected size", Reply::Large(5000), 1000, 1000, false, 0},
        {"chunked body of exactly the expected size", chunked(5000), 5000, std::nullopt, true, 5000},
        {"declared length below the expected size", Reply::Large(3000), 5000, std::nullopt, true, 3000},
        {"no expected size", chunked(100000), std::nullopt, std::nullopt, true, 100000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        m_ctx.Clear();
        m_dir.Write("downloads/app.zip", "old content");
        m_server.Set("/files/app.zip", c.reply);
        m_options.expectedSize = c.expectedSize;
        const std::string url = m_server.Url() + "/files/app.zip";
        DownloadProgressTracker tracker;

        auto result = Download(url, &tracker, Target());

        if (!c.bound) {
            ASSERT_TRUE(result) << result.error().Message();
            EXPECT_TRUE(TempDir::Read(Target()) == PatternBody(c.size)) << "the downloaded file differs from the body";
            continue;
        }
        ASSERT_FALSE(result);
        const std::string expected = fmt::format(
            "failed to write a file downloaded {} to {}: response body exceeds the expected size of {} bytes\n", url,
            Target(), *c.bound);
        EXPECT_EQ(result.error().Message(), expected);
        EXPECT_EQ(m_ctx.LogTexts(LogLevel::Error), std::vector<std::string>{expected});
        EXPECT_LE(tracker.Current, *c.bound);
        if (c.fileMade) {
            ASSERT_TRUE(sizeOf(Target()));
            EXPECT_LE(*sizeOf(Target()), *c.bound);
        } else {
            EXPECT_FALSE(sizeOf(Target()));
        }
        // Refused, not broken off: the body was asked for once.
        EXPECT_EQ(m_server.RequestsFor("/files/app.zip").size(), 1u);
        m_server.ClearRequests();
    }
}

// A body that brings nothing for the stall bound breaks off: the resumption rules take over,
// and without retries left the download fails with the bytes that came. A server that never
// sends the head fails the request likewise.
TEST_F(DownloadTest, ABodyThatStallsBreaksOffAndIsResumed) {
    constexpr std::uint64_t size = 100000;
    constexpr std::uint64_t stallAt = 40000;
    const std::string body = PatternBody(size);
    m_options.stallTimeout = std::chrono::seconds(1);
    m_options.firstRetryDelay = std::chrono::milliseconds(1);
    // The stalled replies wait at this gate until the test ends.
    auto never = std::make_shared<Gate>();
    // A 200 for the first request and a 206 for a resumed one, which the server cuts to the
    // range asked for.
    const auto reply = [&](int status, bool stall) {
        Reply r;
        r.status = status;
        r.contentType = "application/zip";
        r.headers.emplace_back("ETag", "\"v1\"");
        r.body = body;
        if (stall) {
            r.holdAfter = stallAt;
            r.holdGate = never;
        }
        return r;
    };
    const std::string url = m_server.Url() + "/file";

    // The first answer stalls; the second request asks for the rest and gets it.
    m_server.SetSequence("/file", {reply(200, true), reply(206, false)});
    auto resumed = Download(url, nullptr, Target());
    ASSERT_TRUE(resumed) << resumed.error().Message();
    EXPECT_TRUE(TempDir::Read(Target()) == body) << "the downloaded file differs from the body";
    std::vector<std::string> ranges;
    std::vector<std::string> conditions;
    for (const auto& request : m_server.RequestsFor("/file")) {
        ranges.push_back(request.Header("Range"));
        conditions.push_back(request.Header("If-Range"));
    }
    EXPECT_EQ(ranges, (std::vector<std::string>{"", fmt::format("bytes={}-", stallAt)}));
    EXPECT_EQ(conditions, (std::vector<std::string>{"", "\"v1\""}));
    EXPECT_THAT(m_ctx.LogTexts(LogLevel::Warning),
                ElementsAre(fmt::format("download of {} broke off after {} bytes (no data received for 1 s); "
                                        "trying again",
                                        url, stallAt)));

    // Every answer stalls, and no retry is left: the bytes before the stall stay.
    m_options.retries = 0;
    m_ctx.Clear();
    m_server.Set("/file", reply(200, true));
    auto stalled = Download(url, nullptr, Target());
    ASSERT_FALSE(stalled);
    EXPECT_EQ(stalled.error().Message(), fmt::format("failed to write a file downloaded {} to {}: no data received "
                                                     "for 1 s\n",
                                                     url, Target()));
    EXPECT_EQ(TempDir::Read(Target()), body.substr(0, stallAt));

    // No head at all: the request fails and no file is made.
    m_ctx.Clear();
    Reply silent = Reply::Large(size);
    silent.holdBeforeHeaders = never;
    m_server.Set("/silent", silent);
    auto unanswered = Download(m_server.Url() + "/silent", nullptr, Target());
    ASSERT_FALSE(unanswered);
    EXPECT_EQ(unanswered.error().Message(), "failed to send a HTTP GET request: Get \"" + m_server.Url() +
                                                "/silent\": no data received for 1 s\n");
    EXPECT_FALSE(sizeOf(Target()));

    // The next download works.
    m_server.Set("/file", Reply::Large(size));
    auto next = Download(url, nullptr, Target());
    ASSERT_TRUE(next) << next.error().Message();
    EXPECT_TRUE(TempDir::Read(Target()) == body) << "the downloaded file differs from the body";
}

TEST_F(DownloadTest, FollowsHttpsRedirects) {
    TestServer other;
    other.Set("/final", Reply::Large(4000));
    m_server.Set("/relative", Reply::Redirect("/absolute", 301));
    m_server.Set("/absolute", Reply::Redirect(other.LocalhostUrl() + "/final", 307));

    auto tracker = RecordingTracker(Target());
    ASSERT_TRUE(Download(m_server.Url() + "/relative", &tracker, Target()));
    EXPECT_EQ(TempDir::Read(Target()), PatternBody(4000));
    EXPECT_EQ(tracker.Total, 4000u);
    EXPECT_EQ(other.RequestCount(), 1u);
}

TEST_F(DownloadTest, FailuresReportTheirStepAndLeaveTheWrittenState) {
    TestServer plain(TestServer::Options{.tls = false});
    plain.Set("/file", Reply::Large(100));

    const std::string https = m_server.Url();
    Reply shortBody = Reply::Text(PatternBody(1000));
    shortBody.declaredLength = 5000;
    Reply headOnly = Reply::Large(5000);
    headOnly.closeAfter = 0;
    m_server.Set("/missing", Reply::Text("not here", 404));
    m_server.Set("/no-content", Reply::Text("", 204));
    m_server.Set("/not-modified", Reply::Text("", 304));
    m_server.Set("/created", Reply::Text("made", 201));
    m_server.Set("/short", shortBody);
    m_server.Set("/head-only", headOnly);
    m_server.Set("/to-http", Reply::Redirect(plain.Url() + "/file"));
    m_server.Set("/loop", Reply::Redirect("/loop"));

    // Every row starts with an old file at the path, which goes first.
    ExpectFailure(https + "/missing", BadStatus(https + "/missing", "404 Not Found"), std::nullopt);
    ExpectFailure(https + "/no-content", BadStatus(https + "/no-content", "204 No Content"), std::nullopt);
    ExpectFailure(https + "/not-modified", BadStatus(https + "/not-modified", "304 Not Modified"), std::nullopt);
    ExpectFailure(https + "/created", BadStatus(https + "/created", "201 Created"), std::nullopt);
    ExpectFailure(https + "/short", WriteFailure(https + "/short", "transfer closed with 4000 bytes remaining to read"),
                  1000);
    ExpectFailure(https + "/head-only",
                  WriteFailure(https + "/head-only", "transfer closed with 5000 bytes remaining to read"), 0);
    ExpectFailure(plain.Url() + "/file", RequestFailure(plain.Url() + "/file", "unsupported protocol scheme \"http\""),
                  std::nullopt);
    ExpectFailure(https + "/to-http", RequestFailure(https + "/to-http", "unsupported protocol scheme \"http\""),
                  std::nullopt);
    ExpectFailure(https + "/loop", RequestFailure(https + "/loop", "Maximum (10) redirects followed"), std::nullopt);

    // The plain server never got as far as a request.
    EXPECT_EQ(plain.RequestCount(), 0u);
}

// A server whose certificate no anchor vouches for is refused before a request, whether the
// download trusts the extra anchor or the system's store alone; the system's own words for the
// refusal are in the row below.
TEST_F(DownloadTest, AServerThatNoAnchorVouchesForGetsNoRequest) {
    const auto otherCa = TestCa::Create();
    TestServer stranger(TestServer::Options{.ca = otherCa.get()});
    stranger.Set("/file", Reply::Large(100));
    m_server.Set("/file", Reply::Large(100));
    const std::string extraAnchor = m_options.caFile;
    const struct {
        const char* what;
        std::string url;
        std::string caFile;
    } cases[] = {
        {"a stranger, with the extra anchor", stranger.Url() + "/file", extraAnchor},
        {"a stranger, with the system's store alone", stranger.Url() + "/file", ""},
        {"the test server, with the system's store alone", m_server.Url() + "/file", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        m_ctx.Clear();
        m_dir.Write("downloads/app.zip", "old content");
        m_options.caFile = c.caFile;
        auto result = Download(c.url, nullptr, Target());
        ASSERT_FALSE(result);
        const std::string refused = "failed to send a HTTP GET request: Get \"" + c.url + "\": ";
        EXPECT_TRUE(result.error().Message().starts_with(refused)) << result.error().Message();
        EXPECT_THAT(m_ctx.LogTexts(LogLevel::Error), ElementsAre(result.error().Message()));
        EXPECT_FALSE(sizeOf(Target()));
    }
    EXPECT_EQ(stranger.RequestCount(), 0u);
    EXPECT_EQ(m_server.RequestCount(), 0u);
}

// The failures that libcurl words itself: an empty reply, a certificate no anchor vouches for,
// and a reset part-way, which leaves what arrived before it.
TEST_F(DownloadTest, FailuresInTheHttpLibrarysWords) {
    const auto otherCa = TestCa::Create();
    TestServer stranger(TestServer::Options{.ca = otherCa.get()});
    stranger.Set("/file", Reply::Large(100));
    const std::string https = m_server.Url();
    Reply noResponse = Reply::Large(10);
    noResponse.dropConnection = true;
    Reply reset = Reply::Large(200000);
    reset.closeAfter = 40000;
    reset.reset = true;
    m_server.Set("/no-response", noResponse);
    m_server.Set("/reset", reset);

    ExpectFailure(https + "/no-response", RequestFailure(https + "/no-response", "Empty reply from server"),
                  std::nullopt);
    ExpectFailure(stranger.Url() + "/file",
                  RequestFailure(stranger.Url() + "/file", "SSL certificate problem: unable to get local issuer certificate"),
                  std::nullopt);
    EXPECT_EQ(stranger.RequestCount(), 0u);

    m_ctx.Clear();
    auto result = Download(https + "/reset", nullptr, Target());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().Message(), WriteFailure(https + "/reset", "Recv failure: Connection reset by peer"));
    ASSERT_TRUE(sizeOf(Target()));
    EXPECT_LE(*sizeOf(Target()), 40000u);
    EXPECT_EQ(TempDir::Read(Target()), PatternBody(*sizeOf(Target())));
}

TEST_F(DownloadTest, ADeclaredLengthBeyondTheFreeDiskSpaceIsRefusedBeforeTheFileIsMade) {
    auto freeBefore = platform::FreeSpace(m_dir.Path());
    ASSERT_TRUE(freeBefore) << freeBefore.error().Message();
    // Far more than the disk has, and half of what it has: the second passes the check and
    // then breaks off, because the server sends only a few bytes of either.
    const std::uint64_t tooMuch = *freeBefore + (1ull << 40);
    const std::uint64_t fits = *freeBefore / 2;
    Reply huge = Reply::Text("abc");
    huge.declaredLength = tooMuch;
    Reply half = Reply::Text("abc");
    half.declaredLength = fits;
    m_server.Set("/huge", huge);
    m_server.Set("/half", half);

    // The target's folders do not exist yet: they are made before the free space is read.
    const std::string path = m_dir.Sub("fresh/sub/app.zip");
    const std::string url = m_server.Url() + "/huge";
    auto tracker = RecordingTracker(path);
    auto result = Download(url, &tracker, path);
    auto freeAfter = platform::FreeSpace(m_dir.Path());
    ASSERT_TRUE(freeAfter) << freeAfter.error().Message();

    ASSERT_FALSE(result);
    const std::string message = result.error().Message();
    EXPECT_THAT(m_ctx.LogTexts(LogLevel::Error), ElementsAre(message));
    // The space left changes while other programs write, so the number the download saw is
    // read back from the message and held against what the test saw before and after.
    const std::string head = "not enough disk space: need " + std::to_string(tooMuch) + " bytes, have ";
    const std::string tail = " bytes";
    ASSERT_TRUE(message.starts_with(head) && message.ends_with(tail)) << message;
    const std::string number = message.substr(head.size(), message.size() - head.size() - tail.size());
    std::uint64_t have = 0;
    const auto parsed = std::from_chars(number.data(), number.data() + number.size(), have);
    ASSERT_TRUE(parsed.ec == std::errc() && parsed.ptr == number.data() + number.size()) << message;
    constexpr std::uint64_t kSlack = 1ull << 30;
    EXPECT_GE(have + kSlack, std::min(*freeBefore, *freeAfter)) << message;
    EXPECT_LE(have, std::max(*freeBefore, *freeAfter) + kSlack) << message;
    // No file, no byte through the tracker.
    EXPECT_FALSE(sizeOf(path));
    EXPECT_TRUE(m_calls.empty());
    EXPECT_EQ(tracker.Current, 0u);

    // An old file at the path is gone all the same, as with every failure after the request.
    m_ctx.Clear();
    m_dir.Write("fresh/sub/app.zip", "old content");
    result = Download(url, nullptr, path);
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().Message().starts_with(head)) << result.error().Message();
    EXPECT_FALSE(sizeOf(path));

    // A length the disk can hold goes through the check to the body.
    m_ctx.Clear();
    const std::string halfUrl = m_server.Url() + "/half";
    result = Download(halfUrl, nullptr, path);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().Message(), "failed to write a file downloaded " + halfUrl + " to " + path +
                                            ": transfer closed with " + std::to_string(fits - 3) +
                                            " bytes remaining to read\n");
    EXPECT_EQ(TempDir::Read(path), "abc");
}

TEST_F(DownloadTest, TheServerCertificateIsCheckedAgainstTheSystemStoreByDefault) {
    m_server.Set("/file", Reply::Large(100));
    m_options.caFile.clear();
    auto result = Download(m_server.Url() + "/file", nullptr, Target());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().Message(), "failed to send a HTTP GET request: Get \"" + m_server.Url() +
                                            "/file\": SSL certificate problem: unable to get local issuer certificate\n");
    EXPECT_FALSE(sizeOf(Target()));

    m_options.caFile = m_dir.Write("not-a-certificate.pem", "garbage");
    result = Download(m_server.Url() + "/file", nullptr, Target());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().Message(), "failed to send a HTTP GET request: Get \"" + m_server.Url() +
                                            "/file\": cannot load the trust anchors in " + m_options.caFile + "\n");
}

// The file is written in large pieces as the body comes and once more at its end. A disk that
// fills up at any of those writes fails the download with the write's own error, once, and the
// file keeps what was written before: the first write, one mid-way, or the last (a body smaller
// than one piece has only that one). Where the pieces begin depends on how the body arrives, so
// the mid-way row only knows that the file stops at a write at or past 1 MiB.
TEST_F(DownloadTest, ADiskThatFillsUpFailsTheDownloadAtWhicheverWrite) {
    constexpr std::uint64_t MiB = 1024 * 1024;
    const std::string path = Target();
    struct Case {
        const char* name;
        std::uint64_t size;
        std::uint64_t fullFrom;  // writes that begin at this offset or later fail
    } cases[] = {
        {"the only write, at the end", 100000, 0},
        {"the first write", 2 * MiB + 100000, 0},
        {"a write mid-way", 2 * MiB + 100000, MiB},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_ctx.Clear();
        m_server.Set("/file", Reply::Large(c.size));
        const std::string url = m_server.Url() + "/file";
        platform::SetWriteFaultForTesting([&](const std::string& written, std::uint64_t offset) {
            return written == path && offset >= c.fullFrom ? ENOSPC : 0;
        });
        auto result = Download(url, nullptr, path);
        platform::SetWriteFaultForTesting(nullptr);
        ASSERT_FALSE(result);
        const std::string message = "failed to write a file downloaded " + url + " to " + path + ": write " + path +
                                    ": no space left on device\n";
        EXPECT_EQ(result.error().Message(), message);
        EXPECT_THAT(m_ctx.LogTexts(LogLevel::Error), ElementsAre(message));
        const auto kept = sizeOf(path);
        ASSERT_TRUE(kept);
        EXPECT_GE(*kept, c.fullFrom);
        EXPECT_LT(*kept, c.size);
        if (c.fullFrom == 0) {
            EXPECT_EQ(*kept, 0u);
        }
        EXPECT_EQ(TempDir::Read(path), PatternBody(*kept));

        // With room again, the same download is whole.
        ASSERT_TRUE(Download(url, nullptr, path));
        EXPECT_EQ(TempDir::Read(path), PatternBody(c.size));
    }
}

TEST_F(DownloadTest, CancellingTheContextAbortsARequestThatWaitsForItsAnswer) {
    auto gate = std::make_shared<Gate>();
    Reply held = Reply::Large(1000);
    held.holdBeforeHeaders = gate;
    m_server.Set("/held", held);

    auto pending = std::async(std::launch::async, [&] { return Download(m_server.Url() + "/held", nullptr, Target()); });
    ASSERT_TRUE(gate->WaitReached());
    m_ctx.Cancel();
    ASSERT_EQ(pending.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    gate->Open();

    auto result = pending.get();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().Message(),
              "failed to send a HTTP GET request: Get \"" + m_server.Url() + "/held\": context canceled\n");
    EXPECT_TRUE(Is(result.error(), ErrorCode::Canceled));
    EXPECT_FALSE(sizeOf(Target()));
}

TEST_F(DownloadTest, ACancelTokenStopsTheBodyAndKeepsThePartialFile) {
    m_server.Set("/big", Reply::Large(64ull * 1024 * 1024));
    CancelToken token;
    m_options.cancel = &token;
    DownloadProgressTracker tracker;
    tracker.Progress = [&](std::uint64_t, std::uint64_t) { token.Cancel(); };

    const std::string url = m_server.Url() + "/big";
    auto result = Download(url, &tracker, Target());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().Message(),
              "failed to write a file downloaded " + url + " to " + Target() + ": context canceled\n");
    EXPECT_TRUE(Is(result.error(), ErrorCode::Canceled));
    // The chunk reported before the cancellation was written; nothing after it.
    EXPECT_EQ(sizeOf(Target()), tracker.Current);
    EXPECT_LE(tracker.Current, 32u * 1024);
}

}  // namespace
}  // namespace launcher::net
