// The web-view runtime check: which runtime versions are good enough, and what the player sees
// and the check returns on each way through the prompt, the download and the installer.
#include <gtest/gtest.h>

#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "shell/webview2_runtime.h"

namespace launcher::shell {
namespace {

TEST(WebView2RuntimeTest, VersionsCompareByTheirNumbers) {
    struct Row {
        const char* a;
        const char* b;
        std::optional<int> order;
    } rows[] = {
        {"94.0.992.31", "94.0.992.31", 0},
        {"94.0.992.30", "94.0.992.31", -1},
        {"94.0.992.100", "94.0.992.31", 1},  // by number, not by text
        {"100.0.0.0", "94.0.992.31", 1},     // by number, not by text
        {"94.1", "94.0.992.31", 1},
        {"94", "94.0.0.0", 0},               // missing parts count as 0
        {"93.9.999.999", "94.0.992.31", -1},
        {"120.0.2210.7 beta", "94.0.992.31", 1},  // a channel name after the numbers
        {"94.0.992.31", "94.0.992.31.5", -1},
        {"", "94.0.992.31", std::nullopt},
        {"beta", "94.0.992.31", std::nullopt},
        {"99999999999999999999999.0", "94.0", std::nullopt},  // no number fits
    };
    for (const auto& row : rows) {
        EXPECT_EQ(CompareRuntimeVersions(row.a, row.b), row.order) << row.a << " vs " << row.b;
        if (row.order) {
            EXPECT_EQ(CompareRuntimeVersions(row.b, row.a), -*row.order) << row.b << " vs " << row.a;
        }
    }
}

TEST(WebView2RuntimeTest, TheInstalledVersionGivesTheState) {
    struct Row {
        std::optional<std::string> installed;
        RuntimeState state;
    } rows[] = {
        {std::nullopt, RuntimeState::Missing},
        {"", RuntimeState::Missing},
        {"94.0.992.31", RuntimeState::Current},
        {"131.0.2903.40", RuntimeState::Current},
        {"94.0.992.30", RuntimeState::Outdated},
        {"86.0.622.38", RuntimeState::Outdated},
        {"unreadable", RuntimeState::Outdated},
    };
    for (const auto& row : rows) EXPECT_EQ(RuntimeStateOf(row.installed), row.state) << row.installed.value_or("(none)");
}

// One way through the check: what the system answers, and what the player must have seen.
struct Road {
    const char* name = "";
    std::vector<std::optional<std::string>> versions{};  // answers of each version look-up, in order
    bool ok = true;                                     // the player's answer to the prompt
    std::optional<std::string> downloadError{};
    std::optional<std::string> runError{};
    int exitCode = 0;
    // Expected:
    std::optional<std::string> prompt{};  // the prompt's text, when one shows
    std::vector<std::string> alerts{};
    std::optional<std::string> error{};   // the check's error, else success
    bool ran = false;
};

TEST(WebView2RuntimeTest, EachRoadThroughTheCheck) {
    const std::string missing(RuntimeMissingText), outdated(RuntimeOutdatedText);
    const std::string failed(RuntimeInstallFailedText);
    const Road roads[] = {
        {.name = "current runtime", .versions = {"120.0.2210.91"}},
        {.name = "missing, installed", .versions = {std::nullopt, "120.0.2210.91"}, .prompt = missing, .ran = true},
        {.name = "outdated, installed", .versions = {"93.0.961.52", "120.0.2210.91"}, .prompt = outdated, .ran = true},
        {.name = "declined", .versions = {std::nullopt}, .ok = false, .prompt = missing,
         .error = "WebView2 runtime not installed"},
        {.name = "outdated, declined", .versions = {"93.0.961.52"}, .ok = false, .prompt = outdated,
         .error = "WebView2 runtime not installed"},
        {.name = "download fails", .versions = {std::nullopt}, .downloadError = "failed to download: no route",
         .prompt = missing, .alerts = {"failed to download: no route"}, .error = "failed to download: no route"},
        {.name = "installer does not start", .versions = {std::nullopt}, .runError = "failed to start: denied",
         .prompt = missing, .alerts = {"failed to start: denied"}, .error = "failed to start: denied"},
        {.name = "installer fails", .versions = {std::nullopt}, .exitCode = 1, .prompt = missing,
         .alerts = {failed}, .error = failed, .ran = true},
        {.name = "installer ends well but leaves no runtime", .versions = {std::nullopt, std::nullopt},
         .prompt = missing, .alerts = {failed}, .error = failed, .ran = true},
        {.name = "installer leaves the old runtime", .versions = {"93.0.961.52", "93.0.961.52"}, .prompt = outdated,
         .alerts = {failed}, .error = failed, .ran = true},
    };
    for (const auto& road : roads) {
        SCOPED_TRACE(road.name);
        std::deque<std::optional<std::string>> versions(road.versions.begin(), road.versions.end());
        std::optional<std::string> prompt;
        std::vector<std::string> alerts;
        std::string downloaded, ran;

        RuntimeSetup setup;
        setup.installedVersion = [&]() -> std::optional<std::string> {
            if (versions.empty()) {
                ADD_FAILURE() << "the version was asked more often than expected";
                return std::nullopt;
            }
            auto next = versions.front();
            versions.pop_front();
            return next;
        };
        setup.confirm = [&](std::string_view title, std::string_view text) {
            EXPECT_EQ(title, "Missing Requirements");
            prompt = std::string(text);
            return road.ok;
        };
        setup.alert = [&](std::string_view title, std::string_view text) {
            EXPECT_EQ(title, "Error");
            alerts.emplace_back(text);
        };
        setup.download = [&](const std::string& path) -> Result<void> {
            downloaded = path;
            if (road.downloadError) return Fail(Error(*road.downloadError));
            return {};
        };
        setup.run = [&](const std::string& path) -> Result<int> {
            if (road.runError) return Fail(Error(*road.runError));
            ran = path;
            return road.exitCode;
        };
        setup.tempDir = "/tmp/launcher";

        auto result = EnsureWebView2Runtime(setup);
        EXPECT_EQ(prompt, road.prompt);
        EXPECT_EQ(alerts, road.alerts);
        if (road.error) {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error().Message(), *road.error);
        } else {
            EXPECT_TRUE(result) << result.error().Message();
        }
        EXPECT_TRUE(versions.empty()) << "a version look-up was left unasked";
        const bool fetched = road.prompt && road.ok;
        EXPECT_EQ(downloaded, fetched ? "/tmp/launcher/MicrosoftEdgeWebview2Setup.exe" : "");
        EXPECT_EQ(ran, road.ran ? "/tmp/launcher/MicrosoftEdgeWebview2Setup.exe" : "");
    }
}

}  // namespace
}  // namespace launcher::shell
