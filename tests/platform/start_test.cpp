// How programs are started, read back by the started program itself (support/start_probe.cpp),
// on Linux and under Wine: what a hidden start and the null device do on each system, and the
// URL handler started the way the launcher starts it.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

#include "platform/system.h"
#include "support/start_probe.h"
#include "support/temp_dir.h"

#ifndef _WIN32
#include <unistd.h>
#endif

namespace launcher::platform {
namespace {

using testing::StartProbeProgram;
using testing::StartProbeRecord;
using testing::TempDir;
using Fields = std::map<std::string, std::string>;

#ifndef _WIN32
// What a stream inherited from this process reads as in the probe.
std::string ownStream(int fd) {
    char target[4096];
    const ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), target, sizeof target - 1);
    if (n < 0) return "closed";
    return std::string(target, static_cast<size_t>(n)) == "/dev/null" ? "null" : "other";
}
#endif

// The fields a start with these options must show in the started program.
Fields expected(const StartOptions& options) {
#ifdef _WIN32
    Fields f;
    f["showwindow"] = options.hidden ? "yes" : "no";
    if (options.hidden) f["show"] = "0";  // SW_HIDE
    f["stdhandles"] = options.nullStreams ? "yes" : "no";
    if (options.nullStreams) f["stdin"] = f["stdout"] = f["stderr"] = "null";
    return f;
#else
    // No window flags on Linux: the streams and the session say it all.
    return Fields{{"stdin", "null"},
                  {"stdout", options.nullStreams ? "null" : ownStream(1)},
                  {"stderr", options.nullStreams ? "null" : ownStream(2)},
                  {"session", "own"}};
#endif
}

void expectFields(const Fields& got, const Fields& want) {
    ASSERT_FALSE(got.empty()) << "the probe wrote no record";
    for (const auto& [name, value] : want) {
        auto it = got.find(name);
        ASSERT_NE(it, got.end()) << name;
        EXPECT_EQ(it->second, value) << name;
    }
}

TEST(StartTest, TheStartedProgramSeesTheStartItWasAskedFor) {
    struct Row {
        const char* name;
        StartOptions options;
    } rows[] = {
        // LaunchApp's start: shown, quiet streams.
        {"shown, streams on the null device", {.workingDir = {}, .hidden = false, .nullStreams = true, .environment = {}}},
        // The updater's start.
        {"hidden, streams on the null device", {.workingDir = {}, .hidden = true, .nullStreams = true, .environment = {}}},
        // The updater's start of the new launcher.
        {"shown, streams inherited", {.workingDir = {}, .hidden = false, .nullStreams = false, .environment = {}}},
    };
    for (auto& row : rows) {
        SCOPED_TRACE(row.name);
        TempDir dir;
        std::filesystem::create_directories(dir.Sub("work"));
        row.options.workingDir = dir.Sub("work");
        StartProbeRecord record(dir.Sub("record"));
        ASSERT_TRUE(RealSystem().StartProcess(StartProbeProgram(), {"one", "two words"}, row.options));
        const Fields got = record.Wait();
        expectFields(got, expected(row.options));
        expectFields(got, {{"args", "2"}, {"arg1", "one"}, {"arg2", "two words"}});
        EXPECT_TRUE(std::filesystem::equivalent(got.at("cwd"), dir.Sub("work"))) << got.at("cwd");
    }
}

// The URL handler is started shown, so that the browser it opens shows too; its own streams
// go to the null device.
TEST(StartTest, TheUrlHandlerIsStartedShown) {
    TempDir dir;
    StartProbeRecord record(dir.Sub("record"));
#ifdef _WIN32
    // rundll32 url.dll,FileProtocolHandler opens a program's path by running it, and hands on
    // the way rundll32 itself was asked to show (SW_HIDE when started hidden, SW_SHOWDEFAULT
    // otherwise): the probe reads that back, as a browser would get it.
    std::string program = StartProbeProgram();
    for (char& c : program) {
        if (c == '/') c = '\\';
    }
    auto opened = RealSystem().OpenUrl(program);
    ASSERT_TRUE(opened) << opened.error().Message();
    const Fields got = record.Wait();
    expectFields(got, {{"showwindow", "yes"}, {"show", "10"}});  // SW_SHOWDEFAULT, not SW_HIDE (0)
#else
    // xdg-open is looked up on PATH: the probe stands in for it.
    std::filesystem::create_directories(dir.Sub("bin"));
    std::filesystem::copy_file(StartProbeProgram(), dir.Sub("bin/xdg-open"));
    const char* path = std::getenv("PATH");
    const std::string saved = path != nullptr ? path : "";
    ::setenv("PATH", (dir.Sub("bin") + ":" + saved).c_str(), 1);
    auto opened = RealSystem().OpenUrl("https://example.com/news?a=1&b=2");
    ::setenv("PATH", saved.c_str(), 1);
    ASSERT_TRUE(opened) << opened.error().Message();
    const Fields got = record.Wait();
    expectFields(got, {{"stdin", "null"}, {"stdout", "null"}, {"stderr", "null"}, {"session", "own"},
                       {"args", "1"}, {"arg1", "https://example.com/news?a=1&b=2"}});
#endif
}

}  // namespace
}  // namespace launcher::platform
