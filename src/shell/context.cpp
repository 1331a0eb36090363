#include "shell/context.h"

#include <algorithm>
#include <cctype>

#include "config/config.h"
#include "log/logger.h"

namespace launcher::shell {

std::optional<app::LogLevel> ParseLogLevel(std::string_view text) {
    std::string lower(text);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (lower == "debug") return app::LogLevel::Debug;
    if (lower == "info") return app::LogLevel::Info;
    if (lower == "warning" || lower == "warn") return app::LogLevel::Warning;
    if (lower == "error") return app::LogLevel::Error;
    return std::nullopt;
}

app::LogLevel BuildLogLevel() {
    return ParseLogLevel(config::LogLevel).value_or(app::LogLevel::Error);
}

void ShellContext::Emit(const std::string& name, nlohmann::json values) {
    m_bridge->Emit(name, std::move(values));
}

void ShellContext::Log(app::LogLevel level, const std::string& text) {
    if (static_cast<int>(level) < static_cast<int>(m_minimum)) return;
    auto& logger = log::ProcessLogger();
    switch (level) {
        case app::LogLevel::Debug: logger.Debug(text); break;
        case app::LogLevel::Info: logger.Info(text); break;
        case app::LogLevel::Warning: logger.Warning(text); break;
        case app::LogLevel::Error: logger.Error(text); break;
    }
}

}  // namespace launcher::shell
