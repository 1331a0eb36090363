// Finding an installed application's executable (three fixed names, then a walk of its folder
// that tests each file's first bytes) and starting it.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/launcher.h"
#include "core/path.h"
#include "executable/executable.h"

namespace launcher::app {

namespace {

// The base name tried after the id and the application's name.
constexpr const char* kGenericExecutableName = "Voridored";

// A missing application folder: the file system's does-not-exist kind with its plain text,
// which the installed check reads as "not installed".
const Error kErrNotExist{"file does not exist", ErrorCode::NotExist};

// The path made absolute and cleaned; relative paths are taken from the working directory.
Result<std::string> absolutePath(const std::string& p) {
    if (!p.empty() && p.front() == path::Separator) return path::Clean(p);
    char cwd[PATH_MAX];
    if (::getcwd(cwd, sizeof cwd) == nullptr) return Fail(SystemError("getwd", "", errno));
    return path::Join({cwd, p});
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
    struct stat info {};
    if (::stat(absolute->c_str(), &info) != 0) {
        Error err = SystemError("stat", *absolute, errno);
        launcher.Log(LogLevel::Error, fmt::format("failed to get file info: {}", err.Message()));
        return Fail(std::move(err));
    }
    if (S_ISDIR(info.st_mode)) {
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
        struct stat info {};
        Result<void> walked;
        if (::lstat(root.c_str(), &info) != 0) {
            walked = walkError(SystemError("lstat", root, errno));
        } else if (S_ISDIR(info.st_mode)) {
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

    struct Entry {
        std::string name;
        unsigned char type;
    };

    Result<std::vector<Entry>> readFolder(const std::string& folder) {
        DIR* dir = ::opendir(folder.c_str());
        if (dir == nullptr) return Fail(SystemError("open", folder, errno));
        std::vector<Entry> entries;
        while (true) {
            errno = 0;
            const dirent* entry = ::readdir(dir);
            if (entry == nullptr) {
                const int err = errno;
                ::closedir(dir);
                if (err != 0) return Fail(SystemError("readdirent", folder, err));
                break;
            }
            const std::string name = entry->d_name;
            if (name == "." || name == "..") continue;
            entries.push_back({name, entry->d_type});
        }
        // std::string compares its characters as unsigned bytes: upper case before lower case.
        std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
        return entries;
    }

    Result<void> walkFolder(const std::string& folder) {
        auto entries = readFolder(folder);
        if (!entries) return walkError(std::move(entries.error()));
        for (const Entry& entry : *entries) {
            const std::string entryPath = path::Join({folder, entry.name});
            bool isFolder = entry.type == DT_DIR;
            if (entry.type == DT_UNKNOWN) {
                // Some file systems do not give the kind with the name.
                struct stat info {};
                if (::lstat(entryPath.c_str(), &info) != 0) return walkError(SystemError("lstat", entryPath, errno));
                isFolder = S_ISDIR(info.st_mode);
            }
            const Result<void> visited = isFolder ? walkFolder(entryPath) : visitFile(entryPath);
            if (!visited || m_found) return visited;
        }
        return {};
    }

    Result<void> visitFile(const std::string& file) {
        struct stat info {};
        if (::lstat(file.c_str(), &info) != 0) {
            Error err = SystemError("lstat", file, errno);
            m_launcher.Log(LogLevel::Error, fmt::format("failed to get file info: {}", err.Message()));
            return Fail(std::move(err));
        }
        // Links, devices, pipes and sockets are not looked into.
        if (!S_ISREG(info.st_mode)) return {};

        const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        if (fd < 0) {
            Error err = SystemError("open", file, errno);
            m_launcher.Log(LogLevel::Error, fmt::format("failed to open file: {}", err.Message()));
            return Fail(std::move(err));
        }
        executable::FileReader reader(fd, file);
        auto isExecutable = executable::IsExecutable(reader);
        if (::close(fd) != 0) {
            m_launcher.Log(LogLevel::Error,
                           fmt::format("failed to close file: {}", SystemError("close", file, errno).Message()));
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

    auto executablePath = m_system.ExecutablePath();
    if (!executablePath) {
        Log(LogLevel::Error, fmt::format("failed to get executable path: {}", executablePath.error().Message()));
        return Fail(Error::Wrap("failed to get executable path: ", std::move(executablePath.error())));
    }
    const std::string appDir = path::Join({path::Dir(*executablePath), "apps", id.String()});

    struct stat info {};
    if (::stat(appDir.c_str(), &info) != 0) {
        const int err = errno;
        if (err == ENOENT) {
            Log(LogLevel::Warning, fmt::format("applications directory does not exist: {}", appDir));
            return Fail(kErrNotExist);
        }
        Log(LogLevel::Error, fmt::format("failed to stat applications directory: {}", appDir));
        return Fail(Error::Wrap("failed to stat app directory: ", SystemError("stat", appDir, err)));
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
    auto app = GetAppMetadata(id);
    if (!app) {
        Log(LogLevel::Error, fmt::format("failed to get app metadata: {}", app.error().Message()));
        return Fail(Error::Wrap("failed to get app metadata: ", std::move(app.error())));
    }
    auto executablePath = getAppExecutable(app->Name, id);
    if (!executablePath) {
        Log(LogLevel::Error, fmt::format("failed to get app executable: {}", executablePath.error().Message()));
        return Fail(Error::Wrap("failed to get app executable: ", std::move(executablePath.error())));
    }

    auto failStart = [&](Error err) -> Result<void> {
        Log(LogLevel::Error, fmt::format("failed to start app: {}", err.Message()));
        return Fail(Error::Wrap("failed to start app: ", std::move(err)));
    };
    // Archives made on Windows carry no execute bits; the program found must still start.
    struct stat info {};
    if (::stat(executablePath->c_str(), &info) != 0) return failStart(SystemError("stat", *executablePath, errno));
    if ((info.st_mode & S_IXUSR) == 0 && ::chmod(executablePath->c_str(), (info.st_mode & 07777) | S_IXUSR) != 0) {
        return failStart(SystemError("chmod", *executablePath, errno));
    }

    // Detached in a session of its own, standard streams on the null device, the launcher's
    // environment, and reaped by the platform layer so that no zombie is left.
    const platform::StartOptions options{.workingDir = path::Dir(*executablePath), .hidden = true};
    auto started = m_system.StartProcess(*executablePath, {}, options);
    if (!started) return failStart(std::move(started.error()));
    return {};
}

}  // namespace launcher::app
