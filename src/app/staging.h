// The folder transaction behind every install and update of an application: the new version
// is put together in a staging folder beside the live one and swapped in with two renames, so
// that a failure, a kill or a full disk leaves either the old version or the new one, whole.
// The swap never happens while a program runs from the live folder (its executable in it, or
// its working folder): it would go on writing into the replaced copy, and what it wrote would
// be lost with it.
//
//   apps/<id>                 the live application folder
//   apps/<id>.staging         the next version while it is put together
//   apps/<id>.old.<stamp>     the replaced version between the two renames, removed after them
#pragma once

#include <string>

#include "core/error.h"

namespace launcher::app {

// CommitStaging found a program running from the live folder and left everything as it was.
inline const Error ErrFolderInUse = Error::Sentinel("application folder in use");

struct AppFolders {
    std::string live;
    std::string staging;
    std::string appsDir;  // the folder that holds all three
    std::string name;     // the live folder's name (the application id)
};

AppFolders AppFoldersFor(const std::string& launcherDir, const std::string& appId);

// Finishes or rolls back whatever an interrupted transaction left: with a staging folder and
// no live folder, the newest set-aside folder goes back in place (an interrupted swap rolls
// back); a staging folder is removed; set-aside folders are removed (one that a running
// program still uses, which only a program started in the instant of a swap can, stays until
// a later recovery). Safe to call at any time no other operation of the same application runs.
Result<void> RecoverAppFolders(const AppFolders& folders);

// Every application in the apps folder that has something to recover.
Result<void> RecoverAllAppFolders(const std::string& launcherDir);

// Starts a staging folder as a copy of the live folder made of hard links (links on disk are
// copied as links), or empty when nothing is installed. A leftover staging folder goes first.
Result<void> BeginStaging(const AppFolders& folders);

// Swaps the staged folder in: the live one is moved aside, the staged one moved in, and the
// set-aside one removed. Fails with ErrFolderInUse, changing nothing, while a program runs
// from the live folder; the check is made right before the first rename. A failure of the
// second rename puts the old folder back.
Result<void> CommitStaging(const AppFolders& folders);

// Drops the staging folder after a failed install; the live folder is untouched.
void AbandonStaging(const AppFolders& folders);

}  // namespace launcher::app
