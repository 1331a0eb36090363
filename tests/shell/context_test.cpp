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
        std::optional<app::LogLevel> want;
    };
    const Case cases[] = {
        {"debug", app::LogLevel::Debug},     {"INFO", app::LogLevel::Info},   {"warning", app::LogLevel::Warning},
        {"Warn", app::LogLevel::Warning},    {"error", app::LogLevel::Error}, {"", std::nullopt},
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
    ProcessLoggerGuard guard;
    log::SetProcessLogger(std::make_unique<log::FileLogger>(file));

    auto bridge = std::make_shared<Bridge>(Bindings{}, [] {});
    ShellContext warnings(bridge, app::LogLevel::Warning);
    warnings.Log(app::LogLevel::Debug, "debug line");
    warnings.Log(app::LogLevel::Info, "info line");
    warnings.Log(app::LogLevel::Warning, "warning line");
    warnings.Log(app::LogLevel::Error, "error line");
    ShellContext errorsOnly(bridge, app::LogLevel::Error);
    errorsOnly.Log(app::LogLevel::Warning, "hidden warning");
    errorsOnly.Log(app::LogLevel::Error, "url is empty");

    EXPECT_EQ(TempDir::Read(file), "WARN  | warning line\nERROR | error line\nERROR | url is empty\n");
}

TEST(ShellContextTest, EmitsIntoTheBridgeAndCancelsOnRequest) {
    auto bridge = std::make_shared<Bridge>(Bindings{}, [] {});
    ShellContext context(bridge, app::LogLevel::Error);
    context.Emit("app-update-progress", nlohmann::json::array({{{"id", "x"}}, 1, 2}));
    EXPECT_EQ(nlohmann::json::parse(bridge->TakeBatch()),
              nlohmann::json::parse(R"([{"event": "app-update-progress", "values": [{"id": "x"}, 1, 2]}])"));

    EXPECT_FALSE(context.Cancellation().IsCancelled());
    context.Cancel();
    EXPECT_TRUE(context.Cancellation().IsCancelled());
}

}  // namespace
}  // namespace launcher::shell
