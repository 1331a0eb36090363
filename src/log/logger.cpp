#include "log/logger.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <mutex>

#include <fmt/format.h>

#include "core/error.h"
#include "core/path.h"
#include "platform/system.h"

namespace launcher::log {

namespace {

std::unique_ptr<Logger>& slot() {
    static std::unique_ptr<Logger> logger = std::make_unique<ConsoleLogger>();
    return logger;
}

bool writeAll(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

enum class CreateOutcome { Created, Exists, Failed };

// Exclusive creation only tests whether the folder takes the file; an existing log is kept
// and appended to on later runs.
CreateOutcome createExclusive(const std::string& file, std::string& failure, bool& closeFailed) {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) {
        const int err = errno;
        if (err == EEXIST) return CreateOutcome::Exists;
        failure = SystemError("open", file, err).Message();
        return CreateOutcome::Failed;
    }
    closeFailed = false;
    if (::close(fd) != 0) {
        failure = SystemError("close", file, errno).Message();
        closeFailed = true;
    }
    return CreateOutcome::Created;
}

}  // namespace

void FileLogger::write(std::string_view tag, std::string_view text, bool lineBreak) {
    const int fd = ::open(m_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) std::_Exit(1);
    std::string message;
    message.reserve(tag.size() + text.size() + 1);
    message.append(tag).append(text);
    if (lineBreak) message += '\n';
    const bool ok = writeAll(fd, message);
    ::close(fd);
    if (!ok) std::_Exit(1);
}

void FileLogger::Print(std::string_view text) { write("", text, false); }
void FileLogger::Trace(std::string_view text) { write("TRACE | ", text, true); }
void FileLogger::Debug(std::string_view text) { write("DEBUG | ", text, true); }
void FileLogger::Info(std::string_view text) { write("INFO  | ", text, true); }
void FileLogger::Warning(std::string_view text) { write("WARN  | ", text, true); }
void FileLogger::Error(std::string_view text) { write("ERROR | ", text, true); }
void FileLogger::Fatal(std::string_view text) {
    write("FATAL | ", text, true);
    std::_Exit(1);
}

void ConsoleLogger::line(std::string_view tag, std::string_view text) {
    std::string message;
    message.reserve(tag.size() + text.size() + 1);
    message.append(tag).append(text);
    // One line per message: a text that already ends its line gets no second break.
    if (message.empty() || message.back() != '\n') message += '\n';
    writeAll(STDERR_FILENO, message);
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

Logger& ProcessLogger() { return *slot(); }

void SetProcessLogger(std::unique_ptr<Logger> logger) {
    if (logger) slot() = std::move(logger);
}

void Stderr(std::string_view text) {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    std::string message = fmt::format("{:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d} ", local.tm_year + 1900,
                                      local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    message.append(text);
    if (message.back() != '\n') message += '\n';
    writeAll(STDERR_FILENO, message);
}

std::unique_ptr<Logger> SelectFileLogger(std::string_view executablePath) {
    std::string failure;
    bool closeFailed = false;

    const std::string primary = path::Join({path::Dir(executablePath), "launcher.log"});
    switch (createExclusive(primary, failure, closeFailed)) {
        case CreateOutcome::Created:
            if (closeFailed) Stderr(fmt::format("Failed to close log file: {}", failure));
            return std::make_unique<FileLogger>(primary);
        case CreateOutcome::Exists:
            return std::make_unique<FileLogger>(primary);
        case CreateOutcome::Failed:
            Stderr(fmt::format("Failed to create log file: {}", failure));
            break;
    }

    const char* appdata = std::getenv("APPDATA");
    const std::string folder = path::Join({appdata != nullptr ? appdata : "", "ZOKAR", "logs"});
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) {
        Stderr(fmt::format("Failed to create logs directory: {}", SystemError("mkdir", folder, ec).Message()));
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
    if (logging != "true") return std::make_unique<ConsoleLogger>();
    auto exe = platform::ExecutablePath();
    if (!exe) {
        Stderr(fmt::format("Failed to get executable path: {}", exe.error().Message()));
        return SelectFileLogger("");
    }
    return SelectFileLogger(*exe);
}

}  // namespace launcher::log
