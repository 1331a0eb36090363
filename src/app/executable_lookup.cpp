// Finding an installed application's executable (three fixed names, then a walk of its folder
// that tests each file's first bytes) and starting it.
#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/launcher.h"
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
Result<std::string> executableCandidate(const Launcher& launcher, const std::string& appDir, const std::string& base) {
    const std::string candidate = path::Join({appDir, base}) + ".exe";
    if (!path::IsWithin(appDir, candidate)) {
        return Fail(fmt::format("illegal file path: {}", candidate), ErrorCode::InvalidArgument);
    }
    auto absolute = absolutePath(candidate);
    if (!absolute) {
        launcher.Log(LogLevel::Error, fmt::format("failed to get absolute path: {}", absolute.error().Message()));
        return Fail(std::move(absolute.error()));
    }
    auto info = platform::Stat(*absolute);
    if (!info) {
        launcher.Log(LogLevel::Error, fmt::format("failed to get file info: {}", info.error().Message()));
        return Fail(std::move(info.error()));
    }
    if (info->kind == platform::FileKind::Folder) {
        launcher.Log(LogLevel::Error, "app executable is a directory");
        return Fail("app executable is a directory");
    }
    return absolute;
}

// The depth-first walk over an application's folder, in byte-wise name order, that stops at
// the first file whose first bytes mark it as a program, or at the first entry it cannot read.
class ExecutableWalk {
public:
    explicit ExecutableWalk(const Launcher& launcher) : m_launcher(launcher) {}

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
        m_launcher.Log(LogLevel::Error, fmt::format("failed to walk directory: {}", err.Message()));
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
            m_launcher.Log(LogLevel::Error, fmt::format("failed to get file info: {}", info.error().Message()));
            return Fail(std::move(info.error()));
        }
        // Links, devices, pipes and sockets are not looked into.
        if (info->kind != platform::FileKind::File) return {};

        platform::OpenMode mode = platform::OpenMode::Read();
        mode.noFollow = true;
        auto opened = platform::File::Open(file, mode);
        if (!opened) {
            m_launcher.Log(LogLevel::Error, fmt::format("failed to open file: {}", opened.error().Message()));
            return Fail(std::move(opened.error()));
        }
        executable::FileReader reader(opened->Descriptor(), file);
        auto isExecutable = executable::IsExecutable(reader);
        if (auto closed = opened->Close(); !closed) {
            m_launcher.Log(LogLevel::Error, fmt::format("failed to close file: {}", closed.error().Message()));
        }
        if (!isExecutable) {
            m_launcher.Log(LogLevel::Error,
                           fmt::format("failed to check if file is executable: {}", isExecutable.error().Message()));
            return Fail(std::move(isExecutable.error()));
        }
        if (*isExecutable) m_found = file;
        return {};
    }

    const Launcher& m_launcher;
    std::optional<std::string> m_found;
};

}  // namespace

Result<std::string> Launcher::getAppExecutableById(const std::string& appDir, const Uuid& id) {
    return executableCandidate(*this, appDir, id.String());
}

Result<std::string> Launcher::getAppExecutableByName(const std::string& appDir, const std::string& name) {
    return executableCandidate(*this, appDir, name);
}

Result<std::string> Launcher::getAppExecutableByGenericName(const std::string& appDir) {
    return executableCandidate(*this, appDir, kGenericExecutableName);
}

Result<std::string> Launcher::getAppExecutable(const std::string& name, const Uuid& id) {
    if (!Metadata()) {
        auto metadata = GetLauncherMetadata();
        if (!metadata) {
            Log(LogLevel::Error, fmt::format("failed to get launcher metadata: {}", metadata.error().Message()));
            return Fail(std::move(metadata.error()));
        }
    }
    return findAppExecutable(name, id);
}

Result<std::string> Launcher::findAppExecutable(const std::string& name, const Uuid& id) {
    WaitForRecovery();
    auto folder = launcherDir();
    if (!folder) return LogAndWrap(Ctx(), "failed to get executable path: ", std::move(folder.error()));
    const std::string appDir = path::Join({*folder, "apps", id.String()});

    if (auto info = platform::Stat(appDir); !info) {
        if (IsNotExist(info.error())) {
            Log(LogLevel::Warning, fmt::format("applications directory does not exist: {}", appDir));
            return Fail(kErrNotExist);
        }
        Log(LogLevel::Error, fmt::format("failed to stat applications directory: {}", appDir));
        return Fail(Error::Wrap("failed to stat app directory: ", std::move(info.error())));
    }

    if (!id.IsNil()) {
        auto byId = getAppExecutableById(appDir, id);
        if (byId) return byId;
        Log(LogLevel::Warning, fmt::format("failed to get app executable by id: {}", byId.error().Message()));
    }
    if (!name.empty()) {
        auto byName = getAppExecutableByName(appDir, name);
        if (byName) return byName;
        Log(LogLevel::Warning, fmt::format("failed to get app executable by name: {}", byName.error().Message()));
    }
    auto byGenericName = getAppExecutableByGenericName(appDir);
    if (byGenericName) return byGenericName;
    Log(LogLevel::Warning,
        fmt::format("failed to get app executable by generic name: {}", byGenericName.error().Message()));

    auto walked = ExecutableWalk(*this).Run(appDir);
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

Result<void> Launcher::LaunchApp(const Uuid& id) {
    // An installed application starts without the catalogue: when it fails on the way, the
    // program is looked for on disk with the kept record's name.
    auto app = GetAppMetadata(id);
    // The application stays busy while its program is looked for and started: an update or a
    // removal waits, and a launch during one of them is refused.
    const auto launching = beginLaunch(id);
    if (!launching) return Fail(ErrAppIsUpdating);
    Result<std::string> executablePath;
    if (!app) {
        if (!catalogue::IsCatalogueFailure(app.error())) {
            return LogAndWrap(Ctx(), "failed to get app metadata: ", std::move(app.error()));
        }
        executablePath = executableWithoutCatalogue(id, "", app.error());
    } else {
        executablePath = getAppExecutable(app->Name, id);
        if (!executablePath && catalogue::IsCatalogueFailure(executablePath.error())) {
            executablePath = executableWithoutCatalogue(id, app->Name, executablePath.error());
        }
    }
    if (!executablePath) {
        return LogAndWrap(Ctx(), "failed to get app executable: ", std::move(executablePath.error()));
    }
    return startApp(*executablePath);
}

std::optional<Launcher::AppOperation> Launcher::beginLaunch(const Uuid& id) {
    auto operation = beginAppOperation(id);
    if (!operation) Log(LogLevel::Error, ErrAppIsUpdating.Message());
    return operation;
}

Result<void> Launcher::startApp(const std::string& executable) {
    auto failStart = [&](Error err) -> Result<void> {
        return LogAndWrap(Ctx(), "failed to start app: ", std::move(err));
    };
    // Archives made on Windows carry no execute bits; the program found must still start.
    auto info = platform::Stat(executable);
    if (!info) return failStart(std::move(info.error()));
    if ((info->permissions & 0100) == 0) {
        if (auto set = platform::SetPermissions(executable, info->permissions | 0100); !set) {
            return failStart(std::move(set.error()));
        }
    }

    // Detached in a session of its own, standard streams on the null device, the launcher's
    // environment, and reaped by the platform layer so that no zombie is left.
    const platform::StartOptions options{.workingDir = path::Dir(executable), .hidden = true, .environment = {}};
    auto started = m_system.StartProcess(executable, {}, options);
    if (!started) return failStart(std::move(started.error()));
    return {};
}

}  // namespace launcher::app
