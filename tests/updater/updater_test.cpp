#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include "../../updater/updater.h"
#include "support/temp_dir.h"

extern char** environ;

namespace launcher {
namespace {

using ::testing::ElementsAre;
using ::testing::MatchesRegex;
using testing::TempDir;

pid_t spawn(const std::vector<std::string>& argv, const std::string& cwd) {
    std::vector<char*> raw;
    std::vector<std::string> copy = argv;
    for (auto& a : copy) raw.push_back(a.data());
    raw.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, copy[0].c_str(), &actions, nullptr, raw.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    EXPECT_EQ(rc, 0);
    return pid;
}

int waitExit(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool waitFor(const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return condition();
}

// The log's lines without their date-and-time prefix, which is checked once per line.
std::vector<std::string> logLines(const std::string& file) {
    std::vector<std::string> lines;
    std::string text = TempDir::Read(file);
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        EXPECT_THAT(line, MatchesRegex("[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} .*"));
        lines.push_back(line.size() >= 20 ? line.substr(20) : line);
        start = end + 1;
    }
    return lines;
}

class UpdaterTest : public ::testing::Test {
protected:
    // A "launcher" that records that it started, and with how many arguments.
    std::string writeLauncher(const std::string& name, const std::string& mark) {
        const std::string file = dir.Write(name, "#!/bin/sh\necho \"$#\" > " + dir.Sub(mark) + "\n");
        ::chmod(file.c_str(), 0755);
        return file;
    }
    int runUpdater(const std::vector<std::string>& args) {
        std::vector<std::string> argv{UPDATER_BINARY};
        argv.insert(argv.end(), args.begin(), args.end());
        return waitExit(spawn(argv, dir.Path()));
    }
    TempDir dir;
};

TEST_F(UpdaterTest, WaitsForTheRunningLauncherThenSwapsAndStarts) {
    // The old launcher is a real running program: a copy of sleep.
    const std::string target = dir.Sub("launcher.exe");
    std::filesystem::copy_file("/bin/sleep", target);
    const pid_t old = spawn({target, "600"}, dir.Path());
    const std::string newFile = writeLauncher(".tmp/launcher.exe", "new-started");

    const pid_t updater = spawn({UPDATER_BINARY, newFile, target, "true"}, dir.Path());
    // Let three attempts fail, then end the old launcher.
    ASSERT_TRUE(waitFor([&] {
        const std::string log = TempDir::Read(dir.Sub("updater.log"));
        size_t count = 0;
        for (size_t at = log.find("failed to remove"); at != std::string::npos; at = log.find("failed to remove", at + 1))
            ++count;
        return count >= 3;
    }));
    ::kill(old, SIGKILL);
    waitExit(old);
    EXPECT_EQ(waitExit(updater), 0);

    const std::string busy = "failed to remove \"" + target + "\": remove " + target + ": text file busy";
    const auto lines = logLines(dir.Sub("updater.log"));
    ASSERT_GE(lines.size(), 9u);
    EXPECT_EQ(lines[0], "removing \"" + target + "\"");
    EXPECT_EQ(lines[1], "attempt 1");
    EXPECT_EQ(lines[2], busy);
    EXPECT_EQ(lines[3], "attempt 2");
    EXPECT_EQ(lines[4], busy);
    EXPECT_EQ(lines[5], "attempt 3");
    EXPECT_EQ(lines[6], busy);
    // Attempt 4 at the earliest succeeds, depending on how quickly the old process went.
    const size_t n = lines.size();
    EXPECT_EQ(lines[n - 3], "removed \"" + target + "\"");
    EXPECT_EQ(lines[n - 2], "renaming \"" + newFile + "\" to \"" + target + "\"");
    EXPECT_EQ(lines[n - 1], "starting \"" + target + "\"");

    EXPECT_FALSE(std::filesystem::exists(newFile));
    ASSERT_TRUE(waitFor([&] { return TempDir::Read(dir.Sub("new-started")) == "0\n"; }));
    EXPECT_THAT(TempDir::Read(target), ::testing::HasSubstr("new-started"));
}

TEST_F(UpdaterTest, MovesTheNewFileWhenThereIsNoTarget) {
    const std::string newFile = writeLauncher(".tmp/launcher.exe", "new-started");
    EXPECT_EQ(runUpdater({newFile, "launcher.exe", "true"}), 0);
    const std::string target = dir.Sub("launcher.exe");
    EXPECT_THAT(logLines(dir.Sub("updater.log")),
                ElementsAre("removing \"launcher.exe\"", "renaming \"" + newFile + "\" to \"launcher.exe\"",
                            "starting \"" + target + "\""));
    ASSERT_TRUE(waitFor([&] { return TempDir::Read(dir.Sub("new-started")) == "0\n"; }));
}

TEST_F(UpdaterTest, DetailLinesNeedExactlyTrueButFatalLinesAlwaysAppear) {
    dir.Write("afile", "");
    const std::string target = dir.Sub("afile/launcher.exe");
    const std::vector<std::vector<std::string>> commandLines = {
        {"new.exe", target}, {"new.exe", target, "True"}, {"new.exe", target, "1"}, {"new.exe", target, "TRUE"}};
    for (const auto& args : commandLines) {
        SCOPED_TRACE(args.size() > 2 ? args[2] : "no flag");
        std::filesystem::remove(dir.Sub("updater.log"));
        EXPECT_EQ(runUpdater(args), 1);
        EXPECT_THAT(logLines(dir.Sub("updater.log")),
                    ElementsAre("failed to check if file exists: stat " + target + ": not a directory"));
    }
}

TEST_F(UpdaterTest, AMissingNewFileKeepsAndRestartsTheOldLauncher) {
    const std::string target = writeLauncher("launcher.exe", "old-started");
    const std::string oldContent = TempDir::Read(target);
    dir.Write("notexist.log", "left from before");
    const std::string newFile = dir.Sub(".tmp/launcher.exe");

    EXPECT_EQ(runUpdater({newFile, target, "true"}), updater::ExitNewFileMissing);
    EXPECT_EQ(TempDir::Read(dir.Sub("notexist.log")), "");
    EXPECT_EQ(TempDir::Read(target), oldContent);
    EXPECT_THAT(logLines(dir.Sub("updater.log")),
                ElementsAre("removing \"" + target + "\"", "file \"" + newFile + "\" does not exist",
                            "starting \"" + target + "\""));
    ASSERT_TRUE(waitFor([&] { return TempDir::Read(dir.Sub("old-started")) == "0\n"; }));
}

TEST_F(UpdaterTest, RunsAppendToOneLog) {
    dir.Write("updater.log", "earlier\n");
    for (int run = 0; run < 2; ++run) {
        const std::string newFile = writeLauncher(".tmp/launcher.exe", "new-started");
        EXPECT_EQ(runUpdater({newFile, dir.Sub("launcher.exe")}), 0);
    }
    const std::string log = TempDir::Read(dir.Sub("updater.log"));
    EXPECT_EQ(log, "earlier\n");  // detail lines are off and nothing failed
    EXPECT_EQ(std::filesystem::status(dir.Sub("updater.log")).permissions() & std::filesystem::perms::all,
              std::filesystem::perms(0644));
}

TEST_F(UpdaterTest, RefusesAShortCommandLineWithoutTouchingAnything) {
    EXPECT_EQ(runUpdater({}), updater::ExitUsage);
    EXPECT_EQ(runUpdater({"only-one"}), updater::ExitUsage);
    EXPECT_FALSE(std::filesystem::exists(dir.Sub("updater.log")));
}

TEST(UpdaterQuoteTest, EscapesLikeAQuotedString) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"C:/Games/Launcher/launcher.exe", "\"C:/Games/Launcher/launcher.exe\""},
        {"a\"b", "\"a\\\"b\""},
        {"a\\b", "\"a\\\\b\""},
        {"tab\there\n", "\"tab\\there\\n\""},
        {"\x01", "\"\\x01\""},
        {"héllo", "\"héllo\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(updater::Quote(c.in), c.out);
    }
}

}  // namespace
}  // namespace launcher
