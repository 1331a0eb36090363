#include "app/staging.h"

#include <algorithm>
#include <chrono>
#include <vector>

#include <fmt/format.h>

#include "core/path.h"
#include "platform/file.h"
#include "platform/process.h"

namespace launcher::app {

namespace {

constexpr const char* kStagingSuffix = ".staging";
constexpr const char* kAsideInfix = ".old.";

bool exists(const std::string& p) { return static_cast<bool>(platform::Lstat(p)); }

// The set-aside folders of one application, oldest first (their stamps grow with time).
std::vector<std::string> asideFolders(const AppFolders& folders) {
    std::vector<std::string> found;
    auto names = platform::ListFolder(folders.appsDir);
    if (!names) return found;
    const std::string prefix = folders.name + kAsideInfix;
    for (const std::string& name : *names) {
        if (name.starts_with(prefix)) found.push_back(name);
    }
    std::sort(found.begin(), found.end(), [&](const std::string& a, const std::string& b) {
        // Equal-length stamps compare as text; a longer stamp is a later one.
        return a.size() != b.size() ? a.size() < b.size() : a < b;
    });
    for (std::string& name : found) name = path::Join({folders.appsDir, name});
    return found;
}

std::string newAsideName(const AppFolders& folders) {
    const auto stamp = std::chrono::system_clock::now().time_since_epoch().count();
    return path::Join({folders.appsDir, fmt::format("{}{}{}", folders.name, kAsideInfix, stamp)});
}

// Removes a replaced version. The swap does not begin while a program runs from the live
// folder, but one may start in the instant between that check and the rename; its files then
// stay until a later recovery, never removed under it.
void removeAsideIfUnused(const std::string& aside) {
    if (platform::FolderInUse(aside)) return;
    (void)platform::RemoveTree(aside);
}

}  // namespace

AppFolders AppFoldersFor(const std::string& launcherDir, const std::string& appId) {
    const std::string appsDir = path::Join({launcherDir, "apps"});
    const std::string live = path::Join({appsDir, appId});
    return AppFolders{live, live + kStagingSuffix, appsDir, appId};
}

Result<void> RecoverAppFolders(const AppFolders& folders) {
    std::vector<std::string> asides = asideFolders(folders);
    if (!exists(folders.live) && exists(folders.staging) && !asides.empty()) {
        // The swap was cut short after the old version went aside: put it back. (A set-aside
        // folder without a staging one is what a removal or a finished swap left: never
        // restored.)
        if (auto back = platform::Rename(asides.back(), folders.live); !back) {
            return Fail(Error::Wrap("failed to restore app directory: ", std::move(back.error())));
        }
        asides.pop_back();
    }
    if (exists(folders.staging)) {
        if (auto removed = platform::RemoveTree(folders.staging); !removed) {
            return Fail(Error::Wrap("failed to remove staging directory: ", std::move(removed.error())));
        }
    }
    for (const std::string& aside : asides) removeAsideIfUnused(aside);
    return {};
}

Result<void> RecoverAllAppFolders(const std::string& launcherDir) {
    const std::string appsDir = path::Join({launcherDir, "apps"});
    auto names = platform::ListFolder(appsDir);
    if (!names) return IsNotExist(names.error()) ? Result<void>() : Fail(std::move(names.error()));
    std::vector<std::string> ids;
    for (const std::string& name : *names) {
        std::string id;
        if (name.ends_with(kStagingSuffix)) {
            id = name.substr(0, name.size() - std::string_view(kStagingSuffix).size());
        } else if (const size_t at = name.find(kAsideInfix); at != std::string::npos) {
            id = name.substr(0, at);
        }
        if (!id.empty() && std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
    }
    Result<void> first;
    for (const std::string& id : ids) {
        auto recovered = RecoverAppFolders(AppFoldersFor(launcherDir, id));
        if (!recovered && first) first = std::move(recovered);
    }
    return first;
}

Result<void> BeginStaging(const AppFolders& folders) {
    if (auto removed = platform::RemoveTree(folders.staging); !removed) return removed;
    if (auto made = platform::MakeDirs(folders.appsDir, 0755); !made) return made;
    auto copied = platform::CopyTreeAsLinks(folders.live, folders.staging);
    if (copied || !IsNotExist(copied.error())) return copied;
    // Nothing is installed yet: the staging folder starts empty.
    return platform::MakeDirs(folders.staging, 0755);
}

Result<void> CommitStaging(const AppFolders& folders) {
    // The staged files and the marker reach the disk before any name changes, so that a power
    // cut after the swap cannot leave a version recorded with files that never arrived.
    if (auto synced = platform::SyncFileSystem(folders.staging); !synced) return synced;
    std::string aside;
    if (exists(folders.live)) {
        // Checked last, right before the first rename: the program may have started while the
        // new version was put together.
        if (platform::FolderInUse(folders.live)) return Fail(ErrFolderInUse);
        aside = newAsideName(folders);
        if (auto moved = platform::Rename(folders.live, aside); !moved) return moved;
    }
    platform::CrashPoint("swap-aside");
    if (auto moved = platform::Rename(folders.staging, folders.live); !moved) {
        if (!aside.empty()) (void)platform::Rename(aside, folders.live);
        return moved;
    }
    (void)platform::SyncFolder(folders.appsDir);
    platform::CrashPoint("swap-done");
    if (!aside.empty()) removeAsideIfUnused(aside);
    return {};
}

void AbandonStaging(const AppFolders& folders) { (void)platform::RemoveTree(folders.staging); }

}  // namespace launcher::app
