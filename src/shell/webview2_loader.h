// The WebView2 runtime's loader on Windows. Microsoft's WebView2Loader.dll finds the installed
// runtime and starts it; it is the documented way in, but it ships as a DLL (its static form is
// built for Microsoft's linker only). The launcher is one file, so it carries the DLL inside
// itself, writes it beside its executable (the launcher folder, which the launcher writes its
// applications into anyway) and loads it from there, after checking it byte for byte against
// its own copy while no other program may change it.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "shell/webview2_runtime.h"

struct ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler;

namespace launcher::shell {

// The loader's file name beside the executable.
inline constexpr std::string_view WebView2LoaderName = "WebView2Loader.dll";

struct WebView2LoaderOptions {
    // A folder holding a runtime of a fixed version to use instead of the installed one;
    // empty for the installed runtime (tests give a folder of their own).
    std::string browserFolder;
};

class WebView2Loader {
public:
    // Writes `image` (the loader the launcher carries) to folder/WebView2Loader.dll unless the
    // file there already holds exactly it, then opens the file so that nobody may write it,
    // compares it with `image` and loads it. Fails when the file cannot be written or does not
    // hold `image`, or the DLL does not load or lacks the functions the launcher calls.
    static Result<std::unique_ptr<WebView2Loader>> Load(std::string_view image, const std::string& folder,
                                                        WebView2LoaderOptions options = {});
    // Loads the loader DLL at `path` as it stands: no copy, no comparison. For automation
    // builds, whose tests put a stand-in runtime in the loader's place. Fails when the DLL does
    // not load or lacks the functions the launcher calls.
    static Result<std::unique_ptr<WebView2Loader>> Open(const std::string& path, WebView2LoaderOptions options = {});
    ~WebView2Loader();
    WebView2Loader(const WebView2Loader&) = delete;
    WebView2Loader& operator=(const WebView2Loader&) = delete;

    // The version of the runtime the loader finds; nothing when there is none.
    std::optional<std::string> InstalledVersion() const;

    // Starts creating the runtime's environment with its user data in `userDataFolder`; the
    // handler is called on the calling thread's message loop. Returns the loader's HRESULT.
    long CreateEnvironment(const std::string& userDataFolder,
                           ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler) const;

    const std::string& Path() const { return m_path; }

private:
    struct Functions;
    WebView2Loader(void* module, std::string path, WebView2LoaderOptions options, std::unique_ptr<Functions> functions);

    void* m_module;
    std::string m_path;
    WebView2LoaderOptions m_options;
    std::unique_ptr<Functions> m_functions;
};

// The runtime check's Windows side: the loader's version, Windows' message boxes, the installer
// fetched from `installerUrl` by the launcher's HTTPS client into the temporary folder, and
// started with "/silent /install" and waited for. Log lines go to `ctx`.
RuntimeSetup WindowsRuntimeSetup(const WebView2Loader& loader, Context& ctx, std::string installerUrl,
                                 std::string caFile);

}  // namespace launcher::shell
