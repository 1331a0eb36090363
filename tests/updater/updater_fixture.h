// The updater's suites share one folder set up as the launcher's: "updater.exe" copied beside
// "launcher.exe", stand-in launchers (real programs whose behaviour travels with their bytes,
// standin_launcher.cpp), the updater started as a real process, and its log read back.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/path.h"
#include "core/semver.h"
#include "handover/record.h"
#include "marker/marker.h"
#include "platform/file.h"
#include "platform/process.h"
#include "support/child_process.h"
#include "support/digest.h"
#include "support/temp_dir.h"
#include "../../updater/updater.h"

namespace launcher::testing {

// Polls the condition until it holds or a generous deadline passes.
inline bool WaitFor(const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return condition();
}

// The log's lines without their "YYYY/MM/DD hh:mm:ss " prefix, which is checked once per line.
inline std::vector<std::string> LogLines(const std::string& file) {
    std::vector<std::string> lines;
    const std::string text = TempDir::Read(file);
    const std::string shape = "0000/00/00 00:00:00 ";
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(start, end - start);
        bool stamped = line.size() >= shape.size();
        for (size_t i = 0; stamped && i < shape.size(); ++i) {
            stamped = shape[i] == '0' ? std::isdigit(static_cast<unsigned char>(line[i])) != 0 : line[i] == shape[i];
        }
        EXPECT_TRUE(stamped) << "no date and time before: " << line;
        lines.push_back(stamped ? line.substr(shape.size()) : line);
        start = end + 1;
    }
    return lines;
}

// How many times the text occurs in the file.
inline size_t Occurrences(const std::string& file, const std::string& text) {
    const std::string content = TempDir::Read(file);
    size_t count = 0;
    for (size_t at = content.find(text); at != std::string::npos; at = content.find(text, at + 1)) ++count;
    return count;
}

class UpdaterFixture : public ::testing::Test {
protected:
    // The updater works only inside its own folder, as "updater.exe" beside the launcher.
    void SetUp() override { installUpdater(UPDATER_BINARY); }
    // Whatever still runs the folder's launcher ends, so that nothing outlives the test.
    void TearDown() override { platform::KillProcessesRunning(target); }

    void installUpdater(const std::string& program) { writeProgram("updater.exe", read(program)); }

    // Writes a program under a name of its own and renames it into place, so that a launcher
    // that ran from the path before is never written through.
    std::string writeProgram(const std::string& name, const std::string& bytes) {
        const std::string file = dir.Sub(name);
        EXPECT_TRUE(platform::MakeDirs(path::Dir(file), 0755));
        EXPECT_TRUE(platform::WriteFile(file + ".writing", bytes, 0755));
        EXPECT_TRUE(platform::Rename(file + ".writing", file));
        return file;
    }
    // A stand-in launcher that behaves as `mode` says and notes its starts as `who`.
    std::string writeStandIn(const std::string& name, const std::string& mode, const std::string& who) {
        return writeProgram(name, read(STANDIN_LAUNCHER) + "\nMODE=" + mode + " " + who + "\n");
    }
    // A file that no system starts, though it is marked as a program: a few words of text.
    std::string writeNotAProgram(const std::string& name) {
        return writeProgram(name, "this is not a program, only text\n");
    }

    // The updater started with the arguments in `cwd` (its folder when empty).
    std::unique_ptr<ChildProcess> startUpdater(const std::vector<std::string>& args, const std::string& cwd = {},
                                               const std::vector<std::string>& environment = {}) {
        return std::make_unique<ChildProcess>(updater, args, cwd.empty() ? dir.Path() : cwd, environment);
    }
    int runUpdater(const std::vector<std::string>& args, const std::string& cwd = {}) {
        return startUpdater(args, cwd)->WaitForExitCode();
    }
    // The launcher at the target started by the test, as a user would start it, once it has
    // noted its start; it runs until the test ends it.
    std::unique_ptr<ChildProcess> startOld() {
        const size_t before = Occurrences(dir.Sub("starts.txt"), "\n");
        auto old = std::make_unique<ChildProcess>(target, std::vector<std::string>{}, dir.Path());
        EXPECT_TRUE(old->WaitUntilRunning(target));
        EXPECT_TRUE(WaitFor([&] { return Occurrences(dir.Sub("starts.txt"), "\n") > before; })) << starts();
        return old;
    }
    // The updater's run with the detail flag while the old launcher runs: the old one is ended
    // once the updater has said that it waits for it. The exit status.
    int updateWhileOldRuns(const std::string& newFile) {
        auto old = startOld();
        auto run = startUpdater({newFile, target, "true"});
        EXPECT_TRUE(WaitFor([&] { return Occurrences(log(), "is still running") >= 1; })) << read(log());
        old->Kill();
        return run->WaitForExitCode();
    }

    // The record the launcher writes before it starts the updater.
    handover::Record stagedRecord(const std::string& newFile) {
        handover::Record r;
        r.newFile = newFile;
        r.target = target;
        r.kept = target + ".old";
        r.oldVersion = "1.0.0";
        r.newVersion = "2.0.0";
        const std::string bytes = read(newFile);
        r.size = bytes.size();
        r.digest = "sha256:" + Sha256Hex(bytes);
        r.confirmTimeoutMs = 20000;
        return r;
    }
    void writeMarker(const char* version) { ASSERT_TRUE(marker::WriteVersion(dir.Path(), *Semver::Parse(version))); }
    std::string markerVersion() {
        auto v = marker::ReadVersion(dir.Path());
        return v ? v->String() : "unreadable";
    }
    std::string starts() { return read(dir.Sub("starts.txt")); }
    std::string log() const { return dir.Sub("updater.log"); }
    bool exists(const std::string& file) { return platform::Stat(file).has_value(); }
    static std::string read(const std::string& file) { return platform::ReadFile(file, 512 << 20).value_or(""); }

    // A new launcher that could not be started is rolled back like one that does not come up:
    // the old launcher, running when the updater begins, is back at its path and started again
    // (the new one never ran), the marker names it, and the record says why:
    // "failed to start process <target>: ...<words>...".
    void expectRolledBackAfterAFailedStart(const std::string& newFile, const std::string& words) {
        const std::string oldContent = read(target);
        writeMarker("1.0.0");
        ASSERT_TRUE(handover::Write(dir.Path(), stagedRecord(newFile)));

        EXPECT_EQ(updateWhileOldRuns(newFile), updater::ExitRolledBack);
        EXPECT_EQ(read(target), oldContent);
        EXPECT_FALSE(exists(target + ".old"));
        EXPECT_EQ(markerVersion(), "1.0.0");
        auto after = handover::Read(dir.Path());
        ASSERT_TRUE(after && *after);
        EXPECT_EQ((*after)->phase, handover::Phase::RolledBack);
        EXPECT_EQ((*after)->failedVersion, "2.0.0");
        const std::string& reason = (*after)->reason;
        const std::string start = "failed to start process " + target + ": ";
        const std::string end = "; the old launcher is back";
        EXPECT_TRUE(reason.starts_with(start) && reason.ends_with(end)) << reason;
        EXPECT_NE(reason.find(words), std::string::npos) << reason;
        EXPECT_THAT(LogLines(log()), ::testing::Contains(reason));
        ASSERT_TRUE(WaitFor([&] { return starts() == "old started\nold started\n"; })) << starts();
    }

    TempDir dir;
    const std::string updater = dir.Sub("updater.exe");
    const std::string target = dir.Sub("launcher.exe");
};

}  // namespace launcher::testing
