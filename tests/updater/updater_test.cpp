// The updater against real files and real processes, the same on Linux and on Windows: it waits
// for the running launcher and the folder's lock, swaps the executable in one rename with the old
// one kept, starts the new one, and rolls back when that one does not come up; it refuses paths
// outside its folder and records that it cannot trust, and a kill at any step leaves a launcher
// at its path. What only one system has is in updater_posix_test.cpp and updater_windows_test.cpp.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/lock.h"
#include "updater/updater_fixture.h"

namespace launcher {
namespace {

using ::testing::ElementsAre;
using testing::LogLines;
using testing::Occurrences;
using testing::TempDir;
using testing::WaitFor;

class UpdaterTest : public testing::UpdaterFixture {};

TEST_F(UpdaterTest, WaitsForTheRunningLauncherThenSwapsAndStarts) {
    writeStandIn("launcher.exe", "silent", "old");
    auto old = startOld();
    const std::string newFile = writeStandIn(".tmp/launcher.exe", "silent", "new");
    const std::string newContent = read(newFile);

    auto run = startUpdater({newFile, target, "true"});
    // Let three attempts find it running, then end the old launcher.
    ASSERT_TRUE(WaitFor([&] { return Occurrences(log(), "is still running") >= 3; }));
    // While it waits, the old launcher is still at its path.
    EXPECT_TRUE(exists(target));
    old->Kill();
    EXPECT_EQ(run->WaitForExitCode(), 0);

    const std::string busy = "\"" + target + "\" is still running";
    const auto lines = LogLines(log());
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

    EXPECT_FALSE(exists(newFile));
    EXPECT_FALSE(exists(target + ".old")) << "without a record nobody confirms: the old file goes";
    EXPECT_EQ(read(target), newContent);
    // The new launcher was started without arguments, as the hand-over's new one.
    ASSERT_TRUE(WaitFor([&] { return starts() == "old started\nnew started for the hand-over\n"; })) << starts();
}

// The old launcher's process may be gone while its folder lock is still held (by a launcher
// that has not ended yet): the new launcher is started only once the lock is free, and the
// updater itself keeps nothing of it.
TEST_F(UpdaterTest, WaitsForTheLauncherLockToBeFree) {
    const std::string oldContent = read(writeStandIn("launcher.exe", "silent", "old"));
    const std::string newFile = writeStandIn(".tmp/launcher.exe", "silent", "new");
    const std::string lockFile = dir.Sub(platform::LauncherLockName);
    auto held = platform::FileLock::TryAcquire(lockFile);
    ASSERT_TRUE(held && *held);

    auto run = startUpdater({newFile, target, "true"});
    ASSERT_TRUE(WaitFor([&] { return Occurrences(log(), "is still held") >= 1; }));
    EXPECT_EQ(read(target), oldContent);
    EXPECT_EQ(starts(), "");
    (*held)->Release();
    EXPECT_EQ(run->WaitForExitCode(), 0);
    ASSERT_TRUE(WaitFor([&] { return starts() == "new started for the hand-over\n"; })) << starts();
    const auto lines = LogLines(log());
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[1], "attempt 1");
    EXPECT_EQ(lines[2], "\"" + lockFile + "\" is still held");
    // The lock is free again for the launcher the updater started.
    auto after = platform::FileLock::TryAcquire(lockFile);
    ASSERT_TRUE(after) << after.error().Message();
    EXPECT_TRUE(after->has_value());
}

TEST_F(UpdaterTest, MovesTheNewFileWhenThereIsNoTarget) {
    const std::string newFile = writeStandIn(".tmp/launcher.exe", "silent", "new");
    EXPECT_EQ(runUpdater({newFile, target, "true"}), 0);
    EXPECT_THAT(LogLines(log()), ElementsAre("removing \"" + target + "\"",
                                             "renaming \"" + newFile + "\" to \"" + target + "\"",
                                             "starting \"" + target + "\""));
    ASSERT_TRUE(WaitFor([&] { return starts() == "new started for the hand-over\n"; })) << starts();
}

// A file where the target's folder should be: checking the target fails for another reason
// than its absence, which ends the run with a fatal line whatever the detail flag says.
TEST_F(UpdaterTest, DetailLinesNeedExactlyTrueButFatalLinesAlwaysAppear) {
    dir.Write("afile", "");
    const std::string inFile = dir.Sub("afile/launcher.exe");
    const std::string newFile = dir.Sub("new.exe");
    const std::vector<std::vector<std::string>> commandLines = {
        {newFile, inFile}, {newFile, inFile, "True"}, {newFile, inFile, "1"}, {newFile, inFile, "TRUE"}};
    for (const auto& args : commandLines) {
        SCOPED_TRACE(args.size() > 2 ? args[2] : "no flag");
        (void)platform::RemoveFile(log());
        EXPECT_EQ(runUpdater(args), 1);
        EXPECT_THAT(LogLines(log()), ElementsAre("failed to check if file exists: stat " + inFile + ": not a directory"));
    }
}

TEST_F(UpdaterTest, PathsOutsideItsOwnFolderAreRefusedAndNothingIsTouched) {
    const std::string content = read(writeStandIn("launcher.exe", "silent", "old"));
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
        (void)platform::RemoveFile(log());
        EXPECT_EQ(runUpdater({c.newFile, c.target}), 1);
        EXPECT_THAT(LogLines(log()),
                    ElementsAre("refusing \"" + c.refused + "\": not an absolute path inside \"" + dir.Path() + "\""));
        EXPECT_EQ(read(target), content);
        EXPECT_EQ(read(foreign), "elsewhere");
    }
    EXPECT_EQ(starts(), "");
}

TEST_F(UpdaterTest, AMissingNewFileKeepsAndRestartsTheOldLauncher) {
    const std::string oldContent = read(writeStandIn("launcher.exe", "silent", "old"));
    dir.Write("notexist.log", "left from before");
    const std::string newFile = dir.Sub(".tmp/launcher.exe");

    EXPECT_EQ(runUpdater({newFile, target, "true"}), updater::ExitNewFileMissing);
    EXPECT_EQ(read(dir.Sub("notexist.log")), "");
    EXPECT_EQ(read(target), oldContent);
    EXPECT_THAT(LogLines(log()), ElementsAre("removing \"" + target + "\"", "file \"" + newFile + "\" does not exist",
                                             "the new launcher \"" + newFile + "\" is missing; the old one stays",
                                             "starting \"" + target + "\""));
    ASSERT_TRUE(WaitFor([&] { return starts() == "old started\n"; })) << starts();
}

TEST_F(UpdaterTest, RunsAppendToOneLogInItsOwnFolder) {
    dir.Write("updater.log", "earlier\n");
    // Started from another folder: the log is still its own folder's.
    TempDir elsewhere;
    for (int run = 0; run < 2; ++run) {
        const std::string newFile = writeStandIn(".tmp/launcher.exe", "exit", "new");
        EXPECT_EQ(runUpdater({newFile, target}, elsewhere.Path()), 0);
        ASSERT_TRUE(WaitFor([&] { return Occurrences(dir.Sub("starts.txt"), "new started") == run + 1u; }));
    }
    EXPECT_EQ(read(log()), "earlier\n");  // detail lines are off and nothing failed
    EXPECT_FALSE(exists(elsewhere.Sub("updater.log")));
}

TEST_F(UpdaterTest, ALogThatCannotBeOpenedGoesToStandardErrorAndTheUpdateGoesOn) {
    ASSERT_TRUE(platform::MakeDirs(log(), 0755));
    const std::string newFile = writeStandIn(".tmp/launcher.exe", "silent", "new");
    const std::string newContent = read(newFile);
    EXPECT_EQ(runUpdater({newFile, target}), 0);
    EXPECT_EQ(read(target), newContent);
    ASSERT_TRUE(WaitFor([&] { return starts() == "new started for the hand-over\n"; })) << starts();
}

TEST_F(UpdaterTest, RefusesAShortCommandLineWithoutTouchingAnything) {
    EXPECT_EQ(runUpdater({}), updater::ExitUsage);
    EXPECT_EQ(runUpdater({"only-one"}), updater::ExitUsage);
    EXPECT_FALSE(exists(log()));
}

// The hand-over with its record: after every row there is a launcher at its path that starts,
// and the marker names the one in place. The old launcher runs when the updater begins.
TEST_F(UpdaterTest, AConfirmedHandOverLeavesTheNewLauncherAndCleansUp) {
    writeStandIn("launcher.exe", "confirm", "old");
    writeMarker("1.0.0");
    const std::string newFile = writeStandIn(".tmp/launcher.exe", "confirm", "new");
    const std::string newContent = read(newFile);
    ASSERT_TRUE(handover::Write(dir.Path(), stagedRecord(newFile)));

    EXPECT_EQ(updateWhileOldRuns(newFile), 0) << read(log());
    EXPECT_EQ(read(target), newContent);
    EXPECT_EQ(markerVersion(), "2.0.0");
    EXPECT_EQ(starts(), "old started\nnew started for the hand-over\n");
    EXPECT_FALSE(exists(target + ".old"));
    EXPECT_FALSE(exists(newFile));
    EXPECT_FALSE(exists(dir.Sub(handover::RecordName)));
}

TEST_F(UpdaterTest, ANewLauncherThatDoesNotComeUpIsRolledBack) {
    const struct {
        const char* mode;
        std::string reason;
    } cases[] = {
        {"exit", "the new launcher exited before it was up; the old launcher is back"},
        {"silent", "the new launcher did not answer within 1000 ms; the old launcher is back"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        (void)platform::RemoveFile(dir.Sub("starts.txt"));
        const std::string oldContent = read(writeStandIn("launcher.exe", "silent", "old"));
        writeMarker("1.0.0");
        const std::string newFile = writeStandIn(".tmp/launcher.exe", c.mode, "new");
        handover::Record record = stagedRecord(newFile);
        record.confirmTimeoutMs = 1000;
        ASSERT_TRUE(handover::Write(dir.Path(), record));

        EXPECT_EQ(updateWhileOldRuns(newFile), updater::ExitRolledBack);
        EXPECT_EQ(read(target), oldContent);
        EXPECT_EQ(markerVersion(), "1.0.0");
        auto after = handover::Read(dir.Path());
        ASSERT_TRUE(after && *after);
        EXPECT_EQ((*after)->phase, handover::Phase::RolledBack);
        EXPECT_EQ((*after)->failedVersion, "2.0.0");
        EXPECT_EQ((*after)->reason, c.reason);
        EXPECT_THAT(LogLines(log()), ::testing::Contains(c.reason));
        // The new one was ended and the old one started again, once, as a user would start it.
        ASSERT_TRUE(WaitFor([&] { return starts() == "old started\nnew started for the hand-over\nold started\n"; }))
            << starts();
        platform::KillProcessesRunning(target);
        (void)platform::RemoveFile(dir.Sub(handover::RecordName));
        (void)platform::RemoveFile(log());
    }
}

TEST_F(UpdaterTest, ANewFileThatWentOrChangedDuringTheWaitKeepsTheOldLauncher) {
    const std::string oldContent = read(writeStandIn("launcher.exe", "silent", "old"));
    writeMarker("1.0.0");
    auto old = startOld();
    const std::string newFile = writeStandIn(".tmp/launcher.exe", "confirm", "new");
    ASSERT_TRUE(handover::Write(dir.Path(), stagedRecord(newFile)));
    auto run = startUpdater({newFile, target, "true"});
    ASSERT_TRUE(WaitFor([&] { return Occurrences(log(), "is still running") >= 1; }));
    // The download folder goes while the updater waits (a second launcher's clean-up did this).
    ASSERT_TRUE(platform::RemoveTree(dir.Sub(".tmp")));
    old->Kill();
    EXPECT_EQ(run->WaitForExitCode(), updater::ExitNewFileMissing);
    EXPECT_EQ(read(target), oldContent);
    EXPECT_EQ(markerVersion(), "1.0.0");
    auto after = handover::Read(dir.Path());
    ASSERT_TRUE(after && *after);
    EXPECT_EQ((*after)->phase, handover::Phase::RolledBack);
    EXPECT_THAT((*after)->reason, ::testing::StartsWith("the new launcher cannot be used: stat " + newFile));
    ASSERT_TRUE(WaitFor([&] { return starts() == "old started\nold started\n"; })) << starts();
}

// A new executable that cannot be started is rolled back like one that does not come up; the
// record says why in the same words on both systems.
TEST_F(UpdaterTest, ANewExecutableThatCannotStartIsRolledBack) {
    writeStandIn("launcher.exe", "silent", "old");
    expectRolledBackAfterAFailedStart(writeNotAProgram(".tmp/launcher.exe"), "exec format error");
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
        const std::string newContent = read(newFile);
        handover::Record record = stagedRecord(newFile);
        c.change(record);
        ASSERT_TRUE(handover::Write(dir.Path(), record));

        EXPECT_EQ(runUpdater({newFile, target, "true"}), 0);
        EXPECT_THAT(LogLines(log()), ::testing::Contains("refusing the hand-over record: " + c.refusal));
        EXPECT_EQ(read(outside), "someone else's file");
        EXPECT_EQ(read(inside), "a file of the folder");
        EXPECT_EQ(read(otherDownload), "another download");
        EXPECT_EQ(read(target), newContent);
        EXPECT_FALSE(exists(target + ".old"));
        // The refused record is left as it was, for the new launcher to drop.
        auto after = handover::Read(dir.Path());
        ASSERT_TRUE(after && *after);
        EXPECT_EQ((*after)->phase, handover::Phase::Staged);
        EXPECT_EQ((*after)->kept, record.kept);
        ASSERT_TRUE(WaitFor([&] { return starts() == "new started for the hand-over\n"; })) << starts();
        platform::KillProcessesRunning(target);
        (void)platform::RemoveFile(dir.Sub(handover::RecordName));
        (void)platform::RemoveFile(log());
        (void)platform::RemoveFile(dir.Sub("starts.txt"));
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
        const std::string oldContent = read(writeStandIn("launcher.exe", "silent", "old"));
        writeMarker("1.0.0");
        const std::string newFile =
            c.runnable ? writeStandIn(".tmp/launcher.exe", "silent", "new") : writeNotAProgram(".tmp/launcher.exe");
        const std::string newContent = read(newFile);
        ASSERT_TRUE(handover::Write(dir.Path(), stagedRecord(newFile)));

        auto run = startUpdater({newFile, target}, {}, {std::string("LAUNCHER_CRASH_AT=") + c.point});
        ASSERT_TRUE(run->WaitEndedAtCrashPoint()) << run->Status();

        EXPECT_EQ(read(target), c.newInPlace ? newContent : oldContent);
        EXPECT_EQ(markerVersion(), c.marker);
        auto after = handover::Read(dir.Path());
        ASSERT_TRUE(after && *after);
        EXPECT_EQ((*after)->phase, c.phase);
        // Where the swap happened, the old launcher is kept for a rollback.
        if (c.newInPlace) {
            EXPECT_EQ(read(target + ".old"), oldContent);
        }
        if (!c.runnable) {
            EXPECT_FALSE(exists(target + ".old"));
        }
        platform::KillProcessesRunning(target);
        (void)platform::RemoveFile(dir.Sub(handover::RecordName));
        (void)platform::RemoveFile(target + ".old");
        (void)platform::RemoveFile(dir.Sub("starts.txt"));
    }
}

// An old launcher that does not end within the attempts ends the updater with the fatal
// removal line, and nothing is swapped. The updater here tries twice, briefly
// (impatient_updater.cpp).
TEST_F(UpdaterTest, AnOldLauncherThatNeverEndsIsAFatalRemovalFailure) {
    installUpdater(IMPATIENT_UPDATER);
    writeStandIn("launcher.exe", "silent", "old");
    const std::string newFile = writeStandIn("new.exe", "silent", "new");
    const std::string newContent = read(newFile);
    auto old = startOld();

    EXPECT_EQ(runUpdater({newFile, target, "true"}), 1);
    const std::string busy = "\"" + target + "\" is still running";
    EXPECT_THAT(LogLines(log()), ElementsAre("removing \"" + target + "\"", "attempt 1", busy, "attempt 2", busy,
                                             "failed to remove file " + target + ": the launcher is still running"));
    EXPECT_TRUE(read(log()).ends_with("running\n"));
    EXPECT_EQ(read(newFile), newContent);
    EXPECT_FALSE(exists(target + ".old"));
    EXPECT_EQ(starts(), "old started\n");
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
