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
#include "core/semver.h"
#include "handover/record.h"
#include "marker/marker.h"
#include "core/path.h"
#include "platform/lock.h"
#include "platform/process.h"
#include "platform/system.h"
#include "support/digest.h"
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
    void SetUp() override {
        // The updater works only inside its own folder, as "updater.exe" beside the launcher.
        std::filesystem::copy_file(UPDATER_BINARY, updater);
        std::filesystem::permissions(updater, std::filesystem::perms::owner_all);
    }
    // A "launcher" script that records that it started, and with how many arguments.
    std::string writeLauncher(const std::string& name, const std::string& mark) {
        const std::string file = dir.Write(name, "#!/bin/sh\necho \"$#\" > " + dir.Sub(mark) + "\n");
        ::chmod(file.c_str(), 0755);
        return file;
    }
    // A stand-in launcher (a real program) that behaves as `mode` says; see standin_launcher.cpp.
    std::string writeStandIn(const std::string& name, const std::string& mode, const std::string& who) {
        const std::string file = dir.Write(name, TempDir::Read(STANDIN_LAUNCHER) + "\nMODE=" + mode + " " + who + "\n");
        ::chmod(file.c_str(), 0755);
        return file;
    }
    // A file that no system starts, though it has the execute bit: a few words of text.
    std::string writeNotAProgram(const std::string& name) {
        const std::string file = dir.Write(name, "this is not a program, only text\n");
        ::chmod(file.c_str(), 0755);
        return file;
    }
    int runUpdater(const std::vector<std::string>& args, const std::string& cwd = {}) {
        return waitExit(startUpdater(args, cwd));
    }
    pid_t startUpdater(const std::vector<std::string>& args, const std::string& cwd = {}) {
        std::vector<std::string> argv{updater};
        argv.insert(argv.end(), args.begin(), args.end());
        return spawn(argv, cwd.empty() ? dir.Path() : cwd);
    }
    // The record the launcher writes before it starts the updater.
    handover::Record stagedRecord(const std::string& newFile) {
        handover::Record r;
        r.newFile = newFile;
        r.target = target;
        r.kept = target + ".old";
        r.oldVersion = "1.0.0";
        r.newVersion = "2.0.0";
        r.size = std::filesystem::file_size(newFile);
        r.digest = "sha256:" + testing::Sha256Hex(TempDir::Read(newFile));
        r.confirmTimeoutMs = 20000;
        return r;
    }
    std::string starts() { return TempDir::Read(dir.Sub("starts.txt")); }
    std::string markerVersion() {
        auto v = marker::ReadVersion(dir.Path());
        return v ? v->String() : "unreadable";
    }

    TempDir dir;
    const std::string updater = dir.Sub("updater.exe");
    const std::string target = dir.Sub("launcher.exe");
};

TEST_F(UpdaterTest, WaitsForTheRunningLauncherThenSwapsAndStarts) {
    // The old launcher is a real running program: a copy of sleep.
    std::filesystem::copy_file("/bin/sleep", target);
    const pid_t old = spawn({target, "600"}, dir.Path());
    const std::string newFile = writeLauncher(".tmp/launcher.exe", "new-started");

    const pid_t run = startUpdater({newFile, target, "true"});
    // Let three attempts find it running, then end the old launcher.
    ASSERT_TRUE(waitFor([&] {
        const std::string log = TempDir::Read(dir.Sub("updater.log"));
        size_t count = 0;
        for (size_t at = log.find("is still running"); at != std::string::npos; at = log.find("is still running", at + 1))
            ++count;
        return count >= 3;
    }));
    // While it waits, the old launcher is still at its path.
    EXPECT_TRUE(std::filesystem::exists(target));
    ::kill(old, SIGKILL);
    waitExit(old);
    EXPECT_EQ(waitExit(run), 0);

    const std::string busy = "\"" + target + "\" is still running";
    const auto lines = logLines(dir.Sub("updater.log"));
    ASSERT_GE(lines.size(), 11u);
    EXPECT_EQ(lines[0], "removing \"" + target + "\"");
    EXPECT_EQ(lines[1], "attempt 1");
    EXPECT_EQ(lines[2], busy);
    EXPECT_EQ(lines[3], "attempt 2");
    EXPECT_EQ(lines[4], busy);
    EXPECT_EQ(lines[5], "attempt 3");
    EXPECT_EQ(lines[6], busy);
    const size_t n = lines.size();
    EXPECT_EQ(lines[n - 4], "keeping \"" + target + "\" as \"" + target + ".old\"");
    EXPECT_EQ(lines[n - 3], "renaming \"" + newFile + "\" to \"" + target + "\"");
    EXPECT_EQ(lines[n - 2], "removed \"" + target + "\"");
    EXPECT_EQ(lines[n - 1], "starting \"" + target + "\"");

    EXPECT_FALSE(std::filesystem::exists(newFile));
    EXPECT_FALSE(std::filesystem::exists(target + ".old")) << "without a record nobody confirms: the old file goes";
    ASSERT_TRUE(waitFor([&] { return TempDir::Read(dir.Sub("new-started")) == "0\n"; }));
    EXPECT_THAT(TempDir::Read(target), ::testing::HasSubstr("new-started"));
}

// The old launcher's process may be gone while its folder lock is still held (by a launcher
// that has not ended yet): the new launcher is started only once the lock is free, and the
// updater itself keeps nothing of it.
TEST_F(UpdaterTest, WaitsForTheLauncherLockToBeFree) {
    const std::string old = writeLauncher("launcher.exe", "old-started");
    const std::string oldContent = TempDir::Read(old);
    const std::string newFile = writeLauncher(".tmp/launcher.exe", "new-started");
    const std::string lockFile = dir.Sub(platform::LauncherLockName);
    auto held = platform::FileLock::TryAcquire(lockFile);
    ASSERT_TRUE(held && *held);

    const pid_t run = startUpdater({newFile, target, "true"});
    ASSERT_TRUE(waitFor([&] { return TempDir::Read(dir.Sub("updater.log")).find("is still held") != std::string::npos; }));
    EXPECT_EQ(TempDir::Read(target), oldContent);
    EXPECT_FALSE(std::filesystem::exists(dir.Sub("new-started")));
    (*held)->Release();
    EXPECT_EQ(waitExit(run), 0);
    ASSERT_TRUE(waitFor([&] { return TempDir::Read(dir.Sub("new-started")) == "0\n"; }));
    const auto lines = logLines(dir.Sub("updater.log"));
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[1], "attempt 1");
    EXPECT_EQ(lines[2], "\"" + lockFile + "\" is still held");
    // The lock is free again for the launcher the updater started.
    auto after = platform::FileLock::TryAcquire(lockFile);
    ASSERT_TRUE(after) << after.error().Message();
    EXPECT_TRUE(after->has_value());
}

TEST_F(UpdaterTest, MovesTheNewFileWhenThereIsNoTarget) {
    const std::string newFile = writeLauncher(".tmp/launcher.exe", "new-started");
    EXPECT_EQ(runUpdater({newFile, target, "true"}), 0);
    EXPECT_THAT(logLines(dir.Sub("updater.log")),
                ElementsAre("removing \"" + target + "\"", "renaming \"" + newFile + "\" to \"" + target + "\"",
                            "starting \"" + target + "\""));
    ASSERT_TRUE(waitFor([&] { return TempDir::Read(dir.Sub("new-started")) == "0\n"; }));
}

TEST_F(UpdaterTest, DetailLinesNeedExactlyTrueButFatalLinesAlwaysAppear) {
    dir.Write("afile", "");
    const std::string inFile = dir.Sub("afile/launcher.exe");
    const std::string newFile = dir.Sub("new.exe");
    const std::vector<std::vector<std::string>> commandLines = {
        {newFile, inFile}, {newFile, inFile, "True"}, {newFile, inFile, "1"}, {newFile, inFile, "TRUE"}};
    for (const auto& args : commandLines) {
        SCOPED_TRACE(args.size() > 2 ? args[2] : "no flag");
        std::filesystem::remove(dir.Sub("updater.log"));
        EXPECT_EQ(runUpdater(args), 1);
        EXPECT_THAT(logLines(dir.Sub("updater.log")),
                    ElementsAre("failed to check if file exists: stat " + inFile + ": not a directory"));
    }
}

TEST_F(UpdaterTest, PathsOutsideItsOwnFolderAreRefusedAndNothingIsTouched) {
    const std::string old = writeLauncher("launcher.exe", "old-started");
    const std::string content = TempDir::Read(old);
    TempDir elsewhere;
    const std::string foreign = elsewhere.Write("launcher.exe", "elsewhere");
    const struct {
        const char* name;
        std::string newFile;
        std::string target;
        std::string refused;
    } cases[] = {
        {"relative new file", ".tmp/launcher.exe", target, ".tmp/launcher.exe"},
        {"relative target", dir.Sub(".tmp/launcher.exe"), "launcher.exe", "launcher.exe"},
        {"target in another folder", dir.Sub(".tmp/launcher.exe"), foreign, foreign},
        {"new file leaving the folder", dir.Sub("../x/launcher.exe"), target, dir.Sub("../x/launcher.exe")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(dir.Sub("updater.log"));
        EXPECT_EQ(runUpdater({c.newFile, c.target}), 1);
        EXPECT_THAT(logLines(dir.Sub("updater.log")),
                    ElementsAre("refusing \"" + c.refused + "\": not an absolute path inside \"" + dir.Path() + "\""));
        EXPECT_EQ(TempDir::Read(old), content);
        EXPECT_EQ(TempDir::Read(foreign), "elsewhere");
    }
}

TEST_F(UpdaterTest, AMissingNewFileKeepsAndRestartsTheOldLauncher) {
    writeLauncher("launcher.exe", "old-started");
    const std::string oldContent = TempDir::Read(target);
    dir.Write("notexist.log", "left from before");
    const std::string newFile = dir.Sub(".tmp/launcher.exe");

    EXPECT_EQ(runUpdater({newFile, target, "true"}), updater::ExitNewFileMissing);
    EXPECT_EQ(TempDir::Read(dir.Sub("notexist.log")), "");
    EXPECT_EQ(TempDir::Read(target), oldContent);
    EXPECT_THAT(logLines(dir.Sub("updater.log")),
                ElementsAre("removing \"" + target + "\"", "file \"" + newFile + "\" does not exist",
                            "the new launcher \"" + newFile + "\" is missing; the old one stays",
                            "starting \"" + target + "\""));
    ASSERT_TRUE(waitFor([&] { return TempDir::Read(dir.Sub("old-started")) == "0\n"; }));
}

TEST_F(UpdaterTest, RunsAppendToOneLogInItsOwnFolder) {
    dir.Write("updater.log", "earlier\n");
    // Started from a folder it may not write to: the log is still its own folder's.
    for (int run = 0; run < 2; ++run) {
        const std::string newFile = writeLauncher(".tmp/launcher.exe", "new-started");
        EXPECT_EQ(runUpdater({newFile, target}, "/proc"), 0);
    }
    const std::string log = TempDir::Read(dir.Sub("updater.log"));
    EXPECT_EQ(log, "earlier\n");  // detail lines are off and nothing failed
    EXPECT_EQ(std::filesystem::status(dir.Sub("updater.log")).permissions() & std::filesystem::perms::all,
              std::filesystem::perms(0644));
}

TEST_F(UpdaterTest, ALogThatCannotBeOpenedGoesToStandardErrorAndTheUpdateGoesOn) {
    std::filesystem::create_directory(dir.Sub("updater.log"));
    const std::string newFile = writeLauncher(".tmp/launcher.exe", "new-started");
    EXPECT_EQ(runUpdater({newFile, target}), 0);
    ASSERT_TRUE(waitFor([&] { return TempDir::Read(dir.Sub("new-started")) == "0\n"; }));
}

TEST_F(UpdaterTest, RefusesAShortCommandLineWithoutTouchingAnything) {
    EXPECT_EQ(runUpdater({}), updater::ExitUsage);
    EXPECT_EQ(runUpdater({"only-one"}), updater::ExitUsage);
    EXPECT_FALSE(std::filesystem::exists(dir.Sub("updater.log")));
}

// The hand-over with its record: after every row there is a launcher at its path that starts,
// and the marker names the one in place.
TEST_F(UpdaterTest, AConfirmedHandOverLeavesTheNewLauncherAndCleansUp) {
    writeStandIn("launcher.exe", "confirm", "old");
    ASSERT_TRUE(marker::WriteVersion(dir.Path(), *Semver::Parse("1.0.0")));
    const std::string newFile = writeStandIn(".tmp/launcher.exe", "confirm", "new");
    const std::string newContent = TempDir::Read(newFile);
    ASSERT_TRUE(handover::Write(dir.Path(), stagedRecord(newFile)));

    EXPECT_EQ(runUpdater({newFile, target, "true"}), 0);
    EXPECT_EQ(TempDir::Read(target), newContent);
    EXPECT_EQ(markerVersion(), "2.0.0");
    EXPECT_EQ(starts(), "new started\n");
    EXPECT_FALSE(std::filesystem::exists(target + ".old"));
    EXPECT_FALSE(std::filesystem::exists(dir.Sub(handover::RecordName)));
    platform::KillProcessesRunning(target);
}

TEST_F(UpdaterTest, ANewLauncherThatDoesNotComeUpIsRolledBack) {
    const struct {
        const char* mode;
        std::string reason;
    } cases[] = {
        {"exit", "the new launcher exited before it was up; the old launcher is back"},
        {"silent", "the new launcher did not answer within 300 ms; the old launcher is back"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        std::filesystem::remove(dir.Sub("starts.txt"));
        writeStandIn("launcher.exe", "silent", "old");
        const std::string oldContent = TempDir::Read(target);
        ASSERT_TRUE(marker::WriteVersion(dir.Path(), *Semver::Parse("1.0.0")));
        const std::string newFile = writeStandIn(".tmp/launcher.exe", c.mode, "new");
        handover::Record record = stagedRecord(newFile);
        record.confirmTimeoutMs = 300;
        ASSERT_TRUE(handover::Write(dir.Path(), record));

        EXPECT_EQ(runUpdater({newFile, target}), updater::ExitRolledBack);
        EXPECT_EQ(TempDir::Read(target), oldContent);
        EXPECT_EQ(markerVersion(), "1.0.0");
        auto after = handover::Read(dir.Path());
        ASSERT_TRUE(after && *after);
        EXPECT_EQ((*after)->phase, handover::Phase::RolledBack);
        EXPECT_EQ((*after)->failedVersion, "2.0.0");
        EXPECT_EQ((*after)->reason, c.reason);
        EXPECT_THAT(logLines(dir.Sub("updater.log")), ::testing::Contains(c.reason));
        // The new one was ended and the old one started again, once.
        ASSERT_TRUE(waitFor([&] { return starts() == "new started\nold started\n"; })) << starts();
        platform::KillProcessesRunning(target);
        std::filesystem::remove(dir.Sub(handover::RecordName));
        std::filesystem::remove(dir.Sub("updater.log"));
    }
}

TEST_F(UpdaterTest, ANewFileThatWentOrChangedDuringTheWaitKeepsTheOldLauncher) {
    std::filesystem::copy_file("/bin/sleep", target);
    const std::string oldContent = TempDir::Read(target);
    ASSERT_TRUE(marker::WriteVersion(dir.Path(), *Semver::Parse("1.0.0")));
    const pid_t old = spawn({target, "600"}, dir.Path());
    const std::string newFile = writeStandIn(".tmp/launcher.exe", "confirm", "new");
    ASSERT_TRUE(handover::Write(dir.Path(), stagedRecord(newFile)));
    const pid_t run = startUpdater({newFile, target, "true"});
    ASSERT_TRUE(waitFor([&] { return TempDir::Read(dir.Sub("updater.log")).find("is still running") != std::string::npos; }));
    // The download folder goes while the updater waits (a second launcher's clean-up did this).
    std::filesystem::remove_all(dir.Sub(".tmp"));
    ::kill(old, SIGKILL);
    waitExit(old);
    EXPECT_EQ(waitExit(run), updater::ExitNewFileMissing);
    EXPECT_EQ(TempDir::Read(target), oldContent);
    EXPECT_EQ(markerVersion(), "1.0.0");
    auto after = handover::Read(dir.Path());
    ASSERT_TRUE(after && *after);
    EXPECT_EQ((*after)->phase, handover::Phase::RolledBack);
    EXPECT_THAT((*after)->reason, ::testing::StartsWith("the new launcher cannot be used: stat " + newFile));
    platform::KillProcessesRunning(target);
}

// A new executable that cannot be started is rolled back like one that does not come up: the
// old launcher is back at its path and started, the marker names it, and the record says why.
TEST_F(UpdaterTest, ANewExecutableThatCannotStartIsRolledBack) {
    const struct {
        const char* name;
        std::function<std::string()> write;
        const char* error;
    } cases[] = {
        {"not a program", [&] { return writeNotAProgram(".tmp/launcher.exe"); }, "exec format error"},
        {"no execute permission",
         [&] {
             const std::string file = writeStandIn(".tmp/launcher.exe", "confirm", "new");
             ::chmod(file.c_str(), 0644);
             return file;
         },
         "permission denied"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(dir.Sub("starts.txt"));
        writeStandIn("launcher.exe", "silent", "old");
        const std::string oldContent = TempDir::Read(target);
        ASSERT_TRUE(marker::WriteVersion(dir.Path(), *Semver::Parse("1.0.0")));
        const std::string newFile = c.write();
        ASSERT_TRUE(handover::Write(dir.Path(), stagedRecord(newFile)));

        EXPECT_EQ(runUpdater({newFile, target, "true"}), updater::ExitRolledBack);
        EXPECT_EQ(TempDir::Read(target), oldContent);
        EXPECT_FALSE(std::filesystem::exists(target + ".old"));
        EXPECT_EQ(markerVersion(), "1.0.0");
        auto after = handover::Read(dir.Path());
        ASSERT_TRUE(after && *after);
        EXPECT_EQ((*after)->phase, handover::Phase::RolledBack);
        EXPECT_EQ((*after)->failedVersion, "2.0.0");
        EXPECT_THAT((*after)->reason, MatchesRegex("failed to start process " + target + ": .*" + c.error +
                                                   "; the old launcher is back"));
        EXPECT_THAT(logLines(dir.Sub("updater.log")), ::testing::Contains((*after)->reason));
        // Only the old launcher ran, started again by the updater.
        ASSERT_TRUE(waitFor([&] { return starts() == "old started\n"; })) << starts();
        platform::KillProcessesRunning(target);
        std::filesystem::remove(dir.Sub(handover::RecordName));
        std::filesystem::remove(dir.Sub("updater.log"));
    }
}

// The kept path is the target's with ".old", and nothing else: a record that names another
// (or another new file or target) is refused, nothing it names is touched, and the swap goes
// on with the checked command line alone.
TEST_F(UpdaterTest, ARecordNamingOtherPathsIsRefusedAndNothingItNamesIsTouched) {
    TempDir elsewhere;
    const std::string outside = elsewhere.Write("launcher.exe.old", "someone else's file");
    const std::string inside = dir.Write("saves.dat", "a file of the folder");
    const std::string otherDownload = dir.Write(".tmp/other.exe", "another download");
    const struct {
        const char* name;
        std::function<void(handover::Record&)> change;
        std::string refusal;
    } cases[] = {
        {"kept outside the folder", [&](handover::Record& r) { r.kept = outside; },
         "the record's kept path \"" + outside + "\" is not \"" + target + ".old\""},
        {"kept another file of the folder", [&](handover::Record& r) { r.kept = inside; },
         "the record's kept path \"" + inside + "\" is not \"" + target + ".old\""},
        {"kept relative", [&](handover::Record& r) { r.kept = "saves.dat"; },
         "the record's kept path \"saves.dat\" is not \"" + target + ".old\""},
        {"new file outside the folder", [&](handover::Record& r) { r.newFile = elsewhere.Sub("launcher.exe"); },
         "the record's new file \"" + elsewhere.Sub("launcher.exe") + "\" is not an absolute path inside \"" +
             dir.Path() + "\""},
        {"another download", [&](handover::Record& r) { r.newFile = otherDownload; },
         "the record is for \"" + otherDownload + "\" and \"" + target + "\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        writeStandIn("launcher.exe", "silent", "old");
        const std::string newFile = writeStandIn(".tmp/launcher.exe", "silent", "new");
        const std::string newContent = TempDir::Read(newFile);
        handover::Record record = stagedRecord(newFile);
        c.change(record);
        ASSERT_TRUE(handover::Write(dir.Path(), record));

        EXPECT_EQ(runUpdater({newFile, target, "true"}), 0);
        EXPECT_THAT(logLines(dir.Sub("updater.log")), ::testing::Contains("refusing the hand-over record: " + c.refusal));
        EXPECT_EQ(TempDir::Read(outside), "someone else's file");
        EXPECT_EQ(TempDir::Read(inside), "a file of the folder");
        EXPECT_EQ(TempDir::Read(otherDownload), "another download");
        EXPECT_EQ(TempDir::Read(target), newContent);
        EXPECT_FALSE(std::filesystem::exists(target + ".old"));
        // The refused record is left as it was, for the new launcher to drop.
        auto after = handover::Read(dir.Path());
        ASSERT_TRUE(after && *after);
        EXPECT_EQ((*after)->phase, handover::Phase::Staged);
        EXPECT_EQ((*after)->kept, record.kept);
        ASSERT_TRUE(waitFor([&] { return starts().find("new started") != std::string::npos; }));
        platform::KillProcessesRunning(target);
        std::filesystem::remove(dir.Sub(handover::RecordName));
        std::filesystem::remove(dir.Sub("updater.log"));
        std::filesystem::remove(dir.Sub("starts.txt"));
    }
}

// The updater killed at each step: a launcher is at its path at every point, and what the
// record says lets the next start finish or roll back.
TEST_F(UpdaterTest, AKilledUpdaterAlwaysLeavesALauncherAtItsPath) {
    const struct {
        const char* point;
        bool newInPlace;
        handover::Phase phase;
        const char* marker;
        bool runnable;  // whether the new file starts; one that does not is rolled back
    } cases[] = {
        {"updater-waited", false, handover::Phase::Staged, "1.0.0", true},
        {"updater-swapped", true, handover::Phase::Swapped, "1.0.0", true},
        {"updater-started", true, handover::Phase::Started, "2.0.0", true},
        // The old executable and its marker are back, the record not yet rolled back: the old
        // launcher tells itself from the new one by the record's size and digest.
        {"updater-restored", false, handover::Phase::Started, "1.0.0", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.point);
        writeStandIn("launcher.exe", "silent", "old");
        const std::string oldContent = TempDir::Read(target);
        ASSERT_TRUE(marker::WriteVersion(dir.Path(), *Semver::Parse("1.0.0")));
        const std::string newFile = c.runnable ? writeStandIn(".tmp/launcher.exe", "silent", "new") : writeNotAProgram(".tmp/launcher.exe");
        const std::string newContent = TempDir::Read(newFile);
        ASSERT_TRUE(handover::Write(dir.Path(), stagedRecord(newFile)));

        std::vector<std::string> argv{updater, newFile, target};
        std::vector<char*> raw;
        for (auto& a : argv) raw.push_back(a.data());
        raw.push_back(nullptr);
        std::string crash = std::string("LAUNCHER_CRASH_AT=") + c.point;
        std::string asan = "ASAN_OPTIONS=detect_leaks=0";
        char* env[] = {crash.data(), asan.data(), nullptr};
        pid_t pid = 0;
        ASSERT_EQ(posix_spawn(&pid, updater.c_str(), nullptr, nullptr, raw.data(), env), 0);
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);

        EXPECT_EQ(TempDir::Read(target), c.newInPlace ? newContent : oldContent);
        EXPECT_EQ(markerVersion(), c.marker);
        auto after = handover::Read(dir.Path());
        ASSERT_TRUE(after && *after);
        EXPECT_EQ((*after)->phase, c.phase);
        // Where the swap happened, the old launcher is kept for a rollback.
        if (c.newInPlace) {
            EXPECT_EQ(TempDir::Read(target + ".old"), oldContent);
        }
        if (!c.runnable) {
            EXPECT_FALSE(std::filesystem::exists(target + ".old"));
        }
        platform::KillProcessesRunning(target);
        std::filesystem::remove(dir.Sub(handover::RecordName));
        std::filesystem::remove(target + ".old");
        std::filesystem::remove(dir.Sub("starts.txt"));
    }
}

// An old launcher that does not end within the attempts ends the updater with the fatal
// removal line, and nothing is swapped. The run is made in this test program's own process (in
// a child, as it ends the process), so that the attempts can be few and short: the updater's
// folder is then this program's.
TEST(UpdaterWaitTest, AnOldLauncherThatNeverEndsIsAFatalRemovalFailure) {
    auto self = platform::ExecutablePath();
    ASSERT_TRUE(self) << self.error().Message();
    const std::string folder = path::Dir(*self);
    std::string pattern = folder + "/wait-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    const std::string sub = pattern;
    const std::string target = sub + "/launcher.exe";
    const std::string newFile = sub + "/new.exe";
    std::filesystem::copy_file("/bin/sleep", target);
    std::filesystem::copy_file("/bin/true", newFile);
    const std::string log = folder + "/updater.log";
    std::filesystem::remove(log);
    const pid_t old = spawn({target, "600"}, sub);
    ASSERT_TRUE(waitFor([&] { return platform::ProcessRunsExecutable(target); }));

    updater::Options options;
    options.attempts = 2;
    options.pause = std::chrono::milliseconds(10);
    EXPECT_EXIT(updater::Run({newFile, target, "true"}, options), ::testing::ExitedWithCode(1), "");
    const std::string busy = "\"" + target + "\" is still running";
    EXPECT_THAT(logLines(log), ElementsAre("removing \"" + target + "\"", "attempt 1", busy, "attempt 2", busy,
                                           "failed to remove file " + target + ": the launcher is still running"));
    EXPECT_TRUE(TempDir::Read(log).ends_with("running\n"));
    EXPECT_EQ(TempDir::Read(newFile), TempDir::Read("/bin/true"));
    EXPECT_FALSE(std::filesystem::exists(target + ".old"));
    ::kill(old, SIGKILL);
    waitExit(old);
    std::filesystem::remove_all(sub);
    std::filesystem::remove(log);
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
