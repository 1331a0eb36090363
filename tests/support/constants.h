// Values that several test suites share, written once: the catalogue records that the unit
// suites serve from their loopback servers, and what the window suites start.
#pragma once

#include <string_view>

namespace launcher::testing {

// The catalogue's REST interface lies under this path of a test server; see
// TestServer::ApiBaseUrl().
inline constexpr const char* kApiRoot = "/v2";

// The launcher record that the catalogue client, catalogue, library and self-update suites
// serve, and its two paths under the catalogue's base URL.
inline constexpr const char* kLauncherId = "1b4e28ba-2fa1-4d3b-a3f5-ef19e0e3a8b1";
inline constexpr const char* kLauncherPath = "/v2/launchers/public/1b4e28ba-2fa1-4d3b-a3f5-ef19e0e3a8b1";
inline constexpr const char* kAppsPath = "/v2/launchers/public/1b4e28ba-2fa1-4d3b-a3f5-ef19e0e3a8b1/apps";

// The application record those suites serve (the instance suites' sample id too), and its path.
inline constexpr const char* kAppId = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";
inline constexpr const char* kAppPath = "/v2/apps/public/6ba7b810-9dad-11d1-80b4-00c04fd430c8";

// The paths are spelled out so that they can stand in tables of literals; these keep them in
// step with the ids.
namespace detail {
constexpr bool joins(std::string_view whole, std::string_view head, std::string_view tail) {
    return whole.size() == head.size() + tail.size() && whole.starts_with(head) && whole.ends_with(tail);
}
}  // namespace detail
static_assert(detail::joins(kLauncherPath, "/v2/launchers/public/", kLauncherId));
static_assert(detail::joins(kAppsPath, kLauncherPath, "/apps"));
static_assert(detail::joins(kAppPath, "/v2/apps/public/", kAppId));

// WebKit's WebDriver, which the window and end-to-end suites start to drive real windows.
inline constexpr const char* kWebDriverProgram = "/usr/bin/WebKitWebDriver";

// The environment entry for the programs those suites start under AddressSanitizer: GTK and
// fontconfig keep caches for the life of the process, which the leak check would report.
inline constexpr const char* kNoLeakCheck = "ASAN_OPTIONS=detect_leaks=0";

}  // namespace launcher::testing
