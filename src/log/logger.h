// The process-wide log sink: a file logger on "launcher.log" or a console logger, chosen once
// at start-up before any other thread exists.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "core/context.h"

namespace launcher::log {

class Logger {
public:
    virtual ~Logger() = default;
    // Print writes the text unchanged; the others put the sink's level tag ahead of it.
    virtual void Print(std::string_view text) = 0;
    virtual void Trace(std::string_view text) = 0;
    virtual void Debug(std::string_view text) = 0;
    virtual void Info(std::string_view text) = 0;
    virtual void Warning(std::string_view text) = 0;
    virtual void Error(std::string_view text) = 0;
    // Writes, then ends the process with exit code 1.
    [[noreturn]] virtual void Fatal(std::string_view text) = 0;
};

// Opens, appends and closes the file for every message. A file that cannot be opened or
// written ends the process with exit code 1: a launcher that cannot log must not run blind.
class FileLogger final : public Logger {
public:
    explicit FileLogger(std::string path) : m_path(std::move(path)) {}
    const std::string& Path() const { return m_path; }

    void Print(std::string_view text) override;
    void Trace(std::string_view text) override;
    void Debug(std::string_view text) override;
    void Info(std::string_view text) override;
    void Warning(std::string_view text) override;
    void Error(std::string_view text) override;
    [[noreturn]] void Fatal(std::string_view text) override;

private:
    void write(std::string_view tag, std::string_view text, bool lineBreak);
    std::string m_path;
};

// One line per message on the standard error stream.
class ConsoleLogger final : public Logger {
public:
    void Print(std::string_view text) override;
    void Trace(std::string_view text) override;
    void Debug(std::string_view text) override;
    void Info(std::string_view text) override;
    void Warning(std::string_view text) override;
    void Error(std::string_view text) override;
    [[noreturn]] void Fatal(std::string_view text) override;

private:
    void line(std::string_view tag, std::string_view text);
};

// The sink every part of the launcher writes to. Until SetProcessLogger is called it is a
// console logger.
Logger& ProcessLogger();
void SetProcessLogger(std::unique_ptr<Logger> logger);

// Writes one line through the logger's function for the context's log level.
void WriteAt(Logger& logger, LogLevel level, std::string_view text);

// The process's plain logging facility for messages written before the sink exists: one line
// on standard error prefixed with the local date and time ("2006/01/02 15:04:05 ").
void Stderr(std::string_view text);

// Chooses the sink for file logging: "launcher.log" beside the executable, else under
// APPDATA/ZOKAR/logs, else the console. executablePath may be empty when it was unknown.
std::unique_ptr<Logger> SelectFileLogger(std::string_view executablePath);

// The whole start-up choice: a file logger when logging is exactly "true", else the console.
std::unique_ptr<Logger> SelectLogger(std::string_view logging);

}  // namespace launcher::log
