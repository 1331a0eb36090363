/*
 * Picks where the process logs and writes the messages. Selection tries a file beside the
 * executable, then one in a logs folder under APPDATA, and settles for the console when neither
 * can be used. The selected logger takes effect once it is handed to SetProcessLogger; until then
 * messages go to a default console logger. Failures during selection are reported through Stderr,
 * which does not depend on any logger.
 */
#include "log/logger.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>

#include <fmt/format.h>

#include "core/error.h"
#include "core/path.h"
#include "platform/file.h"
#include "platform/process.h"
#include "platform/system.h"

namespace launcher::log {

namespace {

// Created on first use, so logging works before a logger has been selected. The slot is never
// empty, because SetProcessLogger ignores null.
std::unique_ptr<Logger>& slot() {
    static std::unique_ptr<Logger> logger = std::make_unique<ConsoleLogger>();
    return logger;
}

// The logs folder's failure has always named the folder asked for, whichever of its ancestors
// could not be made; the reason is the last part of the system error's text.
std::string logsFolderFailure(const std::string& folder, const Error& err) {
    const std::string& text = err.Message();
    const size_t colon = text.rfind(": ");
    // For "mkdir /a: permission denied" and the folder "/a/b/logs" this gives "mkdir /a/b/logs:
    // permission denied". A text without ": " is used whole.
    return fmt::format("mkdir {}: {}", folder, colon == std::string::npos ? text : text.substr(colon + 2));
}

// Exists is as good as Created for the caller: both lead to a file logger on that path.
enum class CreateOutcome { Created, Exists, Failed };

// Exclusive creation only tests whether the folder takes the file; an existing log is kept
// and appended to on later runs.
CreateOutcome createExclusive(const std::string& file, std::string& failure, bool& closeFailed) {
    auto created = platform::File::Open(file, platform::OpenMode::CreateNew(0666));
    if (!created) {
        // Only an error other than "already exists" counts as a failure; the failure text stays
        // untouched for an existing file.
        if (IsExist(created.error())) return CreateOutcome::Exists;
        failure = created.error().Message();
        return CreateOutcome::Failed;
    }
    closeFailed = false;
    // A failed close still returns Created, with closeFailed set, because the file is there; each
    // caller decides whether to use it.
    if (auto closed = created->Close(); !closed) {
        failure = closed.error().Message();
        closeFailed = true;
    }
    return CreateOutcome::Created;
}

}  // namespace

void FileLogger::write(std::string_view tag, std::string_view text, bool lineBreak) {
    // The file is opened and closed for every message, so no handle is held between calls. A log
    // that cannot be opened or written ends the process with code 1, without running destructors
    // or exit handlers.
    auto file = platform::File::Open(m_path, platform::OpenMode::Append(0644));
    if (!file) std::_Exit(1);
    std::string message;
    message.reserve(tag.size() + text.size() + 1);
    message.append(tag).append(text);
    if (lineBreak) message += '\n';
    // The result is kept until after the close, since _Exit would skip the file's destructor.
    const bool ok = file->WriteAll(message).has_value();
    (void)file->Close();
    if (!ok) std::_Exit(1);
}

// Adds neither tag nor line break, so successive calls can build up one line. The console version
// does end the line.
void FileLogger::Print(std::string_view text) { write("", text, false); }
void FileLogger::Trace(std::string_view text) { write("TRACE | ", text, true); }
void FileLogger::Debug(std::string_view text) { write("DEBUG | ", text, true); }
void FileLogger::Info(std::string_view text) { write("INFO  | ", text, true); }
void FileLogger::Warning(std::string_view text) { write("WARN  | ", text, true); }
void FileLogger::Error(std::string_view text) { write("ERROR | ", text, true); }
// Does not return: the process ends with code 1 whether or not the write succeeds.
void FileLogger::Fatal(std::string_view text) {
    write("FATAL | ", text, true);
    std::_Exit(1);
}

// An empty text without a tag still gives one blank line. Unlike the file logger, a failed write
// is ignored here and the program goes on.
void ConsoleLogger::line(std::string_view tag, std::string_view text) {
    std::string message;
    message.reserve(tag.size() + text.size() + 1);
    message.append(tag).append(text);
    // One line per message: a text that already ends its line gets no second break.
    if (message.empty() || message.back() != '\n') message += '\n';
    (void)platform::WriteStandardError(message);
}

void ConsoleLogger::Print(std::string_view text) { line("", text); }
void ConsoleLogger::Trace(std::string_view text) { line("TRA | ", text); }
void ConsoleLogger::Debug(std::string_view text) { line("DEB | ", text); }
void ConsoleLogger::Info(std::string_view text) { line("INF | ", text); }
void ConsoleLogger::Warning(std::string_view text) { line("WAR | ", text); }
void ConsoleLogger::Error(std::string_view text) { line("ERR | ", text); }
void ConsoleLogger::Fatal(std::string_view text) {
    line("FAT | ", text);
    std::_Exit(1);
}

// The reference is valid only until SetProcessLogger replaces the logger, so fetch it anew rather
// than store it.
Logger& ProcessLogger() { return *slot(); }

// Replacing destroys the previous logger and takes no lock, so call this before other threads log.
void SetProcessLogger(std::unique_ptr<Logger> logger) {
    if (logger) slot() = std::move(logger);
}

void Stderr(std::string_view text) {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    // tm counts years from 1900 and months from 0: 124 and 0 print as "2024/01".
    std::string message = fmt::format("{:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d} ", local.tm_year + 1900,
                                      local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    message.append(text);
    // The time stamp is already in the message, so back() is valid even for an empty text.
    if (message.back() != '\n') message += '\n';
    (void)platform::WriteStandardError(message);
}

// Leaves an empty log file behind when it creates one, and always returns a logger, at worst the
// console's.
std::unique_ptr<Logger> SelectFileLogger(std::string_view executablePath) {
    std::string failure;
    bool closeFailed = false;

    const std::string primary = path::Join({path::Dir(executablePath), "launcher.log"});
    switch (createExclusive(primary, failure, closeFailed)) {
        case CreateOutcome::Created:
            // Here a failed close is only reported and the file is used all the same; for the
            // fallback file below it leads to the console logger.
            if (closeFailed) Stderr(fmt::format("Failed to close log file: {}", failure));
            return std::make_unique<FileLogger>(primary);
        case CreateOutcome::Exists:
            return std::make_unique<FileLogger>(primary);
        case CreateOutcome::Failed:
            Stderr(fmt::format("Failed to create log file: {}", failure));
            // Leaves the switch to try the logs folder next.
            break;
    }

    // Read as UTF-8 whatever the system's code page (a user name outside it on Windows).
    const std::optional<std::string> appdata = platform::EnvironmentVariable("APPDATA");
    const std::string folder =
        path::Join({appdata ? platform::PathFromSystem(*appdata) : std::string(), "ZOKAR", "logs"});
    // Without the folder no file can be created in it, so the console is chosen right away.
    if (auto made = platform::MakeDirs(folder, 0777); !made) {
        Stderr(fmt::format("Failed to create logs directory: {}", logsFolderFailure(folder, made.error())));
        return std::make_unique<ConsoleLogger>();
    }

    const std::string fallback = path::Join({folder, "launcher.log"});
    switch (createExclusive(fallback, failure, closeFailed)) {
        case CreateOutcome::Created:
            if (closeFailed) {
                Stderr(fmt::format("Failed to close log file: {}", failure));
                return std::make_unique<ConsoleLogger>();
            }
            return std::make_unique<FileLogger>(fallback);
        case CreateOutcome::Exists:
            return std::make_unique<FileLogger>(fallback);
        case CreateOutcome::Failed:
            Stderr(fmt::format("Failed to create log file: {}, using default logger", failure));
            break;
    }
    return std::make_unique<ConsoleLogger>();
}

std::unique_ptr<Logger> SelectLogger(std::string_view logging) {
    // Only the exact text "true" turns file logging on; "TRUE" or "1" keeps the console.
    if (logging != "true") return std::make_unique<ConsoleLogger>();
    auto exe = platform::ExecutablePath();
    if (!exe) {
        Stderr(fmt::format("Failed to get executable path: {}", exe.error().Message()));
        // An unknown executable path does not rule out a file, as the logs folder under APPDATA
        // can still be tried.
        return SelectFileLogger("");
    }
    return SelectFileLogger(*exe);
}

// Lets a caller choose the level at run time. Fatal is not among the cases, so no level passed
// here ends the process by itself.
void WriteAt(Logger& logger, LogLevel level, std::string_view text) {
    switch (level) {
        case LogLevel::Debug: logger.Debug(text); break;
        case LogLevel::Info: logger.Info(text); break;
        case LogLevel::Warning: logger.Warning(text); break;
        case LogLevel::Error: logger.Error(text); break;
    }
}

}  // namespace launcher::log
