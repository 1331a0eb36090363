/*
 * Checks how level names become log levels and how a ShellContext treats log lines, events and
 * cancellation. A context drops lines below its own level and passes the rest to the process
 * logger, which one test points at a file so it can read them back. Emitted events reach the
 * shared Bridge, and TakeBatch returns them as JSON text.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "log/logger.h"
#include "shell/context.h"
#include "support/temp_dir.h"

namespace launcher::shell {
namespace {

using testing::TempDir;

TEST(LogLevelTest, ReadsTheBuildSettingsNames) {
    struct Case {
        const char* text;
        std::optional<LogLevel> want;
    };
    // Letter case does not matter, and "warn" is a second spelling of "warning". The whole word
    // must match: "errors" gives no level, and neither does empty text.
    const Case cases[] = {
        {"debug", LogLevel::Debug},     {"INFO", LogLevel::Info},   {"warning", LogLevel::Warning},
        {"Warn", LogLevel::Warning},    {"error", LogLevel::Error}, {"", std::nullopt},
        {"trace", std::nullopt},             {"errors", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(ParseLogLevel(c.text), c.want);
    }
}

// Puts the console logger back when a test that swapped the process's sink ends.
struct ProcessLoggerGuard {
    ~ProcessLoggerGuard() { log::SetProcessLogger(std::make_unique<log::ConsoleLogger>()); }
};

TEST(ShellContextTest, PassesOnlyLevelsAtOrAboveTheFilterToTheProcessLog) {
    TempDir dir;
    const std::string file = dir.Sub("launcher.log");
    // Declared after dir, so it is destroyed first: the console logger is back before the folder
    // object goes, even if the test leaves early.
    ProcessLoggerGuard guard;
    log::SetProcessLogger(std::make_unique<log::FileLogger>(file));

    auto bridge = std::make_shared<Bridge>(Bindings{}, [] {});
    ShellContext warnings(bridge, LogLevel::Warning);
    warnings.Log(LogLevel::Debug, "debug line");
    warnings.Log(LogLevel::Info, "info line");
    warnings.Log(LogLevel::Warning, "warning line");
    warnings.Log(LogLevel::Error, "error line");
    ShellContext errorsOnly(bridge, LogLevel::Error);
    errorsOnly.Log(LogLevel::Warning, "hidden warning");
    errorsOnly.Log(LogLevel::Error, "url is empty");

    EXPECT_EQ(TempDir::Read(file), "WARN  | warning line\nERROR | error line\nERROR | url is empty\n");
}

TEST(ShellContextTest, EmitsIntoTheBridgeAndCancelsOnRequest) {
    auto bridge = std::make_shared<Bridge>(Bindings{}, [] {});
    ShellContext context(bridge, LogLevel::Error);
    context.Emit("app-update-progress", nlohmann::json::array({{{"id", "x"}}, 1, 2}));
    // Both sides are parsed, so key order and spacing in the batch text do not matter.
    EXPECT_EQ(nlohmann::json::parse(bridge->TakeBatch()),
              nlohmann::json::parse(R"([{"event": "app-update-progress", "values": [{"id": "x"}, 1, 2]}])"));

    EXPECT_FALSE(context.Cancellation().IsCancelled());
    context.Cancel();
    EXPECT_TRUE(context.Cancellation().IsCancelled());
}

}  // namespace
}  // namespace launcher::shell
