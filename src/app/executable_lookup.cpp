#include "app/executable_lookup.h"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/path.h"
#include "executable/executable.h"
#include "platform/file.h"
#include "platform/system.h"

namespace launcher::app {

namespace {

// The base name tried after the id and the application's name.
constexpr const char* kGenericExecutableName = "Voridored";

// A missing application folder: the file system's does-not-exist kind with its plain text,
// which the installed check reads as "not installed".
const Error kErrNotExist{"file does not exist", ErrorCode::NotExist};

// The path made absolute and cleaned; relative paths are taken from the working directory.
Result<std::string> absolutePath(const std::string& p) {
    // A drive path ("C:/...") is absolute on Windows as much as "/..." is on Linux.
    if (platform::IsAbsolutePath(p)) return path::Clean(p);
    auto cwd = platform::WorkingFolder();
    if (!cwd) return Fail(std::move(cwd.error()));
    return path::Join({*cwd, p});
}

// One fixed candidate: "<base>.exe" in the application's folder, which must stay inside it and
// must not be a folder. Its content is not looked at.
Result<std::string> executableCandidate(const Events& events, const std::string& appDir, const std::string& base) {
    const std::string candidate = path::Join({appDir, base}) + ".exe";
    if (!path::IsWithin(appDir, candidate)) {
        return Fail(fmt::format("illegal file path: {}", candidate), ErrorCode::InvalidArgument);
    }
    auto absolute = absolutePath(candidate);
    if (!absolute) {
        events.Log(LogLevel::Error, fmt::format("failed to get absolute path: {}", absolute.error().Message()));
        return Fail(std::move(absolute.error()));
    }
    auto info = platform::Stat(*absolute);
    if (!info) {
        events.Log(LogLevel::Error, fmt::format("failed to get file info: {}", info.error().Message()));
        return Fail(std::move(info.error()));
    }
    if (info->kind == platform::FileKind::Folder) {
        events.Log(LogLevel::Error, "app executable is a directory");
        return Fail("app executable is a directory");
    }
    return absolute;
}

// The depth-first walk over an application's folder, in byte-wise name order, that stops at
// the first file whose first bytes mark it as a program, or at the first entry it cannot read.
class ExecutableWalk {
public:
    explicit ExecutableWalk(const Events& events) : m_events(events) {}

    // The program found, none, or the error that stopped the walk.
    Result<std::optional<std::string>> Run(const std::string& root) {
        Result<void> walked;
        auto info = platform::Lstat(root);
        if (!info) {
            walked = walkError(std::move(info.error()));
        } else if (info->kind == platform::FileKind::Folder) {
            walked = walkFolder(root);
        } else {
            walked = visitFile(root);
        }
        if (!walked) return Fail(std::move(walked.error()));
        return m_found;
    }

private:
    Result<void> walkError(Error err) {
        m_events.Log(LogLevel::Error, fmt::format("failed to walk directory: {}", err.Message()));
        return Fail(std::move(err));
    }

    Result<void> walkFolder(const std::string& folder) {
        auto names = platform::ListFolder(folder);
        if (!names) return walkError(std::move(names.error()));
        // std::string compares its characters as unsigned bytes: upper case before lower case.
        std::sort(names->begin(), names->end());
        for (const std::string& name : *names) {
            const std::string entryPath = path::Join({folder, name});
            auto info = platform::Lstat(entryPath);
            if (!info) return walkError(std::move(info.error()));
            const Result<void> visited =
                info->kind == platform::FileKind::Folder ? walkFolder(entryPath) : visitFile(entryPath);
            if (!visited || m_found) return visited;
        }
        return {};
    }

    Result<void> visitFile(const std::string& file) {
        auto info = platform::Lstat(file);
        if (!info) {
            m_events.Log(LogLevel::Error, fmt::format("failed to get file info: {}", info.error().Message()));
            return Fail(std::move(info.error()));
        }
        // Links, devices, pipes and sockets are not looked into.
        if (info->kind != platform::FileKind::File) return {};

        platform::OpenMode mode = platform::OpenMode::Read();
        mode.noFollow = true;
        auto opened = platform::File::Open(file, mode);
        if (!opened) {
            m_events.Log(LogLevel::Error, fmt::format("failed to open file: {}", opened.error().Message()));
            return Fail(std::move(opened.error()));
        }
        executable::FileReader reader(opened->Descriptor(), file);
        auto isExecutable = executable::IsExecutable(reader);
        if (auto closed = opened->Close(); !closed) {
            m_events.Log(LogLevel::Error, fmt::format("failed to close file: {}", closed.error().Message()));
        }
        if (!isExecutable) {
            m_events.Log(LogLevel::Error,
                           fmt::format("failed to check if file is executable: {}", isExecutable.error().Message()));
            return Fail(std::move(isExecutable.error()));
        }
        if (*isExecutable) m_found = file;
        return {};
    }

    const Events& m_events;
    std::optional<std::string> m_found;
};

}  // namespace

Result<std::string> FindAppExecutable(const Events& events, const std::string& appDir, const std::string& name,
                                      const Uuid& id) {
    auto Log = [&events](LogLevel level, const std::string& text) { events.Log(level, text); };
    if (auto info = platform::Stat(appDir); !info) {
        if (IsNotExist(info.error())) {
            Log(LogLevel::Warning, fmt::format("applications directory does not exist: {}", appDir));
            return Fail(kErrNotExist);
        }
        Log(LogLevel::Error, fmt::format("failed to stat applications directory: {}", appDir));
        return Fail(Error::Wrap("failed to stat app directory: ", std::move(info.error())));
    }

    if (!id.IsNil()) {
        auto byId = executableCandidate(events, appDir, id.String());
        if (byId) return byId;
        Log(LogLevel::Warning, fmt::format("failed to get app executable by id: {}", byId.error().Message()));
    }
    if (!name.empty()) {
        auto byName = executableCandidate(events, appDir, name);
        if (byName) return byName;
        Log(LogLevel::Warning, fmt::format("failed to get app executable by name: {}", byName.error().Message()));
    }
    auto byGenericName = executableCandidate(events, appDir, kGenericExecutableName);
    if (byGenericName) return byGenericName;
    Log(LogLevel::Warning,
        fmt::format("failed to get app executable by generic name: {}", byGenericName.error().Message()));

    auto walked = ExecutableWalk(events).Run(appDir);
    if (!walked) {
        Log(LogLevel::Error, fmt::format("failed to walk directory: {}", walked.error().Message()));
        return Fail(Error::Wrap("failed to find app executable: ", std::move(walked.error())));
    }
    if (!walked->has_value()) {
        Log(LogLevel::Error, "failed to find app executable");
        return Fail("failed to find app executable");
    }
    auto absolute = absolutePath(**walked);
    if (!absolute) {
        Log(LogLevel::Error, fmt::format("failed to get absolute path: {}", absolute.error().Message()));
        return Fail(Error::Wrap("failed to find app executable: ", std::move(absolute.error())));
    }
    return absolute;
}

}  // namespace launcher::app
