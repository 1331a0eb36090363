// The shell's side of Context: events go into the bridge's queue, log lines pass a level
// filter into the process's log sink, and the cancellation token fires when the window closes.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/cancel.h"
#include "shell/bridge.h"

namespace launcher::shell {

// Reads a level name as the build setting gives it ("debug", "info", "warning" or "warn",
// "error", in any letter case); nothing for any other text.
std::optional<LogLevel> ParseLogLevel(std::string_view text);

// The filter of the build: the build setting when it names a level, else error level, which
// is what a shipped launcher passes.
LogLevel BuildLogLevel();

class ShellContext final : public Context {
public:
    ShellContext(std::shared_ptr<Bridge> bridge, LogLevel minimum)
        : m_bridge(std::move(bridge)), m_minimum(minimum) {}

    void Emit(const std::string& name, nlohmann::ordered_json values) override;
    std::unique_ptr<CountStream> OpenCountStream(const std::string& name, const std::string& firstValue) override;
    // Passes the text to log::ProcessLogger() at the matching level when the level is at
    // least the minimum.
    void Log(LogLevel level, const std::string& text) override;
    const CancelToken& Cancellation() const override { return m_cancel; }

    void Cancel() { m_cancel.Cancel(); }
    LogLevel Minimum() const { return m_minimum; }

private:
    std::shared_ptr<Bridge> m_bridge;
    LogLevel m_minimum;
    CancelToken m_cancel;
};

}  // namespace launcher::shell
