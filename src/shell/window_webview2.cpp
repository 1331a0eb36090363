// The window on Windows: a Win32 window around a WebView2 view, the toolkit's half of the window
// behind WindowBackend. Only the window's thread touches the window and the view; call threads
// reach it through Post, which posts a message to the window (a timer on the window thread
// carries a delay). No handler of the view opens a modal box: the only boxes are the runtime
// check's, which runs before the window exists.
//
// How the view and the launcher talk (a stand-in runtime in the tests plays the page by it):
// - The page's origin is https://launcher.invalid ("invalid" never resolves, so nothing of it
//   reaches the network; a scheme of the launcher's own would need a newer runtime than the
//   oldest the launcher accepts). The view is navigated to https://launcher.invalid/index.html,
//   or whatever path the window loads. A WebResourceRequested filter on
//   https://launcher.invalid/* answers every request of the origin with Events::PageRequest:
//   its status, its reason, one header "Content-Type: <type>", and its body as an IStream made
//   by SHCreateMemStream.
// - The two bridge scripts of the embedded tree (bridge/launcher-bridge.js, then
//   bridge/launcher-events.js) are added with AddScriptToExecuteOnDocumentCreated, so that they
//   stand before the page's own code even where the page does not load them itself.
// - Page to launcher: the bridge calls window.chrome.webview.postMessage(text) with the text
//   of one call; the view hands it over through WebMessageReceived, read with
//   TryGetWebMessageAsString, and it goes to Events::PageMessage. A message that is not a
//   string is dropped and logged.
// - Launcher to page: Deliver runs ExecuteScript with
//   "(function(batch){<DeliverFunctionBody>})(<the batch as a JSON string literal>)" and reads
//   the result's JSON: a negative number means the page has no bridge yet (NoBridge); a failed
//   HRESULT means the batch did not arrive (Failed); anything else that it was received.
// - Navigations: NavigationStarting asks Events::Navigate (the uri, and IsUserInitiated as the
//   link click) and cancels the navigation when it says no. NewWindowRequested asks
//   Events::Navigate with newWindow set and is always marked handled: no second window opens
//   (an outside address opens in the system's browser, from Events::Navigate).
// - WindowCloseRequested (window.close() in the page) closes the window; NavigationCompleted is
//   Events::LoadFinished.
#include <windows.h>

#include <knownfolders.h>
#include <shlobj.h>
#include <shlwapi.h>
#include <wrl/client.h>

#include <WebView2.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "config/config.h"
#include "core/cancel.h"
#include "core/path.h"
#include "log/logger.h"
#include "platform/process.h"
#include "platform/system.h"
#include "platform/windows/text_windows.h"
#include "shell/context.h"
#include "shell/embedded_files.h"
#include "shell/webview2_loader.h"
#include "shell/webview2_runtime.h"
#include "shell/window.h"
#include "shell/window_backend.h"

namespace launcher::shell {

namespace {

namespace win = platform::win;
using Microsoft::WRL::ComPtr;

using Task = std::function<void()>;
using Done = std::function<void(Delivery)>;

// Where the loader the launcher carries sits in the embedded tree.
constexpr std::string_view LoaderEmbeddedPath = "webview2/WebView2Loader.dll";

#ifdef LAUNCHER_AUTOMATION
// Automation builds only: a loader DLL that this environment variable names is loaded as it
// stands in place of the one the launcher carries, so that a test can give the window a
// stand-in runtime. A shipped launcher has no such way in.
constexpr const char* LoaderOverrideVariable = "LAUNCHER_WEBVIEW2_LOADER_DLL";
#endif

// Developer tools, the view's own context menu and the browser's accelerator keys (reload,
// find, print, zoom) are for builds that are driven or debugged, never for a shipped launcher.
constexpr bool DeveloperBuild =
#if defined(LAUNCHER_AUTOMATION) || !defined(NDEBUG)
    true;
#else
    false;
#endif

constexpr UINT PostMessageId = WM_APP + 1;
constexpr wchar_t WindowClassName[] = L"LauncherWindow";

std::string hresultText(HRESULT result) {
    wchar_t* buffer = nullptr;
    const DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                       FORMAT_MESSAGE_IGNORE_INSERTS,
                                   nullptr, static_cast<DWORD>(result), 0, reinterpret_cast<LPWSTR>(&buffer), 0, nullptr);
    std::string text;
    if (n > 0 && buffer != nullptr) {
        text = win::Narrow(std::wstring_view(buffer, n));
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.')) {
            text.pop_back();
        }
        // Messages are lower case; the system's start with a capital.
        if (!text.empty() && text.front() >= 'A' && text.front() <= 'Z') text.front() = static_cast<char>(text.front() - 'A' + 'a');
    }
    if (buffer != nullptr) LocalFree(buffer);
    const std::string code = fmt::format("0x{:08x}", static_cast<std::uint32_t>(result));
    return text.empty() ? code : fmt::format("{} ({})", text, code);
}

// A COM object of one handler interface of the view that calls a function. The view holds its
// own references; the creator lets go of its first one once the view has taken it.
template <typename Interface, typename... Args>
class Handler final : public Interface {
public:
    Handler(const IID& iid, std::function<HRESULT(Args...)> function) : m_iid(iid), m_function(std::move(function)) {}

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override {
        if (object == nullptr) return E_POINTER;
        if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, m_iid)) {
            *object = static_cast<Interface*>(this);
            AddRef();
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++m_references; }
    ULONG STDMETHODCALLTYPE Release() override {
        const ULONG left = --m_references;
        if (left == 0) delete this;
        return left;
    }
    HRESULT STDMETHODCALLTYPE Invoke(Args... args) override { return m_function(args...); }

private:
    ~Handler() = default;

    const IID& m_iid;
    std::function<HRESULT(Args...)> m_function;
    std::atomic<ULONG> m_references{1};
};

// Makes a handler and hands it to `use` (which gives it to the view), then lets go of it.
template <typename Interface, typename... Args, typename F, typename Use>
HRESULT withHandler(const IID& iid, F function, Use use) {
    auto* handler = new Handler<Interface, Args...>(iid, std::function<HRESULT(Args...)>(std::move(function)));
    const HRESULT result = use(handler);
    handler->Release();
    return result;
}

std::string takeString(LPWSTR text) {
    if (text == nullptr) return {};
    std::string narrow = win::Narrow(text);
    CoTaskMemFree(text);
    return narrow;
}

// Hands the portable part the navigation that an event asks for and returns whether the view
// follows it: a page's own navigation (NavigationStarting) and a new window
// (NewWindowRequested) both carry the address and whether a user's click started it.
template <typename Args>
bool navigate(WindowBackend::Events& events, Args* args, bool newWindow) {
    LPWSTR uri = nullptr;
    BOOL user = FALSE;
    args->get_Uri(&uri);
    args->get_IsUserInitiated(&user);
    const std::string address = takeString(uri);
    NavigationRequest request;
    request.uri = address;
    request.linkClick = user != FALSE;
    request.newWindow = newWindow;
    return events.Navigate(request);
}

// The view's data (its cache, the page's storage) lives in the user's local application data,
// under the launcher's id: not the view's default "<exe>.WebView2" beside the executable, where
// it would sit among the installed applications, in a folder that the self-update replaces
// files of and that need not be writable; per user, since a user's web data is not another's;
// local rather than roaming, since it is a cache; and per launcher, since every launcher's page
// has the same origin (https://launcher.invalid) and would otherwise share its storage with
// the page of another catalogue's launcher.
std::string userDataFolder(const std::string& launcherFolder) {
    PWSTR known = nullptr;
    std::string base;
    if (SUCCEEDED(SHGetKnownFolderPath(FOLDERID_LocalAppData, KF_FLAG_CREATE, nullptr, &known)) && known != nullptr) {
        base = win::SlashedPath(known);
    }
    if (known != nullptr) CoTaskMemFree(known);
    const std::string id = *config::LauncherId != '\0' ? config::LauncherId : "launcher";
    if (base.empty()) return path::Join({launcherFolder, ".webview2"});
    return path::Join({base, "ZOKAR", id, "WebView2"});
}

class WebView2Backend final : public WindowBackend {
public:
    WebView2Backend(std::unique_ptr<WebView2Loader> loader, std::string dataFolder)
        : m_loader(std::move(loader)), m_dataFolder(std::move(dataFolder)) {}

    PageOrigin Origin() const override { return {"https", "launcher.invalid"}; }
    Result<void> Create(const WindowOptions& options, Events& events) override;
    void Load(const std::string& url) override {
        if (m_view) m_view->Navigate(win::Wide(url).c_str());
    }
    void Deliver(const std::string& batch, Done done) override;
    void Post(Task task, std::chrono::milliseconds delay) override;
    void RunLoop() override;
    void Close() override;

    LRESULT windowMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

private:
    struct Posted {
        Task task;
        std::chrono::milliseconds delay;
    };

    Result<void> createWindow();
    Result<void> createView();
    void setUpView();
    void fitView();
    void logFailure(const char* what, HRESULT result) {
        if (FAILED(result)) m_events->Log(LogLevel::Error, fmt::format("window: {}: {}", what, hresultText(result)));
    }
    // The outer size of a window whose client area is this many device-independent pixels.
    SIZE outerSize(HWND window, int width, int height) const;

    std::unique_ptr<WebView2Loader> m_loader;
    std::string m_dataFolder;
    WindowOptions m_options;
    Events* m_events = nullptr;
    std::atomic<HWND> m_window{nullptr};
    bool m_comStarted = false;
    bool m_closed = false;  // the window went before its view was ready
    ComPtr<ICoreWebView2Environment> m_environment;
    ComPtr<ICoreWebView2Controller> m_controller;
    ComPtr<ICoreWebView2> m_view;
    std::map<UINT_PTR, Task> m_timers;
    UINT_PTR m_nextTimer = 1;
};

LRESULT CALLBACK windowProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_NCCREATE) {
        const auto* create = reinterpret_cast<const CREATESTRUCTW*>(lParam);
        SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
    }
    auto* backend = reinterpret_cast<WebView2Backend*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    if (backend == nullptr) return DefWindowProcW(window, message, wParam, lParam);
    return backend->windowMessage(window, message, wParam, lParam);
}

SIZE WebView2Backend::outerSize(HWND window, int width, int height) const {
    const UINT dpi = GetDpiForWindow(window);
    RECT rect{0, 0, MulDiv(width, static_cast<int>(dpi), USER_DEFAULT_SCREEN_DPI),
              MulDiv(height, static_cast<int>(dpi), USER_DEFAULT_SCREEN_DPI)};
    AdjustWindowRectExForDpi(&rect, static_cast<DWORD>(GetWindowLongPtrW(window, GWL_STYLE)), FALSE,
                             static_cast<DWORD>(GetWindowLongPtrW(window, GWL_EXSTYLE)), dpi);
    return SIZE{rect.right - rect.left, rect.bottom - rect.top};
}

LRESULT WebView2Backend::windowMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
        case PostMessageId: {
            std::unique_ptr<Posted> posted(reinterpret_cast<Posted*>(lParam));
            if (posted->delay.count() <= 0) {
                posted->task();
                return 0;
            }
            const UINT_PTR id = m_nextTimer++;
            m_timers.emplace(id, std::move(posted->task));
            SetTimer(window, id, static_cast<UINT>(posted->delay.count()), nullptr);
            return 0;
        }
        case WM_TIMER: {
            KillTimer(window, wParam);
            auto found = m_timers.find(wParam);
            if (found == m_timers.end()) break;
            Task task = std::move(found->second);
            m_timers.erase(found);
            task();
            return 0;
        }
        case WM_SIZE:
            fitView();
            return 0;
        case WM_GETMINMAXINFO: {
            auto* info = reinterpret_cast<MINMAXINFO*>(lParam);
            if (m_options.minWidth > 0 && m_options.minHeight > 0) {
                const SIZE least = outerSize(window, m_options.minWidth, m_options.minHeight);
                info->ptMinTrackSize = POINT{least.cx, least.cy};
            }
            if (m_options.maxWidth > 0 && m_options.maxHeight > 0 && !m_options.fullscreen) {
                const SIZE most = outerSize(window, m_options.maxWidth, m_options.maxHeight);
                info->ptMaxTrackSize = POINT{most.cx, most.cy};
                info->ptMaxSize = POINT{most.cx, most.cy};
            }
            return 0;
        }
        case WM_DPICHANGED: {
            // The system suggests the same size in the new monitor's pixels.
            const auto* suggested = reinterpret_cast<const RECT*>(lParam);
            SetWindowPos(window, nullptr, suggested->left, suggested->top, suggested->right - suggested->left,
                         suggested->bottom - suggested->top, SWP_NOZORDER | SWP_NOACTIVATE);
            return 0;
        }
        case WM_MOVE:
        case WM_MOVING:
            if (m_controller) m_controller->NotifyParentWindowPositionChanged();
            break;
        case WM_DESTROY:
            if (m_controller) m_controller->Close();
            m_events->ViewClosed();
            PostQuitMessage(0);
            return 0;
        case WM_NCDESTROY:
            m_window = nullptr;
            SetWindowLongPtrW(window, GWLP_USERDATA, 0);
            break;
        default:
            break;
    }
    return DefWindowProcW(window, message, wParam, lParam);
}

void WebView2Backend::fitView() {
    HWND window = m_window;
    if (!m_controller || window == nullptr) return;
    RECT bounds{};
    GetClientRect(window, &bounds);
    m_controller->put_Bounds(bounds);
}

Result<void> WebView2Backend::createWindow() {
    const HINSTANCE instance = GetModuleHandleW(nullptr);
    const Rgba& colour = m_options.background;
    WNDCLASSEXW windowClass{};
    windowClass.cbSize = sizeof windowClass;
    windowClass.lpfnWndProc = windowProcedure;
    windowClass.hInstance = instance;
    windowClass.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    // The executable's icon (resource 1); the system's when a build has none.
    windowClass.hIcon = LoadIconW(instance, MAKEINTRESOURCEW(1));
    windowClass.hIconSm = windowClass.hIcon;
    // The window's own colour shows until the view first paints.
    windowClass.hbrBackground = CreateSolidBrush(RGB(colour.red, colour.green, colour.blue));
    windowClass.lpszClassName = WindowClassName;
    if (RegisterClassExW(&windowClass) == 0 && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
        return Fail(Error::Wrap("failed to create window: ", win::LastError("register", "window class")));
    }

    DWORD style = WS_OVERLAPPEDWINDOW;
    if (m_options.frameless || m_options.fullscreen) style = WS_POPUP | WS_SYSMENU | WS_MINIMIZEBOX;
    if (!m_options.resizable) style &= ~static_cast<DWORD>(WS_THICKFRAME | WS_MAXIMIZEBOX);
    else if (m_options.frameless) style |= WS_THICKFRAME;
    // A window that starts at its largest size has nothing to maximise to.
    if (m_options.maxWidth > 0 && m_options.maxWidth <= m_options.width && m_options.maxHeight > 0 &&
        m_options.maxHeight <= m_options.height) {
        style &= ~static_cast<DWORD>(WS_MAXIMIZEBOX);
    }

    // Made on the primary monitor, hidden, then sized for that monitor's scale and centred on
    // its work area (the screen without the task bar) before it shows.
    HWND window = CreateWindowExW(0, WindowClassName, win::Wide(m_options.title).c_str(), style, CW_USEDEFAULT,
                                  CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, nullptr, nullptr, instance, this);
    if (window == nullptr) return Fail(Error::Wrap("failed to create window: ", win::LastError("create", "window")));
    m_window = window;

    MONITORINFO monitor{};
    monitor.cbSize = sizeof monitor;
    GetMonitorInfoW(MonitorFromWindow(window, MONITOR_DEFAULTTOPRIMARY), &monitor);
    const RECT& area = m_options.fullscreen ? monitor.rcMonitor : monitor.rcWork;
    if (m_options.fullscreen) {
        SetWindowPos(window, HWND_TOP, area.left, area.top, area.right - area.left, area.bottom - area.top,
                     SWP_NOACTIVATE);
    } else {
        // The page is laid out in device-independent pixels: 1280 by 720 of them are 1280 by
        // 720 screen pixels at 100 % and more on a monitor scaled up.
        const SIZE outer = outerSize(window, m_options.width, m_options.height);
        const LONG left = area.left + ((area.right - area.left) - outer.cx) / 2;
        const LONG top = area.top + ((area.bottom - area.top) - outer.cy) / 2;
        SetWindowPos(window, nullptr, left, top, outer.cx, outer.cy, SWP_NOZORDER | SWP_NOACTIVATE);
    }
    // As the starter asks (a shortcut set to start minimised), else shown normally.
    ShowWindow(window, SW_SHOWDEFAULT);
    UpdateWindow(window);
    return {};
}

// Creates the view's environment and its controller on this window, waiting for both on the
// window's own messages, so that a failure comes back as the window's failure.
Result<void> WebView2Backend::createView() {
    // Shared with the handlers, which the runtime may still hold when the wait ends early.
    struct Wait {
        HRESULT outcome = S_OK;
        bool finished = false;
        void fail(HRESULT result) {
            outcome = result;
            finished = true;
        }
    };
    auto wait = std::make_shared<Wait>();
    HWND window = m_window;
    auto onController = [this, wait](HRESULT result, ICoreWebView2Controller* controller) -> HRESULT {
        if (FAILED(result) || controller == nullptr) {
            wait->fail(FAILED(result) ? result : E_FAIL);
            return S_OK;
        }
        m_controller = controller;
        m_controller->get_CoreWebView2(m_view.ReleaseAndGetAddressOf());
        if (!m_view) {
            wait->fail(E_NOINTERFACE);
            return S_OK;
        }
        wait->finished = true;
        return S_OK;
    };
    auto onEnvironment = [this, window, wait, onController](HRESULT result,
                                                            ICoreWebView2Environment* environment) -> HRESULT {
        if (FAILED(result) || environment == nullptr) {
            wait->fail(FAILED(result) ? result : E_FAIL);
            return S_OK;
        }
        m_environment = environment;
        const HRESULT started = withHandler<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler, HRESULT,
                                            ICoreWebView2Controller*>(
            IID_ICoreWebView2CreateCoreWebView2ControllerCompletedHandler, onController,
            [&](auto* handler) { return environment->CreateCoreWebView2Controller(window, handler); });
        if (FAILED(started)) wait->fail(started);
        return S_OK;
    };
    const HRESULT started =
        withHandler<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler, HRESULT, ICoreWebView2Environment*>(
            IID_ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler, onEnvironment,
            [&](auto* handler) { return m_loader->CreateEnvironment(m_dataFolder, handler); });
    if (FAILED(started)) wait->fail(started);

    MSG message;
    while (!wait->finished) {
        if (GetMessageW(&message, nullptr, 0, 0) <= 0) {
            // The window was closed before its view was ready: an orderly end.
            m_closed = true;
            return {};
        }
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }
    if (FAILED(wait->outcome)) return Fail(fmt::format("failed to create the web view: {}", hresultText(wait->outcome)));
    return {};
}

void WebView2Backend::setUpView() {
    ComPtr<ICoreWebView2Settings> settings;
    if (SUCCEEDED(m_view->get_Settings(settings.GetAddressOf())) && settings) {
        settings->put_AreDevToolsEnabled(DeveloperBuild);
        settings->put_AreDefaultContextMenusEnabled(DeveloperBuild);
        settings->put_AreHostObjectsAllowed(FALSE);
        settings->put_IsStatusBarEnabled(FALSE);
        ComPtr<ICoreWebView2Settings3> keys;
        if (SUCCEEDED(settings->QueryInterface(IID_ICoreWebView2Settings3, reinterpret_cast<void**>(keys.GetAddressOf())))) {
            keys->put_AreBrowserAcceleratorKeysEnabled(DeveloperBuild);
        }
    }

    // The view paints the window's colour until the page does. It takes an alpha of 0 or 255
    // only: the launcher's colour is opaque, and any other alpha is drawn opaque too.
    ComPtr<ICoreWebView2Controller2> controller2;
    if (SUCCEEDED(m_controller->QueryInterface(IID_ICoreWebView2Controller2,
                                               reinterpret_cast<void**>(controller2.GetAddressOf())))) {
        const Rgba& c = m_options.background;
        const COREWEBVIEW2_COLOR colour{static_cast<BYTE>(c.alpha == 0 ? 0 : 255), c.red, c.green, c.blue};
        logFailure("background colour", controller2->put_DefaultBackgroundColor(colour));
    }

    EventRegistrationToken token{};
    const PageOrigin origin = Origin();
    logFailure("page requests", m_view->AddWebResourceRequestedFilter(win::Wide(origin.Url("*")).c_str(),
                                                                      COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL));
    logFailure("page requests",
               withHandler<ICoreWebView2WebResourceRequestedEventHandler, ICoreWebView2*,
                           ICoreWebView2WebResourceRequestedEventArgs*>(
                   IID_ICoreWebView2WebResourceRequestedEventHandler,
                   [this](ICoreWebView2*, ICoreWebView2WebResourceRequestedEventArgs* args) -> HRESULT {
                       ComPtr<ICoreWebView2WebResourceRequest> request;
                       LPWSTR uri = nullptr;
                       if (FAILED(args->get_Request(&request)) || !request || FAILED(request->get_Uri(&uri))) {
                           return S_OK;
                       }
                       const PageResponse page = m_events->PageRequest(takeString(uri));
                       ComPtr<IStream> body;
                       body.Attach(SHCreateMemStream(reinterpret_cast<const BYTE*>(page.body.data()),
                                                     static_cast<UINT>(page.body.size())));
                       ComPtr<ICoreWebView2WebResourceResponse> response;
                       const std::wstring headers = L"Content-Type: " + win::Wide(page.contentType);
                       const HRESULT made = m_environment->CreateWebResourceResponse(
                           body.Get(), page.status, win::Wide(page.reason).c_str(), headers.c_str(), response.GetAddressOf());
                       if (FAILED(made) || !response) {
                           logFailure("page response", FAILED(made) ? made : E_FAIL);
                           return S_OK;
                       }
                       return args->put_Response(response.Get());
                   },
                   [&](auto* handler) { return m_view->add_WebResourceRequested(handler, &token); }));

    for (const char* name : {"bridge/launcher-bridge.js", "bridge/launcher-events.js"}) {
        const EmbeddedFile* script = FindEmbeddedFile(name);
        if (script == nullptr) {
            m_events->Log(LogLevel::Error, fmt::format("window: the embedded tree has no {}", name));
            continue;
        }
        logFailure("bridge script",
                   withHandler<ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler, HRESULT, LPCWSTR>(
                       IID_ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler,
                       [this](HRESULT result, LPCWSTR) -> HRESULT {
                           logFailure("bridge script", result);
                           return S_OK;
                       },
                       [&](auto* handler) {
                           return m_view->AddScriptToExecuteOnDocumentCreated(win::Wide(script->data).c_str(), handler);
                       }));
    }

    logFailure("page messages",
               withHandler<ICoreWebView2WebMessageReceivedEventHandler, ICoreWebView2*,
                           ICoreWebView2WebMessageReceivedEventArgs*>(
                   IID_ICoreWebView2WebMessageReceivedEventHandler,
                   [this](ICoreWebView2*, ICoreWebView2WebMessageReceivedEventArgs* args) -> HRESULT {
                       LPWSTR text = nullptr;
                       if (FAILED(args->TryGetWebMessageAsString(&text)) || text == nullptr) {
                           m_events->Log(LogLevel::Warning, "bridge: dropped a message that is not a string");
                           return S_OK;
                       }
                       m_events->PageMessage(takeString(text));
                       return S_OK;
                   },
                   [&](auto* handler) { return m_view->add_WebMessageReceived(handler, &token); }));

    logFailure("navigations",
               withHandler<ICoreWebView2NavigationStartingEventHandler, ICoreWebView2*,
                           ICoreWebView2NavigationStartingEventArgs*>(
                   IID_ICoreWebView2NavigationStartingEventHandler,
                   [this](ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs* args) -> HRESULT {
                       if (!navigate(*m_events, args, false)) args->put_Cancel(TRUE);
                       return S_OK;
                   },
                   [&](auto* handler) { return m_view->add_NavigationStarting(handler, &token); }));

    logFailure("new windows",
               withHandler<ICoreWebView2NewWindowRequestedEventHandler, ICoreWebView2*,
                           ICoreWebView2NewWindowRequestedEventArgs*>(
                   IID_ICoreWebView2NewWindowRequestedEventHandler,
                   [this](ICoreWebView2*, ICoreWebView2NewWindowRequestedEventArgs* args) -> HRESULT {
                       navigate(*m_events, args, true);
                       args->put_Handled(TRUE);
                       return S_OK;
                   },
                   [&](auto* handler) { return m_view->add_NewWindowRequested(handler, &token); }));

    logFailure("page loads",
               withHandler<ICoreWebView2NavigationCompletedEventHandler, ICoreWebView2*,
                           ICoreWebView2NavigationCompletedEventArgs*>(
                   IID_ICoreWebView2NavigationCompletedEventHandler,
                   [this](ICoreWebView2*, ICoreWebView2NavigationCompletedEventArgs*) -> HRESULT {
                       m_events->LoadFinished();
                       return S_OK;
                   },
                   [&](auto* handler) { return m_view->add_NavigationCompleted(handler, &token); }));

    logFailure("page process",
               withHandler<ICoreWebView2ProcessFailedEventHandler, ICoreWebView2*, ICoreWebView2ProcessFailedEventArgs*>(
                   IID_ICoreWebView2ProcessFailedEventHandler,
                   [this](ICoreWebView2*, ICoreWebView2ProcessFailedEventArgs* args) -> HRESULT {
                       COREWEBVIEW2_PROCESS_FAILED_KIND kind{};
                       args->get_ProcessFailedKind(&kind);
                       m_events->Log(LogLevel::Error,
                                     fmt::format("the page's web process ended (kind {})", static_cast<int>(kind)));
                       return S_OK;
                   },
                   [&](auto* handler) { return m_view->add_ProcessFailed(handler, &token); }));

    logFailure("window close",
               withHandler<ICoreWebView2WindowCloseRequestedEventHandler, ICoreWebView2*, IUnknown*>(
                   IID_ICoreWebView2WindowCloseRequestedEventHandler,
                   [this](ICoreWebView2*, IUnknown*) -> HRESULT {
                       if (HWND window = m_window; window != nullptr) PostMessageW(window, WM_CLOSE, 0, 0);
                       return S_OK;
                   },
                   [&](auto* handler) { return m_view->add_WindowCloseRequested(handler, &token); }));

    m_controller->put_IsVisible(TRUE);
    fitView();
    m_controller->MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC);
}

Result<void> WebView2Backend::Create(const WindowOptions& options, Events& events) {
    m_options = options;
    m_events = &events;
    // The manifest of launcher.exe declares it already; programs without one (tests) ask here.
    SetProcessDpiAwarenessContext(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2);
    m_comStarted = SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED));
    if (auto made = createWindow(); !made) return made;
    if (auto view = createView(); !view) {
        if (HWND window = m_window; window != nullptr) DestroyWindow(window);
        return view;
    }
    if (m_closed) return {};
    setUpView();
    events.ViewCreated();
    return {};
}

void WebView2Backend::Deliver(const std::string& batch, Done done) {
    if (!m_view) {
        done(Delivery{Delivery::Outcome::Failed, "the window has no view"});
        return;
    }
    const std::string literal =
        nlohmann::json(batch).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    const std::wstring script = win::Wide(fmt::format("(function(batch){{{}}})({})", DeliverFunctionBody, literal));
    auto shared = std::make_shared<Done>(std::move(done));
    const HRESULT started = withHandler<ICoreWebView2ExecuteScriptCompletedHandler, HRESULT, LPCWSTR>(
        IID_ICoreWebView2ExecuteScriptCompletedHandler,
        [shared](HRESULT result, LPCWSTR json) -> HRESULT {
            Delivery delivery;
            if (FAILED(result)) {
                delivery.outcome = Delivery::Outcome::Failed;
                delivery.error = hresultText(result);
            } else if (json != nullptr) {
                const auto value = nlohmann::json::parse(win::Narrow(json), nullptr, false);
                if (value.is_number() && value.get<double>() < 0) delivery.outcome = Delivery::Outcome::NoBridge;
            }
            (*shared)(std::move(delivery));
            return S_OK;
        },
        [&](auto* handler) { return m_view->ExecuteScript(script.c_str(), handler); });
    // A script that never started gets no answer from the view.
    if (FAILED(started)) (*shared)(Delivery{Delivery::Outcome::Failed, hresultText(started)});
}

// Any thread: a message to the window is Windows' way onto its thread; it reaches the window's
// procedure in every loop that runs there, the system's own while the window is moved too.
void WebView2Backend::Post(Task task, std::chrono::milliseconds delay) {
    HWND window = m_window;
    if (window == nullptr) return;
    auto* posted = new Posted{std::move(task), delay};
    if (!PostMessageW(window, PostMessageId, 0, reinterpret_cast<LPARAM>(posted))) delete posted;
}

void WebView2Backend::RunLoop() {
    if (m_closed) return;
    MSG message;
    while (GetMessageW(&message, nullptr, 0, 0) > 0) {
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }
}

void WebView2Backend::Close() {
    if (HWND window = m_window; window != nullptr) DestroyWindow(window);
    m_view.Reset();
    m_controller.Reset();
    m_environment.Reset();
    m_timers.clear();
    if (m_comStarted) CoUninitialize();
    m_comStarted = false;
}

// The check of the runtime logs through the process's log sink at the window's level, before
// the window and its bridge exist.
class StartContext final : public Context {
public:
    explicit StartContext(LogLevel minimum) : m_minimum(minimum) {}
    void Emit(const std::string&, nlohmann::ordered_json) override {}
    void Log(LogLevel level, const std::string& text) override {
        if (static_cast<int>(level) >= static_cast<int>(m_minimum)) log::WriteAt(log::ProcessLogger(), level, text);
    }
    const CancelToken& Cancellation() const override { return m_cancel; }

private:
    LogLevel m_minimum;
    CancelToken m_cancel;
};

// The loader the launcher carries, written beside the executable and loaded from there.
Result<std::unique_ptr<WebView2Loader>> loadLoader(const std::string& folder) {
#ifdef LAUNCHER_AUTOMATION
    if (auto chosen = platform::EnvironmentVariable(LoaderOverrideVariable); chosen && !chosen->empty()) {
        return WebView2Loader::Open(*chosen);
    }
#endif
    const EmbeddedFile* image = FindEmbeddedFile(LoaderEmbeddedPath);
    if (image == nullptr) return Fail(Error(fmt::format("the launcher carries no {}", WebView2LoaderName)));
    return WebView2Loader::Load(image->data, folder);
}

}  // namespace

Result<void> Run(const WindowOptions& options, Bindings bindings, std::function<void(Context&)> onStartup) {
    auto executable = platform::ExecutablePath();
    if (!executable) return Fail(Error::Wrap("failed to get executable path: ", std::move(executable.error())));
    const std::string folder = path::Dir(*executable);

    auto loader = loadLoader(folder);
    if (!loader) return Fail(std::move(loader.error()));

    // The runtime is there, and new enough, before the window opens.
    StartContext context(options.logLevel);
    const RuntimeSetup setup = WindowsRuntimeSetup(**loader, context, config::WebView2InstallerUrl, config::CaFile);
    if (auto ready = EnsureWebView2Runtime(setup); !ready) return ready;

    auto backend = std::make_shared<WebView2Backend>(std::move(*loader), userDataFolder(folder));
    return RunWindow(std::move(backend), options, std::move(bindings), std::move(onStartup));
}

}  // namespace launcher::shell
