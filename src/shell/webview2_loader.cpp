// Windows only: the WebView2 loader written out and loaded, and the runtime check's system calls.
#include <windows.h>

#include <WebView2.h>

#include <fmt/format.h>

#include "core/path.h"
#include "net/download.h"
#include "platform/file.h"
#include "platform/windows/text_windows.h"
#include "shell/webview2_loader.h"

namespace launcher::shell {

namespace win = platform::win;

// Entry points inside the loaded DLL, usable only while the module stays loaded. Defining the
// struct here keeps the Windows and WebView2 headers out of the class's header.
struct WebView2Loader::Functions {
    decltype(&CreateCoreWebView2EnvironmentWithOptions) createEnvironment = nullptr;
    decltype(&GetAvailableCoreWebView2BrowserVersionString) browserVersion = nullptr;
};

namespace {

// A function of the loaded DLL; the cast through a function without arguments is the one
// GetProcAddress's result allows without a warning.
template <typename F>
F function(HMODULE module, const char* name) {
    return reinterpret_cast<F>(reinterpret_cast<void (*)()>(GetProcAddress(module, name)));
}

// Whether the file holds exactly `image`, read through `file`.
Result<bool> holds(HANDLE file, std::string_view image) {
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(file, &size)) return Fail(win::LastError("stat", "web-view loader"));
    // Comparing sizes first settles most differences without reading, and bounds the buffer by the
    // image rather than by whatever file is there.
    if (static_cast<unsigned long long>(size.QuadPart) != image.size()) return false;
    std::string content(image.size(), '\0');
    // Reading starts at the handle's current position and moves it, so a handle serves for one
    // comparison; Load opens a new one for its second check.
    size_t done = 0;
    while (done < content.size()) {
        DWORD got = 0;
        // At most 1 << 20 = 1048576 bytes are asked for at a time, which also keeps the narrowing
        // to DWORD lossless.
        const DWORD want = static_cast<DWORD>(std::min<size_t>(content.size() - done, 1 << 20));
        if (!::ReadFile(file, content.data() + done, want, &got, nullptr)) {
            return Fail(win::LastError("read", "web-view loader"));
        }
        // A successful read of zero bytes means the end of the file; without this test a file that
        // ended early would keep the loop running forever.
        if (got == 0) return false;
        done += got;
    }
    return content == image;
}

// Opens the file for reading while nobody else may write, rename or remove it.
Result<win::Handle> openLocked(const std::string& path) {
    // Sharing only reads makes this open fail if another handle already has write access, and
    // makes later opens for writing or deleting fail while the handle lives. Mapping the DLL needs
    // only read access, so it still works. A missing file is an error here, not created.
    HANDLE file = CreateFileW(win::WidePath(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return Fail(win::LastError("open", path));
    return win::Handle(file);
}

// Puts `image` at `path`: written beside it first, then moved over whatever stood there.
Result<void> writeImage(const std::string& path, std::string_view image) {
    // The new file sits in the same folder, so the move is a rename within one volume and the old
    // file stays whole until then.
    const std::string fresh = path + ".new";
    if (auto written = platform::WriteFile(fresh, image, 0644); !written) return Fail(std::move(written.error()));
    if (!MoveFileExW(win::WidePath(fresh).c_str(), win::WidePath(path).c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        // The error is taken before the clean-up, because DeleteFileW may overwrite the thread's
        // last error.
        Error error = win::LastError("rename", fresh);
        DeleteFileW(win::WidePath(fresh).c_str());
        return Fail(std::move(error));
    }
    return {};
}

}  // namespace

Result<std::unique_ptr<WebView2Loader>> WebView2Loader::Load(std::string_view image, const std::string& folder,
                                                             WebView2LoaderOptions options) {
    const std::string path = path::Join({folder, std::string(WebView2LoaderName)});
    auto wrap = [](Error error) { return Fail(Error::Wrap("failed to load the web-view loader: ", std::move(error))); };

    // The lock is held until the DLL is mapped: between the check and the load nobody can
    // change it. The file is written only when it differs, so a launcher that starts while an
    // earlier copy is loaded elsewhere (a crashed launcher's lingering process) leaves it alone.
    auto locked = openLocked(path);
    bool current = false;
    // Failing to open is not final: the file may simply not exist yet, so the code goes on to
    // write it. Failing to read an opened file does end the load.
    if (locked) {
        auto same = holds(locked->get(), image);
        if (!same) return wrap(std::move(same.error()));
        current = *same;
    }
    if (!current) {
        // The handle does not share delete access, so keeping it would make the launcher's own
        // move over this path fail.
        locked = Fail(Error("not yet written"));  // lets go of the file before it is replaced
        if (auto written = writeImage(path, image); !written) return wrap(std::move(written.error()));
        locked = openLocked(path);
        if (!locked) return wrap(std::move(locked.error()));
        // The lock was released for the replacement, so the file could have changed before it was
        // opened again. Only a comparison made under the new lock holds until the load.
        auto same = holds(locked->get(), image);
        if (!same) return wrap(std::move(same.error()));
        if (!*same) return wrap(Error(fmt::format("{} does not hold the launcher's copy", path)));
    }
    // `locked` goes after the DLL is mapped.
    return Open(path, std::move(options));
}

Result<std::unique_ptr<WebView2Loader>> WebView2Loader::Open(const std::string& path, WebView2LoaderOptions options) {
    auto wrap = [](Error error) { return Fail(Error::Wrap("failed to load the web-view loader: ", std::move(error))); };
    // The altered search path makes Windows look for the DLL's own dependencies in the DLL's
    // folder first; the flag is meant for absolute paths.
    HMODULE module = LoadLibraryExW(win::WidePath(path).c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (module == nullptr) return wrap(win::LastError("load", path));

    auto functions = std::make_unique<Functions>();
    functions->createEnvironment =
        function<decltype(functions->createEnvironment)>(module, "CreateCoreWebView2EnvironmentWithOptions");
    functions->browserVersion =
        function<decltype(functions->browserVersion)>(module, "GetAvailableCoreWebView2BrowserVersionString");
    // No WebView2Loader owns the module yet, so it must be freed here. Past this point the
    // destructor does that, and both pointers are known to be non-null.
    if (functions->createEnvironment == nullptr || functions->browserVersion == nullptr) {
        FreeLibrary(module);
        return wrap(Error(fmt::format("{} lacks the functions the launcher calls", path)));
    }
    // The constructor is private, which std::make_unique could not reach.
    return std::unique_ptr<WebView2Loader>(new WebView2Loader(module, path, std::move(options), std::move(functions)));
}

WebView2Loader::WebView2Loader(void* module, std::string path, WebView2LoaderOptions options,
                               std::unique_ptr<Functions> functions)
    : m_module(module), m_path(std::move(path)), m_options(std::move(options)), m_functions(std::move(functions)) {}

// Unloading leaves the pointers in m_functions dangling, so no call into the DLL may still be
// running or follow.
WebView2Loader::~WebView2Loader() { FreeLibrary(static_cast<HMODULE>(m_module)); }

std::optional<std::string> WebView2Loader::InstalledVersion() const {
    const std::wstring folder = m_options.browserFolder.empty() ? std::wstring() : win::WidePath(m_options.browserFolder);
    LPWSTR version = nullptr;
    // A null folder asks for the installed runtime, so an empty setting is turned into null rather
    // than passed as an empty string.
    const HRESULT result = m_functions->browserVersion(folder.empty() ? nullptr : folder.c_str(), &version);
    // Any failure counts as no runtime found; the HRESULT is not passed on.
    if (FAILED(result) || version == nullptr) {
        if (version != nullptr) CoTaskMemFree(version);
        return std::nullopt;
    }
    // The loader allocates the version string and the caller frees it, so the text is converted
    // before the memory goes.
    std::string text = win::Narrow(version);
    CoTaskMemFree(version);
    return text;
}

long WebView2Loader::CreateEnvironment(const std::string& userDataFolder,
                                       ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler) const {
    const std::wstring folder = m_options.browserFolder.empty() ? std::wstring() : win::WidePath(m_options.browserFolder);
    const std::wstring data = win::WidePath(userDataFolder);
    // The HRESULT says only whether creation started; the environment itself, or a later failure,
    // reaches the handler. The null third argument leaves the environment options at their
    // defaults.
    return m_functions->createEnvironment(folder.empty() ? nullptr : folder.c_str(), data.c_str(), nullptr, handler);
}

namespace {

std::string tempFolder() {
    wchar_t buffer[MAX_PATH + 1];
    const DWORD length = GetTempPathW(MAX_PATH + 1, buffer);
    // GetTempPathW returns 0 on failure and the needed size when the buffer is too small; both
    // fall back to the current folder. The loop below trims trailing slashes but keeps a lone "/".
    std::string folder = length == 0 || length > MAX_PATH ? std::string(".") : win::SlashedPath({buffer, length});
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    return folder;
}

Result<int> runAndWait(const std::string& program) {
    // With no separate program name, CreateProcessW takes the program from the command line, so
    // the quotes keep a path with spaces in one piece. The string is not const because the call
    // may write into it.
    std::wstring commandLine = L"\"" + win::WidePath(program) + L"\" /silent /install";
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process)) {
        return Fail(Error::Wrap("failed to start the runtime's installer: ", win::LastError("start", program)));
    }
    // Both handles are owned from here on, so they are closed on the error return as well.
    win::Handle thread(process.hThread);
    win::Handle owned(process.hProcess);
    // Blocks the calling thread for as long as the installer runs, with no timeout and no look at
    // a cancellation token.
    WaitForSingleObject(process.hProcess, INFINITE);
    DWORD code = 0;
    if (!GetExitCodeProcess(process.hProcess, &code)) {
        return Fail(Error::Wrap("failed to wait for the runtime's installer: ", win::LastError("wait", program)));
    }
    // A nonzero exit code is a value, not an error. Codes above the int range turn negative:
    // 0x80004005 comes back as -2147467259.
    return static_cast<int>(code);
}

}  // namespace

// The setup keeps references to `loader` and `ctx`, so both must outlive it and any copy of its
// functions. The address and the CA file are moved into the download function, which owns them.
RuntimeSetup WindowsRuntimeSetup(const WebView2Loader& loader, Context& ctx, std::string installerUrl,
                                 std::string caFile) {
    RuntimeSetup setup;
    setup.installedVersion = [&loader] { return loader.InstalledVersion(); };
    setup.confirm = [](std::string_view title, std::string_view text) {
        // Only the OK button counts as consent; Cancel, closing the box, or a box that could not
        // be shown all give false.
        return MessageBoxW(nullptr, win::Wide(text).c_str(), win::Wide(title).c_str(),
                           MB_OKCANCEL | MB_ICONWARNING | MB_SETFOREGROUND) == IDOK;
    };
    setup.alert = [](std::string_view title, std::string_view text) {
        MessageBoxW(nullptr, win::Wide(text).c_str(), win::Wide(title).c_str(), MB_OK | MB_ICONERROR | MB_SETFOREGROUND);
    };
    setup.download = [&ctx, url = std::move(installerUrl), ca = std::move(caFile)](const std::string& path) -> Result<void> {
        net::DownloadOptions options;
        options.caFile = ca;
        if (auto fetched = net::DownloadFile(ctx, path, url, nullptr, options); !fetched) {
            return Fail(Error::Wrap("failed to download the runtime's installer: ", std::move(fetched.error())));
        }
        return {};
    };
    setup.run = runAndWait;
    // The folder is worked out once, now, unlike the functions above, which do their work when
    // called.
    setup.tempDir = tempFolder();
    return setup;
}

}  // namespace launcher::shell
