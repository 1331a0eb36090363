/*
 * Turns level names into LogLevel values and implements ShellContext by passing events and count
 * streams to m_bridge and log lines, after a minimum-level check, to the process logger.
 */
#include "shell/context.h"

#include <algorithm>
#include <cctype>

#include "config/config.h"
#include "log/logger.h"

namespace launcher::shell {

std::optional<LogLevel> ParseLogLevel(std::string_view text) {
    std::string lower(text);
    // std::tolower is undefined for negative values other than EOF, hence the unsigned char
    // parameter.
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (lower == "debug") return LogLevel::Debug;
    if (lower == "info") return LogLevel::Info;
    if (lower == "warning" || lower == "warn") return LogLevel::Warning;
    if (lower == "error") return LogLevel::Error;
    return std::nullopt;
}

LogLevel BuildLogLevel() {
    return ParseLogLevel(config::LogLevel).value_or(LogLevel::Error);
}

void ShellContext::Emit(const std::string& name, nlohmann::ordered_json values) {
    m_bridge->Emit(name, std::move(values));
}

std::unique_ptr<CountStream> ShellContext::OpenCountStream(const std::string& name, const std::string& firstValue) {
    return m_bridge->OpenCountStream(name, firstValue);
}

void ShellContext::Log(LogLevel level, const std::string& text) {
    // A level equal to m_minimum is still written; the comparison relies on the enumerators rising
    // with severity.
    if (static_cast<int>(level) < static_cast<int>(m_minimum)) return;
    log::WriteAt(log::ProcessLogger(), level, text);
}

}  // namespace launcher::shell
