// The web-view runtime that the Windows window needs (Microsoft Edge WebView2), and what the
// launcher does when it is missing or too old: it asks the player, fetches Microsoft's
// bootstrap installer, runs it and waits. The decisions and texts live here, the same on every
// system, so that they are tested without a runtime; the Windows window supplies the calls
// into the runtime's loader, the message boxes and the process (webview2_loader.cpp).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace launcher::shell {

// The oldest runtime the window works with.
inline constexpr std::string_view WebView2MinimumVersion = "94.0.992.31";

inline constexpr std::string_view RuntimePromptTitle = "Missing Requirements";
inline constexpr std::string_view RuntimeMissingText =
    "The WebView2 runtime is required. Press Ok to download and install. Note: The installer will download "
    "silently so please wait.";
inline constexpr std::string_view RuntimeOutdatedText =
    "The WebView2 runtime needs updating. Press Ok to download and install. Note: The installer will download "
    "silently so please wait.";
inline constexpr std::string_view RuntimeErrorTitle = "Error";
inline constexpr std::string_view RuntimeInstallFailedText = "The runtime failed to install correctly. Please try again.";
inline constexpr std::string_view RuntimeDeclinedText = "WebView2 runtime not installed";
// The installer's name in the system's temporary folder.
inline constexpr std::string_view RuntimeInstallerName = "MicrosoftEdgeWebview2Setup.exe";

enum class RuntimeState { Current, Missing, Outdated };

// Compares two runtime versions ("94.0.992.31"; a channel name after the numbers, as in
// "120.0.2210.7 beta", does not count): negative, zero or positive as a is older, the same or
// newer. Missing parts count as 0; nullopt when either has no number at its start.
std::optional<int> CompareRuntimeVersions(std::string_view a, std::string_view b);

// The state of the installed runtime from the version the loader reports (none: not installed).
// A version that cannot be read counts as too old: something is there, and the installer
// brings it to a known one.
RuntimeState RuntimeStateOf(const std::optional<std::string>& installedVersion);

// What the check needs from the system it runs on.
struct RuntimeSetup {
    // The installed runtime's version, or nothing when there is none.
    std::function<std::optional<std::string>()> installedVersion;
    // An Ok/Cancel box: true for Ok.
    std::function<bool(std::string_view title, std::string_view text)> confirm;
    // A box with one button.
    std::function<void(std::string_view title, std::string_view text)> alert;
    // Fetches the bootstrap installer to the given path.
    std::function<Result<void>(const std::string& path)> download;
    // Runs the installer and waits for it: its exit code.
    std::function<Result<int>(const std::string& path)> run;
    // The system's temporary folder, where the installer is written.
    std::string tempDir;
};

// Returns at once when a current runtime is installed. Otherwise asks the player (the missing
// or the outdated text); Cancel fails with "WebView2 runtime not installed". Ok downloads the
// installer into the temporary folder, runs it and waits: a download or start that fails shows
// its error in an "Error" box, an installer that ends with another code than 0 (or leaves no
// current runtime behind) shows "The runtime failed to install correctly. Please try again.";
// either way the check fails with that text, and the window does not open.
Result<void> EnsureWebView2Runtime(const RuntimeSetup& setup);

}  // namespace launcher::shell
