// What the launcher's services share from their start: the answer of an update check as the
// page reads it, and the options that tell the shipped launcher from a test.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "catalogue/client.h"
#include "config/config.h"
#include "core/error.h"
#include "instance/channels.h"
#include "net/download.h"

namespace launcher::app {

// Result of the latest update check; the page uses the same numbers.
enum class UpdateAvailability : int {
    Unknown = -1,  // no check has finished yet, or the check failed
    UpToDate = 0,
    Available = 1,
};

// So that an UpdateAvailability goes to the page as its bare number.
inline void to_json(nlohmann::json& json, UpdateAvailability value) { json = static_cast<int>(value); }
inline void to_json(nlohmann::ordered_json& json, UpdateAvailability value) { json = static_cast<int>(value); }

// What differs between the shipped launcher and a test: the defaults are the launcher's own
// values and the build settings.
struct LauncherOptions {
    // Pause after each failed attempt to fetch the launcher's record (taken with System::Sleep).
    std::chrono::milliseconds retryPause{1000};
    // The wait before an application download that broke off is asked for again (doubled
    // before each further attempt).
    std::chrono::milliseconds downloadRetryDelay{500};
    // How long a download's body may bring nothing before it counts as broken off.
    std::chrono::milliseconds downloadStallTimeout = net::DownloadStallTimeout;
    // Loopback ports of the single-instance channel and of the game-client link.
    int instancePort = instance::InstancePort;
    int gameClientPort = instance::GameClientPort;
    // The catalogue's address, the launcher's id and the extra trust anchors.
    catalogue::ClientOptions catalogue;
    // The command line after the program path (its first element is a deep link).
    std::vector<std::string> args;
    // Reads a file of the executable's embedded tree ("updater/bin/updater.exe").
    std::function<Result<std::string_view>(const std::string& name)> embeddedFile;
    // How long the updater waits for the new launcher to confirm the hand-over.
    std::chrono::milliseconds handOverTimeout{20000};
    // Whether the updater writes its detail lines (the third argument of its command line).
    std::string logging = config::Logging;
};

}  // namespace launcher::app
