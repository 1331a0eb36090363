/*
 * These tests check what the file and console loggers write, how a fatal entry ends the process,
 * and which logger gets chosen. SelectFileLogger first tries launcher.log beside the executable,
 * then a folder under APPDATA, and settles for the console when neither takes the file. The tests
 * force each step by putting a plain file where a folder is needed, and they read the outcome from
 * the logger's type and path, from standard error and from the files left on disk.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "log/logger.h"
#include "support/temp_dir.h"

namespace launcher {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using testing::TempDir;

// Sets or clears an environment variable for one test and puts the old value back.
class ScopedEnv {
public:
    // The name is kept as a pointer, so it must outlive this object; string literals do. The old
    // value is copied before the change, because setenv may invalidate what getenv returned. A
    // null value clears the variable.
    ScopedEnv(const char* name, const char* value) : m_name(name) {
        if (const char* old = std::getenv(name)) m_old = old;
        if (value) ::setenv(name, value, 1);
        else ::unsetenv(name);
    }
    ~ScopedEnv() {
        if (m_old) ::setenv(m_name, m_old->c_str(), 1);
        else ::unsetenv(m_name);
    }

private:
    const char* m_name;
    // Empty means the variable was not set before, which differs from set to an empty text: the
    // destructor then unsets it.
    std::optional<std::string> m_old;
};

// Print writes its text as it is, while the levels add a tag and a line feed. A message that
// already ends in a line feed, like the one given to Error, therefore leaves a blank line after
// it.
TEST(FileLoggerTest, WritesEachLevelWithItsTag) {
    TempDir dir;
    const std::string file = dir.Sub("launcher.log");
    log::FileLogger logger(file);
    logger.Print("plain\n");
    logger.Trace("t");
    logger.Debug("d");
    logger.Info("i");
    logger.Warning("w");
    logger.Error("failed to x\n");
    EXPECT_EQ(TempDir::Read(file),
              "plain\nTRACE | t\nDEBUG | d\nINFO  | i\nWARN  | w\nERROR | failed to x\n\n");
    // The umask call returns the mask in force until then and sets 022. The expected mode is 0644
    // less that mask: 0644 under 022, 0600 under 077.
    EXPECT_EQ(std::filesystem::status(file).permissions() & std::filesystem::perms::all,
              std::filesystem::perms(0644) & ~std::filesystem::perms(::umask(022) & 0777));
}

TEST(FileLoggerTest, EndsTheProcessWhenTheFileCannotBeWritten) {
    TempDir dir;
    dir.Write("blocker", "a file where a folder should be");
    // Making the logger must succeed even though its path is unusable; the process ends only at
    // the first write.
    log::FileLogger logger(dir.Sub("blocker/launcher.log"));
    EXPECT_EXIT(logger.Print("x"), ::testing::ExitedWithCode(1), "");
}

TEST(FileLoggerTest, FatalWritesThenEnds) {
    TempDir dir;
    const std::string file = dir.Sub("launcher.log");
    // EXPECT_EXIT runs the statement in a child process, so the test itself survives the exit. The
    // file the child wrote stays on disk for the check that follows.
    EXPECT_EXIT(log::FileLogger(file).Fatal("boom"), ::testing::ExitedWithCode(1), "");
    EXPECT_EQ(TempDir::Read(file), "FATAL | boom\n");
}

TEST(ConsoleLoggerTest, PutsShortTagsOnStandardError) {
    log::ConsoleLogger logger;
    ::testing::internal::CaptureStderr();
    logger.Print("plain\n");
    logger.Trace("t");
    logger.Debug("d");
    logger.Info("i");
    logger.Warning("w");
    logger.Error("e");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "plain\nTRA | t\nDEB | d\nINF | i\nWAR | w\nERR | e\n");
    // The last argument is a regular expression matched against the child's standard error, so the
    // bar is escaped to stand for itself.
    EXPECT_EXIT(logger.Fatal("end"), ::testing::ExitedWithCode(1), "FAT \\| end");
}

// The setting is compared as exact text: neither another case nor a trailing space is forgiven.
TEST(SelectLoggerTest, AnythingButExactlyTrueLogsToTheConsole) {
    for (const char* value : {"True", "1", "", "true "}) {
        SCOPED_TRACE(value);
        auto logger = log::SelectLogger(value);
        EXPECT_NE(dynamic_cast<log::ConsoleLogger*>(logger.get()), nullptr);
    }
}

// GoogleTest builds a new fixture for each test, so every test starts with its own folder and no
// log from another one.
class LogFileChoiceTest : public ::testing::Test {
protected:
    // The path that a FileLogger was made on, or "" for the console.
    static std::string chosen(const std::unique_ptr<log::Logger>& logger) {
        auto* file = dynamic_cast<log::FileLogger*>(logger.get());
        return file ? file->Path() : "";
    }
    TempDir dir;
};

TEST_F(LogFileChoiceTest, CreatesTheFileBesideTheExecutable) {
    ::testing::internal::CaptureStderr();
    // The argument is the path of the executable, which need not exist: only its folder matters
    // here. The file is there before anything has been printed, so choosing the logger creates it.
    auto logger = log::SelectFileLogger(dir.Sub("launcher"));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(chosen(logger), dir.Sub("launcher.log"));
    EXPECT_TRUE(std::filesystem::exists(dir.Sub("launcher.log")));
}

TEST_F(LogFileChoiceTest, AppendsToTheFileOfAnEarlierRun) {
    dir.Write("launcher.log", "earlier run\n");
    auto logger = log::SelectFileLogger(dir.Sub("launcher"));
    ASSERT_EQ(chosen(logger), dir.Sub("launcher.log"));
    logger->Print("this run\n");
    EXPECT_EQ(TempDir::Read(dir.Sub("launcher.log")), "earlier run\nthis run\n");
}

TEST_F(LogFileChoiceTest, FallsBackToAppDataWhenTheExecutableFolderTakesNoFile) {
    // A file where the executable's folder should be stops even root from creating the log.
    dir.Write("blocked", "");
    // The temporary string lives until the constructor has run, and setenv copies the value, so
    // nothing points at it afterwards.
    ScopedEnv appdata("APPDATA", dir.Sub("appdata").c_str());
    const std::string fallback = dir.Sub("appdata/ZOKAR/logs/launcher.log");

    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run == 0 ? "first run creates the file" : "later run appends to it");
        ::testing::internal::CaptureStderr();
        auto logger = log::SelectFileLogger(dir.Sub("blocked/launcher"));
        const std::string err = ::testing::internal::GetCapturedStderr();
        // MatchesRegex has to match the whole text, so nothing may precede the time stamp or
        // follow the final line feed.
        EXPECT_THAT(err, MatchesRegex("[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} "
                                      "Failed to create log file: open .*/blocked/launcher.log: not a directory\n"));
        ASSERT_EQ(chosen(logger), fallback);
        logger->Print("run\n");
    }
    EXPECT_EQ(TempDir::Read(fallback), "run\nrun\n");
}

// Both attempts fail here, each because a plain file stands where a folder is needed, and both
// failures are reported before the console is chosen.
TEST_F(LogFileChoiceTest, UsesTheConsoleWhenNoFolderTakesTheLog) {
    dir.Write("blocked", "");
    dir.Write("appdata-file", "");
    ScopedEnv appdata("APPDATA", dir.Sub("appdata-file").c_str());
    ::testing::internal::CaptureStderr();
    auto logger = log::SelectFileLogger(dir.Sub("blocked/launcher"));
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(chosen(logger), "");
    EXPECT_THAT(err, HasSubstr("Failed to create log file: open "));
    EXPECT_THAT(err, HasSubstr("Failed to create logs directory: mkdir " + dir.Sub("appdata-file/ZOKAR/logs") +
                               ": not a directory\n"));
}

TEST_F(LogFileChoiceTest, WithoutAppDataTheFallbackIsRelativeToTheCurrentFolder) {
    dir.Write("blocked", "");
    ScopedEnv appdata("APPDATA", nullptr);
    const auto previous = std::filesystem::current_path();
    // With APPDATA unset the fallback path is relative, so the test moves into its own folder to
    // keep the new directories out of the real working folder. It moves back before the checks, as
    // a failed ASSERT or the removal of the folder must not leave later tests stranded there.
    std::filesystem::current_path(dir.Path());
    ::testing::internal::CaptureStderr();
    auto logger = log::SelectFileLogger(dir.Sub("blocked/launcher"));
    ::testing::internal::GetCapturedStderr();
    std::filesystem::current_path(previous);
    EXPECT_EQ(chosen(logger), "ZOKAR/logs/launcher.log");
    EXPECT_TRUE(std::filesystem::exists(dir.Sub("ZOKAR/logs/launcher.log")));
}

}  // namespace
}  // namespace launcher
