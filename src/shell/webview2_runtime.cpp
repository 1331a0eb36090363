/*
 * Decides whether the installed web-view runtime is recent enough and, when it is not, drives its
 * installation. Version text is split into numbers, compared and turned into a state, which the
 * install flow checks before it asks the player and again after the installer ends. Every outside
 * effect goes through the callbacks of RuntimeSetup, and the first step that fails ends the flow.
 */
#include "shell/webview2_runtime.h"

#include <charconv>
#include <vector>

#include "core/path.h"

namespace launcher::shell {

namespace {

// The leading dotted numbers of a version; empty when it does not start with one.
std::vector<unsigned long long> versionParts(std::string_view text) {
    std::vector<unsigned long long> parts;
    const char* at = text.data();
    const char* end = text.data() + text.size();
    while (at < end) {
        unsigned long long value = 0;
        auto [next, ec] = std::from_chars(at, end, value);
        // A number too large for the type also stops the parse; the parts read before it are kept.
        if (ec != std::errc() || next == at) break;
        parts.push_back(value);
        at = next;
        if (at == end || *at != '.') break;
        ++at;
    }
    return parts;
}

}  // namespace

std::optional<int> CompareRuntimeVersions(std::string_view a, std::string_view b) {
    const auto left = versionParts(a);
    const auto right = versionParts(b);
    if (left.empty() || right.empty()) return std::nullopt;
    for (size_t i = 0; i < std::max(left.size(), right.size()); ++i) {
        // Parts compare as numbers, so 100 is newer than 94, and "94" equals "94.0" because the
        // shorter list is padded.
        const unsigned long long l = i < left.size() ? left[i] : 0;
        const unsigned long long r = i < right.size() ? right[i] : 0;
        if (l != r) return l < r ? -1 : 1;
    }
    return 0;
}

RuntimeState RuntimeStateOf(const std::optional<std::string>& installedVersion) {
    if (!installedVersion || installedVersion->empty()) return RuntimeState::Missing;
    const auto order = CompareRuntimeVersions(*installedVersion, WebView2MinimumVersion);
    // An unreadable version gives no order, so order is tested before it is dereferenced.
    return order && *order >= 0 ? RuntimeState::Current : RuntimeState::Outdated;
}

Result<void> EnsureWebView2Runtime(const RuntimeSetup& setup) {
    const RuntimeState state = RuntimeStateOf(setup.installedVersion());
    if (state == RuntimeState::Current) return {};
    const std::string_view prompt = state == RuntimeState::Missing ? RuntimeMissingText : RuntimeOutdatedText;
    if (!setup.confirm(RuntimePromptTitle, prompt)) return Fail(Error(std::string(RuntimeDeclinedText)));

    const std::string installer = path::Join({setup.tempDir, std::string(RuntimeInstallerName)});
    auto failed = [&](Error error) -> Result<void> {
        // The box must come before the move, which gives the error away.
        setup.alert(RuntimeErrorTitle, error.Message());
        return Fail(std::move(error));
    };
    if (auto fetched = setup.download(installer); !fetched) return failed(std::move(fetched.error()));
    auto code = setup.run(installer);
    if (!code) return failed(std::move(code.error()));
    // Exit code 0 is not enough: the version is read afresh, and only a current one counts as
    // success.
    if (*code != 0 || RuntimeStateOf(setup.installedVersion()) != RuntimeState::Current) {
        return failed(Error(std::string(RuntimeInstallFailedText)));
    }
    return {};
}

}  // namespace launcher::shell
