// The folder transaction behind every install and update of an application: the new version
// is put together in a staging folder beside the live one and swapped in with two renames, so
// that a failure, a kill or a full disk leaves either the old version or the new one, whole.
//
//   apps/<id>                 the live application folder
//   apps/<id>.staging         the next version while it is put together
//   apps/<id>.old.<stamp>     a replaced version, kept until no running program uses it
#pragma once

#include <string>

#include "core/error.h"

namespace launcher::app {

struct AppFolders {
    std::string live;
    std::string staging;
    std::string appsDir;  // the folder that holds all three
    std::string name;     // the live folder's name (the application id)
};

AppFolders AppFoldersFor(const std::string& launcherDir, const std::string& appId);

// Finishes or rolls back whatever an interrupted transaction left: with a staging folder and
// no live folder, the newest set-aside folder goes back in place (an interrupted swap rolls
// back); a staging
// folder is removed; set-aside folders that no running program uses are removed. Safe to
// call at any time no other operation of the same application runs.
Result<void> RecoverAppFolders(const AppFolders& folders);

// Every application in the apps folder that has something to recover.
Result<void> RecoverAllAppFolders(const std::string& launcherDir);

// Starts a staging folder as a copy of the live folder made of hard links (links on disk are
// copied as links), or empty when nothing is installed. A leftover staging folder goes first.
Result<void> BeginStaging(const AppFolders& folders);

// Swaps the staged folder in: the live one is moved aside, the staged one moved in, and the
// set-aside one removed when no running program uses it (else at the next recovery). A
// failure of the second rename puts the old folder back.
Result<void> CommitStaging(const AppFolders& folders);

// Drops the staging folder after a failed install; the live folder is untouched.
void AbandonStaging(const AppFolders& folders);

}  // namespace launcher::app
