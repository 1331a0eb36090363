// A stand-in for the WebView2 runtime, built as a loader DLL: it exports the loader's two
// documented functions, CreateCoreWebView2EnvironmentWithOptions and
// GetAvailableCoreWebView2BrowserVersionString, and implements, from Microsoft's WebView2.h,
// the few interfaces the launcher's window uses (the environment, the controller, the view,
// its settings, the event arguments, resource requests and responses). Every other method
// answers E_NOTIMPL. launcher.exe loads it instead of the loader it carries when its
// automation build is started with LAUNCHER_WEBVIEW2_LOADER_DLL naming this DLL.
//
// The runtime it stands for is installed and new enough (120.0.2210.91), unless the variable
// STANDIN_WEBVIEW2_RUNTIME names a file: then that file is the runtime, its text the version,
// and without it there is none (the environment is refused too), until an installer puts it in
// place.
//
// It plays the page, on the window's thread, through the view's own events:
// - Navigate: NavigationStarting (the launcher may cancel it), the document asked for through
//   WebResourceRequested, then every script and style sheet the document names, then
//   NavigationCompleted. The scripts that the launcher added with
//   AddScriptToExecuteOnDocumentCreated count as the page's bridge from then on: a batch
//   handed over by ExecuteScript before the document exists answers -1, as the bridge's
//   absence would, and afterwards the number of items, as the bridge's receive does.
// - Page calls, as the bridge posts them ({"id", "name", "args"}) through WebMessageReceived:
//   GetLauncherMetadata, then IndexLauncherApps(0, 100), then InstallApp of the first
//   application listed, each once the answer of the one before has come back in a batch.
// - Then a navigation to an outside address (https://example.com/) and a new window for it,
//   neither started by the user; the window's size and place; and WindowCloseRequested, which
//   the launcher answers by closing its window.
// Everything it sees is written, one JSON object a line, to the file that the environment
// variable STANDIN_WEBVIEW2_TRANSCRIPT names, as it happens.
#include <windows.h>

#include <wrl/client.h>

#include <WebView2.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace {

using Microsoft::WRL::ComPtr;
using Json = nlohmann::json;

// The runtime version the stand-in reports: new enough for the launcher's check.
constexpr wchar_t Version[] = L"120.0.2210.91";
constexpr const char* TranscriptVariable = "STANDIN_WEBVIEW2_TRANSCRIPT";
// When set, the file this names is the installed runtime: its text is the runtime's version, and
// without the file there is no runtime (an installer puts the file in place).
constexpr const char* RuntimeVariable = "STANDIN_WEBVIEW2_RUNTIME";
// The address only travels as text in the arguments of two events raised by View::finish; nothing
// is requested from it.
constexpr const char* OutsideAddress = "https://example.com/";

// UTF-16 to UTF-8; null becomes an empty string. With -1 as the input length the count includes
// the terminator: L"ab" gives 3, so the string gets 2 characters and the second call writes its
// zero onto the string's own terminator. A count of 0 (failure) or 1 (empty text) both give an
// empty string.
std::string narrow(const wchar_t* text) {
    if (text == nullptr) return {};
    const int length = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    if (length <= 1) return {};
    std::string out(static_cast<size_t>(length - 1), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), length, nullptr, nullptr);
    return out;
}

// UTF-8 to UTF-16. The size is passed explicitly, so no terminator is counted and the length is
// used as it is. Empty text returns early because the conversion call treats an input length of 0
// as an error.
std::wstring wide(const std::string& text) {
    if (text.empty()) return {};
    const int length = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring out(static_cast<size_t>(length), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), length);
    return out;
}

// A string handed to the caller, who frees it with CoTaskMemFree.
HRESULT giveString(const std::wstring& text, LPWSTR* out) {
    // A null target is refused before anything is allocated, so no memory is lost on that path.
    if (out == nullptr) return E_POINTER;
    // The size is in bytes and includes the terminator: two characters need (2 + 1) * 2 = 6 bytes.
    const size_t bytes = (text.size() + 1) * sizeof(wchar_t);
    *out = static_cast<LPWSTR>(CoTaskMemAlloc(bytes));
    if (*out == nullptr) return E_OUTOFMEMORY;
    std::memcpy(*out, text.c_str(), bytes);
    return S_OK;
}

HRESULT giveString(const std::string& text, LPWSTR* out) { return giveString(wide(text), out); }

// Answers a getter for a plain value. Callers name T themselves, so that the value and the target
// agree on one type even where the stored value would deduce another.
template <typename T>
HRESULT giveValue(T value, T* out) {
    if (out == nullptr) return E_POINTER;
    *out = value;
    return S_OK;
}

// Answers a getter for an object. The caller receives a reference of its own, which it must
// release. An object not set yet is given as null with S_OK, as ResourceArgs does for its response
// before the launcher has put one.
template <typename T>
HRESULT give(const ComPtr<T>& object, T** out) {
    if (out == nullptr) return E_POINTER;
    *out = object.Get();
    if (*out != nullptr) (*out)->AddRef();
    return S_OK;
}

// The transcript: one line per thing seen, written and flushed at once, so that a launcher
// that never ends still leaves what happened up to then.
class Transcript {
public:
    // The variable is read once, when the transcript is first used. Unset or empty, it leaves the
    // file null and Write does nothing. Mode "ab" adds to a file that exists, so several starts
    // can share one transcript, and keeps "\n" as a single byte.
    Transcript() {
        const char* path = std::getenv(TranscriptVariable);
        if (path != nullptr && *path != '\0') m_file = _wfopen(wide(path).c_str(), L"ab");
    }
    void Write(const Json& line) {
        if (m_file == nullptr) return;
        // An indent of -1 puts the whole object on one line, and line breaks inside strings are
        // escaped, so one line stays one object. Bodies of resources may hold bytes that are not
        // UTF-8: the default error handler would throw on them, this one puts a replacement
        // character in their place.
        const std::string text = line.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
        std::fwrite(text.data(), 1, text.size(), m_file);
        std::fflush(m_file);
    }

private:
    FILE* m_file = nullptr;
};

// Made at the first use and never deleted, so it stays usable until the process ends. Nothing
// waits for a close, because Write flushes each line.
Transcript& transcript() {
    static Transcript* one = new Transcript();
    return *one;
}

// Runs functions later on the thread that made the environment, through its message loop, as
// the runtime calls its handlers: never from within the call that started the work.
class Poster {
public:
    // The first call creates the hidden window, and Windows delivers a window's messages to the
    // thread that created it. That first call comes from CreateCoreWebView2EnvironmentWithOptions,
    // so its thread is the one on which every later task runs, and it has to keep pumping
    // messages.
    static Poster& Get() {
        static Poster* one = new Poster();
        return *one;
    }
    void Post(std::function<void()> task) {
        // The task moves to the heap so that its address can travel in the message's LPARAM. From
        // a successful post on, `procedure` owns it; if the post fails, it is deleted here and
        // never runs.
        auto* posted = new std::function<void()>(std::move(task));
        if (!PostMessageW(m_window, WM_APP, 0, reinterpret_cast<LPARAM>(posted))) delete posted;
    }

private:
    Poster() {
        // The window class belongs to this DLL and not to the executable, so the module is looked
        // up from the address of one of its functions. The flag for an unchanged count means there
        // is no module reference to give back.
        HMODULE module = nullptr;
        GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                           reinterpret_cast<LPCWSTR>(&Poster::procedure), &module);
        WNDCLASSEXW windowClass{};
        windowClass.cbSize = sizeof windowClass;
        windowClass.lpfnWndProc = procedure;
        windowClass.hInstance = module;
        windowClass.lpszClassName = L"StandInWebView2Tasks";
        RegisterClassExW(&windowClass);
        // HWND_MESSAGE makes a message-only window: it is never shown and exists just to have a
        // queue target for the tasks.
        m_window =
            CreateWindowExW(0, windowClass.lpszClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, module, nullptr);
    }
    static LRESULT CALLBACK procedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
        if (message != WM_APP) return DefWindowProcW(window, message, wParam, lParam);
        // Ownership returns from the message to a smart pointer, which frees the function and all
        // that it captured once it has run. Those captures are often the last reference to a COM
        // object.
        std::unique_ptr<std::function<void()>> task(reinterpret_cast<std::function<void()>*>(lParam));
        (*task)();
        return 0;
    }

    HWND m_window = nullptr;
};

void post(std::function<void()> task) { Poster::Get().Post(std::move(task)); }

// One COM object of one interface (and the interfaces it derives from, given as IIDs).
template <typename Interface>
class Object : public Interface {
public:
    // The IIDs are kept as pointers, so they must outlive the object; the callers pass the
    // constants that come with WebView2.h.
    explicit Object(std::initializer_list<const IID*> iids) : m_iids(iids) {}

    // Answers for IUnknown and the listed IIDs with one and the same pointer. Each IID listed must
    // therefore be Interface itself or one of the interfaces it derives from in a single line; an
    // unrelated one would get a pointer with the wrong method table.
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override {
        if (object == nullptr) return E_POINTER;
        bool known = IsEqualIID(riid, IID_IUnknown);
        for (const IID* iid : m_iids) known = known || IsEqualIID(riid, *iid);
        if (!known) {
            *object = nullptr;
            return E_NOINTERFACE;
        }
        *object = static_cast<Interface*>(this);
        AddRef();
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++m_references; }
    // The count is copied before the object may delete itself, since its members cannot be read
    // afterwards.
    ULONG STDMETHODCALLTYPE Release() override {
        const ULONG left = --m_references;
        if (left == 0) delete this;
        return left;
    }

protected:
    // Virtual, so that the delete in Release also destroys the members of the derived class.
    virtual ~Object() = default;

private:
    std::vector<const IID*> m_iids;
    // A new object starts with one reference, which belongs to whoever called new.
    std::atomic<ULONG> m_references{1};
};

template <typename T, typename... Args>
ComPtr<T> make(Args&&... args) {
    ComPtr<T> object;
    // Attach takes over the reference the object was born with. Assigning the raw pointer would
    // add a second one that nobody releases, and the object would never be freed.
    object.Attach(new T(std::forward<Args>(args)...));
    return object;
}

// The handlers of one event of the view.
template <typename Handler>
class Handlers {
public:
    // Tokens count up from 1 and are not used again, so an old token cannot remove a newer
    // handler. The entry holds a reference, which keeps the handler alive until it is removed or
    // the view goes.
    HRESULT Add(Handler* handler, EventRegistrationToken* token) {
        if (handler == nullptr || token == nullptr) return E_POINTER;
        token->value = ++m_next;
        m_handlers.emplace_back(token->value, handler);
        return S_OK;
    }
    // A token that matches nothing is no error: the list stays as it is and the answer is still
    // S_OK.
    HRESULT Remove(EventRegistrationToken token) {
        std::erase_if(m_handlers, [&](const auto& entry) { return entry.first == token.value; });
        return S_OK;
    }
    template <typename... Args>
    void Raise(Args... args) {
        // The copy holds references of its own, so a handler that is removed during the round
        // stays alive and is still called in it. One that is added during the round is first
        // called at the next event.
        const auto handlers = m_handlers;  // a handler may remove itself
        for (const auto& [token, handler] : handlers) handler->Invoke(args...);
    }
    size_t Count() const { return m_handlers.size(); }

private:
    std::vector<std::pair<std::int64_t, ComPtr<Handler>>> m_handlers;
    std::int64_t m_next = 0;
};

// Five setters keep what the launcher chose, and View::finish writes those values to the
// transcript. The other methods are pure virtual in the interface, so they need a body for the
// class to be created at all; they fail visibly instead of pretending to work.
class Settings final : public Object<ICoreWebView2Settings3> {
public:
    Settings() : Object({&IID_ICoreWebView2Settings, &IID_ICoreWebView2Settings2, &IID_ICoreWebView2Settings3}) {}

    // What the launcher set, by the settings' names.
    Json values = Json::object();

    HRESULT STDMETHODCALLTYPE put_IsStatusBarEnabled(BOOL value) override { return set("statusBar", value); }
    HRESULT STDMETHODCALLTYPE put_AreDevToolsEnabled(BOOL value) override { return set("devTools", value); }
    HRESULT STDMETHODCALLTYPE put_AreDefaultContextMenusEnabled(BOOL value) override {
        return set("contextMenus", value);
    }
    HRESULT STDMETHODCALLTYPE put_AreHostObjectsAllowed(BOOL value) override { return set("hostObjects", value); }
    HRESULT STDMETHODCALLTYPE put_AreBrowserAcceleratorKeysEnabled(BOOL value) override {
        return set("acceleratorKeys", value);
    }
    HRESULT STDMETHODCALLTYPE get_IsScriptEnabled(BOOL*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE put_IsScriptEnabled(BOOL) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_IsWebMessageEnabled(BOOL*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE put_IsWebMessageEnabled(BOOL) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_AreDefaultScriptDialogsEnabled(BOOL*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE put_AreDefaultScriptDialogsEnabled(BOOL) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_IsStatusBarEnabled(BOOL*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_AreDevToolsEnabled(BOOL*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_AreDefaultContextMenusEnabled(BOOL*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_AreHostObjectsAllowed(BOOL*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_IsZoomControlEnabled(BOOL*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE put_IsZoomControlEnabled(BOOL) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_IsBuiltInErrorPageEnabled(BOOL*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE put_IsBuiltInErrorPageEnabled(BOOL) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_UserAgent(LPWSTR*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE put_UserAgent(LPCWSTR) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_AreBrowserAcceleratorKeysEnabled(BOOL*) override { return E_NOTIMPL; }

private:
    // Any value other than FALSE is stored as true, and a later call replaces an earlier one. A
    // setting that the launcher never touched has no entry, so the transcript tells "left alone"
    // from "set to false".
    HRESULT set(const char* name, BOOL value) {
        values[name] = value != FALSE;
        return S_OK;
    }
};

// The request behind one ResourceArgs: a GET of a fixed address. A handler that asks for its
// headers or content gets E_NOTIMPL.
class Request final : public Object<ICoreWebView2WebResourceRequest> {
public:
    explicit Request(std::string uri) : Object({&IID_ICoreWebView2WebResourceRequest}), m_uri(std::move(uri)) {}

    HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) override { return giveString(m_uri, uri); }
    HRESULT STDMETHODCALLTYPE get_Method(LPWSTR* method) override { return giveString(L"GET", method); }
    HRESULT STDMETHODCALLTYPE put_Uri(LPCWSTR) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE put_Method(LPCWSTR) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_Content(IStream**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE put_Content(IStream*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_Headers(ICoreWebView2HttpRequestHeaders**) override { return E_NOTIMPL; }

private:
    std::string m_uri;
};

// Holds what the launcher passed to CreateWebResourceResponse. The members are public because
// View::fetch reads them straight from the object, which is also why the getter for the headers
// can stay unimplemented.
class Response final : public Object<ICoreWebView2WebResourceResponse> {
public:
    Response(IStream* content, int status, std::string reason, std::string headers)
        : Object({&IID_ICoreWebView2WebResourceResponse}),
          content(content),
          status(status),
          reason(std::move(reason)),
          headers(std::move(headers)) {}

    HRESULT STDMETHODCALLTYPE get_Content(IStream** out) override { return give(content, out); }
    HRESULT STDMETHODCALLTYPE get_StatusCode(int* out) override { return giveValue<int>(status, out); }
    HRESULT STDMETHODCALLTYPE get_ReasonPhrase(LPWSTR* out) override { return giveString(reason, out); }
    HRESULT STDMETHODCALLTYPE put_Content(IStream*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_Headers(ICoreWebView2HttpResponseHeaders**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE put_StatusCode(int) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE put_ReasonPhrase(LPCWSTR) override { return E_NOTIMPL; }

    // A shared reference to the launcher's stream, not a copy of its data. Reading the body moves
    // the stream's position.
    ComPtr<IStream> content;
    int status;
    std::string reason;
    std::string headers;  // as the launcher gave them: "Name: value" lines
};

// Carries one request to the launcher and its response back. There is no deferral: View::fetch
// looks at `response` as soon as the handlers return, so an answer has to be put within the
// handler.
class ResourceArgs final : public Object<ICoreWebView2WebResourceRequestedEventArgs> {
public:
    ResourceArgs(std::string uri, COREWEBVIEW2_WEB_RESOURCE_CONTEXT context)
        : Object({&IID_ICoreWebView2WebResourceRequestedEventArgs}),
          m_request(make<Request>(std::move(uri))),
          m_context(context) {}

    HRESULT STDMETHODCALLTYPE get_Request(ICoreWebView2WebResourceRequest** out) override {
        return give(m_request, out);
    }
    HRESULT STDMETHODCALLTYPE get_Response(ICoreWebView2WebResourceResponse** out) override {
        return give(response, out);
    }
    HRESULT STDMETHODCALLTYPE put_Response(ICoreWebView2WebResourceResponse* value) override {
        // The pointer takes a reference and drops the one to an earlier response, so the last
        // response put is the one that counts. Null takes the answer back.
        response = value;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_ResourceContext(COREWEBVIEW2_WEB_RESOURCE_CONTEXT* out) override {
        return giveValue<COREWEBVIEW2_WEB_RESOURCE_CONTEXT>(m_context, out);
    }
    HRESULT STDMETHODCALLTYPE GetDeferral(ICoreWebView2Deferral**) override { return E_NOTIMPL; }

    ComPtr<ICoreWebView2WebResourceResponse> response;

private:
    ComPtr<ICoreWebView2WebResourceRequest> m_request;
    COREWEBVIEW2_WEB_RESOURCE_CONTEXT m_context;
};

// Asks the launcher about one navigation. Handlers run within Raise, so the view can read `cancel`
// directly afterwards. The navigation is presented as neither started by the user nor redirected.
class NavigationStartingArgs final : public Object<ICoreWebView2NavigationStartingEventArgs> {
public:
    NavigationStartingArgs(std::string uri, UINT64 id)
        : Object({&IID_ICoreWebView2NavigationStartingEventArgs}), m_uri(std::move(uri)), m_id(id) {}

    HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* out) override { return giveString(m_uri, out); }
    HRESULT STDMETHODCALLTYPE get_IsUserInitiated(BOOL* out) override { return giveValue<BOOL>(FALSE, out); }
    HRESULT STDMETHODCALLTYPE get_IsRedirected(BOOL* out) override { return giveValue<BOOL>(FALSE, out); }
    HRESULT STDMETHODCALLTYPE get_Cancel(BOOL* out) override { return giveValue<BOOL>(cancel, out); }
    HRESULT STDMETHODCALLTYPE put_Cancel(BOOL value) override {
        cancel = value;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_NavigationId(UINT64* out) override { return giveValue<UINT64>(m_id, out); }
    HRESULT STDMETHODCALLTYPE get_RequestHeaders(ICoreWebView2HttpRequestHeaders**) override { return E_NOTIMPL; }

    BOOL cancel = FALSE;

private:
    std::string m_uri;
    UINT64 m_id;
};

// Ends one navigation, with the id its start had. It reports success whatever the launcher
// answered; the status of each request is in the "resource" lines of the transcript instead.
class NavigationCompletedArgs final : public Object<ICoreWebView2NavigationCompletedEventArgs> {
public:
    explicit NavigationCompletedArgs(UINT64 id) : Object({&IID_ICoreWebView2NavigationCompletedEventArgs}), m_id(id) {}

    HRESULT STDMETHODCALLTYPE get_IsSuccess(BOOL* out) override { return giveValue<BOOL>(TRUE, out); }
    HRESULT STDMETHODCALLTYPE get_WebErrorStatus(COREWEBVIEW2_WEB_ERROR_STATUS* out) override {
        return giveValue<COREWEBVIEW2_WEB_ERROR_STATUS>(COREWEBVIEW2_WEB_ERROR_STATUS_UNKNOWN, out);
    }
    HRESULT STDMETHODCALLTYPE get_NavigationId(UINT64* out) override { return giveValue<UINT64>(m_id, out); }

private:
    UINT64 m_id;
};

// Asks the launcher about a new window. `handled` starts as FALSE, so TRUE in the transcript means
// that a handler set it.
class NewWindowArgs final : public Object<ICoreWebView2NewWindowRequestedEventArgs> {
public:
    explicit NewWindowArgs(std::string uri)
        : Object({&IID_ICoreWebView2NewWindowRequestedEventArgs}), m_uri(std::move(uri)) {}

    HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* out) override { return giveString(m_uri, out); }
    HRESULT STDMETHODCALLTYPE put_Handled(BOOL value) override {
        handled = value;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_Handled(BOOL* out) override { return giveValue<BOOL>(handled, out); }
    HRESULT STDMETHODCALLTYPE get_IsUserInitiated(BOOL* out) override { return giveValue<BOOL>(FALSE, out); }
    HRESULT STDMETHODCALLTYPE put_NewWindow(ICoreWebView2*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_NewWindow(ICoreWebView2**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetDeferral(ICoreWebView2Deferral**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_WindowFeatures(ICoreWebView2WindowFeatures**) override { return E_NOTIMPL; }

    BOOL handled = FALSE;

private:
    std::string m_uri;
};

// One message from the page, with the address of the document as its source and the call's JSON
// text as its content.
class MessageArgs final : public Object<ICoreWebView2WebMessageReceivedEventArgs> {
public:
    MessageArgs(std::string source, std::string text)
        : Object({&IID_ICoreWebView2WebMessageReceivedEventArgs}),
          m_source(std::move(source)),
          m_text(std::move(text)) {}

    HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* out) override { return giveString(m_source, out); }
    // A string posted by the page travels as its JSON literal.
    HRESULT STDMETHODCALLTYPE get_WebMessageAsJson(LPWSTR* out) override {
        // The text is itself JSON, so this form is encoded twice: the text {"id":1} comes out as
        // "{\"id\":1}". TryGetWebMessageAsString gives the text as it is.
        return giveString(Json(m_text).dump(), out);
    }
    HRESULT STDMETHODCALLTYPE TryGetWebMessageAsString(LPWSTR* out) override { return giveString(m_text, out); }

private:
    std::string m_source;
    std::string m_text;
};

// The text of a stream, read from where it stands to its end.
std::string readStream(IStream* stream) {
    std::string bytes;
    if (stream == nullptr) return bytes;
    char buffer[65536];
    for (;;) {
        ULONG got = 0;
        const HRESULT result = stream->Read(buffer, sizeof buffer, &got);
        // A short read is not a failure, so its bytes are added and the loop goes on until a read
        // yields nothing. After a failed read the bytes gathered so far are returned.
        if (FAILED(result) || got == 0) break;
        bytes.append(buffer, got);
    }
    return bytes;
}

// The value of one header of "Name: value" lines, by its name in any case.
std::string headerValue(const std::string& headers, const std::string& name) {
    size_t start = 0;
    while (start < headers.size()) {
        size_t end = headers.find('\n', start);
        // The last line may lack a line break; it then ends with the text.
        if (end == std::string::npos) end = headers.size();
        std::string line = headers.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const size_t colon = line.find(':');
        // The colon must stand exactly where the name ends. "Content-Type" has 12 characters, so a
        // header "Content-Type-X" with its colon at 14 does not match, although it begins the same
        // way.
        if (colon != std::string::npos && colon == name.size() &&
            _strnicmp(line.c_str(), name.c_str(), name.size()) == 0) {
            // For "Content-Type: text/html" the colon is at 12 and the value is sought from 13;
            // the loop skips the space, and the text from 14 on is the answer.
            size_t value = colon + 1;
            while (value < line.size() && line[value] == ' ') ++value;
            return line.substr(value);
        }
        start = end + 1;
    }
    return {};
}

// Whether a filter of AddWebResourceRequestedFilter ("*" matches any run of characters)
// matches an address.
bool matches(const std::string& filter, const std::string& uri) {
    const size_t star = filter.find('*');
    // Without a wildcard the whole address has to be equal to the filter.
    if (star == std::string::npos) return filter == uri;
    if (filter.find('*', star + 1) != std::string::npos) return false;  // one wildcard is enough here
    const std::string head = filter.substr(0, star);
    const std::string tail = filter.substr(star + 1);
    // The length check keeps head and tail from sharing characters: "ab*ba" must not match "aba",
    // which starts with "ab" and ends with "ba" but has 3 characters where 4 are needed.
    return uri.size() >= head.size() + tail.size() && uri.starts_with(head) && uri.ends_with(tail);
}

// The add and remove methods of one event of the view, whose handlers `handlers` keeps.
#define EVENT(Name, Handler, handlers)                                                             \
    HRESULT STDMETHODCALLTYPE add_##Name(Handler* handler, EventRegistrationToken* token) override { \
        return handlers.Add(handler, token);                                                       \
    }                                                                                              \
    HRESULT STDMETHODCALLTYPE remove_##Name(EventRegistrationToken token) override {               \
        return handlers.Remove(token);                                                             \
    }

// The view plays the page as a chain of steps: Navigate posts `load`, which ends in the first
// `call`; the launcher's answer arrives through ExecuteScript and `execute`, which posts
// `answered`; that makes the next call or goes to `finish`. There are no locks, so the launcher's
// calls must come on the thread on which the posted tasks run.
class View final : public Object<ICoreWebView2> {
public:
    explicit View(HWND parent);

    HRESULT STDMETHODCALLTYPE get_Settings(ICoreWebView2Settings** out) override {
        // `give` needs both sides to have the same interface type, so the settings are also kept
        // as a pointer to their base interface.
        return give(m_settingsInterface, out);
    }
    HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* out) override { return giveString(m_source, out); }
    HRESULT STDMETHODCALLTYPE Navigate(LPCWSTR uri) override {
        if (uri == nullptr) return E_INVALIDARG;
        // The text is copied because the caller's pointer need not be valid after this call, while
        // the load happens later.
        const std::string address = narrow(uri);
        transcript().Write({{"kind", "navigate"}, {"uri", address}});
        // The task holds a reference, so the view lives until the load has run even if the
        // launcher lets go of it before.
        ComPtr<View> self(this);
        // Navigate returns before NavigationStarting is raised. A handler added after this call,
        // but before the message loop runs again, still sees the navigation.
        post([self, address] { self->load(address); });
        return S_OK;
    }
    EVENT(NavigationStarting, ICoreWebView2NavigationStartingEventHandler, m_navigationStarting)
    EVENT(NavigationCompleted, ICoreWebView2NavigationCompletedEventHandler, m_navigationCompleted)
    EVENT(ProcessFailed, ICoreWebView2ProcessFailedEventHandler, m_processFailed)
    EVENT(WebMessageReceived, ICoreWebView2WebMessageReceivedEventHandler, m_messages)
    EVENT(NewWindowRequested, ICoreWebView2NewWindowRequestedEventHandler, m_newWindows)
    EVENT(WebResourceRequested, ICoreWebView2WebResourceRequestedEventHandler, m_resources)
    EVENT(WindowCloseRequested, ICoreWebView2WindowCloseRequestedEventHandler, m_closeRequested)

    HRESULT STDMETHODCALLTYPE AddWebResourceRequestedFilter(const LPCWSTR uri,
                                                            const COREWEBVIEW2_WEB_RESOURCE_CONTEXT context) override {
        if (uri == nullptr) return E_INVALIDARG;
        // Only the address is kept. The context goes to the transcript and takes no part in the
        // match that `fetch` makes.
        m_filters.push_back(narrow(uri));
        transcript().Write({{"kind", "filter"}, {"uri", m_filters.back()}, {"context", static_cast<int>(context)}});
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE AddScriptToExecuteOnDocumentCreated(
        LPCWSTR script, ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler* handler) override {
        if (script == nullptr) return E_INVALIDARG;
        m_scripts.push_back(narrow(script));
        // Ids follow the order of adding: the first script is "1". The scripts are stored as text
        // and later listed in the transcript, not run.
        const std::wstring id = std::to_wstring(m_scripts.size());
        // The handler is optional. The reference taken here keeps it alive until the posted task
        // calls it.
        ComPtr<ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler> done(handler);
        if (done) post([done, id] { done->Invoke(S_OK, id.c_str()); });
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE ExecuteScript(LPCWSTR script,
                                            ICoreWebView2ExecuteScriptCompletedHandler* handler) override {
        if (script == nullptr) return E_INVALIDARG;
        // The script is evaluated at once and just its completion is posted. A batch thus meets
        // the state of the page at the time of the call. Tasks for answers found in the batch are
        // posted by `execute`, so they run before the completion handler does.
        const std::string result = execute(narrow(script));
        ComPtr<ICoreWebView2ExecuteScriptCompletedHandler> done(handler);
        if (done) post([done, result] { done->Invoke(S_OK, wide(result).c_str()); });
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE NavigateToString(LPCWSTR) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE add_ContentLoading(ICoreWebView2ContentLoadingEventHandler*,
                                                 EventRegistrationToken*) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE remove_ContentLoading(EventRegistrationToken) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE add_SourceChanged(ICoreWebView2SourceChangedEventHandler*,
                                                EventRegistrationToken*) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE remove_SourceChanged(EventRegistrationToken) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE add_HistoryChanged(ICoreWebView2HistoryChangedEventHandler*,
                                                 EventRegistrationToken*) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE remove_HistoryChanged(EventRegistrationToken) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE add_FrameNavigationStarting(ICoreWebView2NavigationStartingEventHandler*,
                                                          EventRegistrationToken*) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE remove_FrameNavigationStarting(EventRegistrationToken) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE add_FrameNavigationCompleted(ICoreWebView2NavigationCompletedEventHandler*,
                                                           EventRegistrationToken*) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE remove_FrameNavigationCompleted(EventRegistrationToken) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE add_ScriptDialogOpening(ICoreWebView2ScriptDialogOpeningEventHandler*,
                                                      EventRegistrationToken*) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE remove_ScriptDialogOpening(EventRegistrationToken) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE add_PermissionRequested(ICoreWebView2PermissionRequestedEventHandler*,
                                                      EventRegistrationToken*) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE remove_PermissionRequested(EventRegistrationToken) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE RemoveScriptToExecuteOnDocumentCreated(LPCWSTR) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE CapturePreview(COREWEBVIEW2_CAPTURE_PREVIEW_IMAGE_FORMAT, IStream*,
                                             ICoreWebView2CapturePreviewCompletedHandler*) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE Reload() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE PostWebMessageAsJson(LPCWSTR) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE PostWebMessageAsString(LPCWSTR) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE
    CallDevToolsProtocolMethod(LPCWSTR, LPCWSTR, ICoreWebView2CallDevToolsProtocolMethodCompletedHandler*) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE get_BrowserProcessId(UINT32*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_CanGoBack(BOOL*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_CanGoForward(BOOL*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GoBack() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GoForward() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetDevToolsProtocolEventReceiver(LPCWSTR,
                                                               ICoreWebView2DevToolsProtocolEventReceiver**) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE Stop() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE add_DocumentTitleChanged(ICoreWebView2DocumentTitleChangedEventHandler*,
                                                       EventRegistrationToken*) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE remove_DocumentTitleChanged(EventRegistrationToken) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_DocumentTitle(LPWSTR*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE AddHostObjectToScript(LPCWSTR, VARIANT*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE RemoveHostObjectFromScript(LPCWSTR) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE OpenDevToolsWindow() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE add_ContainsFullScreenElementChanged(
        ICoreWebView2ContainsFullScreenElementChangedEventHandler*, EventRegistrationToken*) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE remove_ContainsFullScreenElementChanged(EventRegistrationToken) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE get_ContainsFullScreenElement(BOOL*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE RemoveWebResourceRequestedFilter(const LPCWSTR,
                                                               const COREWEBVIEW2_WEB_RESOURCE_CONTEXT) override {
        return E_NOTIMPL;
    }

    // The controller has closed: the page is gone.
    void Closed() { m_closed = true; }

private:
    struct Fetched {
        // Stays 0 when no filter covered the request or no handler gave a response.
        int status = 0;
        std::string reason;
        std::string contentType;
        std::string body;
    };

    void load(const std::string& uri);
    Fetched fetch(const std::string& uri, COREWEBVIEW2_WEB_RESOURCE_CONTEXT context);
    std::string execute(const std::string& script);
    void call(const std::string& name, Json args);
    void answered(const std::string& name, const Json& item);
    void finish();
    void recordWindow();

    // The launcher's window, borrowed: the view reads its title and place and never destroys it.
    HWND m_parent;
    ComPtr<Settings> m_settings;
    // The same object as `m_settings`, through the interface that get_Settings hands out.
    ComPtr<ICoreWebView2Settings> m_settingsInterface;
    // Empty until a navigation goes ahead. It is also the source that each page call reports to
    // the launcher.
    std::string m_source;
    std::vector<std::string> m_filters;
    std::vector<std::string> m_scripts;
    bool m_document = false;  // the document exists, and with it the scripts added for it
    bool m_finished = false;
    // Makes each later batch answer -1, as if the page had gone. Tasks that are already posted
    // still run.
    bool m_closed = false;
    // The last id given to a navigation. The outside navigation in `finish` takes one too.
    UINT64 m_navigations = 0;
    int m_nextCall = 1;
    std::vector<std::pair<int, std::string>> m_calls;  // waiting for their answers
    Handlers<ICoreWebView2NavigationStartingEventHandler> m_navigationStarting;
    Handlers<ICoreWebView2NavigationCompletedEventHandler> m_navigationCompleted;
    Handlers<ICoreWebView2ProcessFailedEventHandler> m_processFailed;
    Handlers<ICoreWebView2WebMessageReceivedEventHandler> m_messages;
    Handlers<ICoreWebView2NewWindowRequestedEventHandler> m_newWindows;
    Handlers<ICoreWebView2WebResourceRequestedEventHandler> m_resources;
    Handlers<ICoreWebView2WindowCloseRequestedEventHandler> m_closeRequested;
};

// Owns the view and shares its fate: the launcher gets the view from here, and Close ends both.
// What the launcher sets (visibility, bounds, background) is stored for the getters and noted in
// the transcript, but nothing is drawn.
class Controller final : public Object<ICoreWebView2Controller2> {
public:
    explicit Controller(HWND parent)
        : Object({&IID_ICoreWebView2Controller, &IID_ICoreWebView2Controller2}),
          m_parent(parent),
          m_view(make<View>(parent)) {}

    HRESULT STDMETHODCALLTYPE get_IsVisible(BOOL* out) override { return giveValue<BOOL>(m_visible, out); }
    HRESULT STDMETHODCALLTYPE put_IsVisible(BOOL value) override {
        m_visible = value;
        transcript().Write({{"kind", "visible"}, {"value", value != FALSE}});
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_Bounds(RECT* out) override { return giveValue<RECT>(m_bounds, out); }
    HRESULT STDMETHODCALLTYPE put_Bounds(RECT value) override {
        m_bounds = value;
        transcript().Write({{"kind", "bounds"}, {"rect", {value.left, value.top, value.right, value.bottom}}});
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE NotifyParentWindowPositionChanged() override { return S_OK; }
    HRESULT STDMETHODCALLTYPE get_ParentWindow(HWND* out) override { return giveValue<HWND>(m_parent, out); }
    HRESULT STDMETHODCALLTYPE Close() override {
        // Close may be called again; the transcript gets its line only the first time.
        if (!m_closed) transcript().Write({{"kind", "controller-closed"}});
        m_closed = true;
        m_view->Closed();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_CoreWebView2(ICoreWebView2** out) override {
        if (out == nullptr) return E_POINTER;
        // A closed controller no longer gives out its view. References to the view taken earlier
        // remain valid.
        if (m_closed) return HRESULT_FROM_WIN32(ERROR_INVALID_STATE);
        *out = m_view.Get();
        // The caller gets a reference of its own. `give` does not fit here, because the member is
        // a pointer to View and not to the interface.
        m_view->AddRef();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_DefaultBackgroundColor(COREWEBVIEW2_COLOR* out) override {
        return giveValue<COREWEBVIEW2_COLOR>(m_colour, out);
    }
    HRESULT STDMETHODCALLTYPE put_DefaultBackgroundColor(COREWEBVIEW2_COLOR value) override {
        m_colour = value;
        transcript().Write({{"kind", "background"}, {"argb", {value.A, value.R, value.G, value.B}}});
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_ZoomFactor(double*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE put_ZoomFactor(double) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE add_ZoomFactorChanged(ICoreWebView2ZoomFactorChangedEventHandler*,
                                                    EventRegistrationToken*) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE remove_ZoomFactorChanged(EventRegistrationToken) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE SetBoundsAndZoomFactor(RECT, double) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE add_MoveFocusRequested(ICoreWebView2MoveFocusRequestedEventHandler*,
                                                     EventRegistrationToken*) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE remove_MoveFocusRequested(EventRegistrationToken) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE add_GotFocus(ICoreWebView2FocusChangedEventHandler*, EventRegistrationToken*) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE remove_GotFocus(EventRegistrationToken) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE add_LostFocus(ICoreWebView2FocusChangedEventHandler*, EventRegistrationToken*) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE remove_LostFocus(EventRegistrationToken) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE add_AcceleratorKeyPressed(ICoreWebView2AcceleratorKeyPressedEventHandler*,
                                                        EventRegistrationToken*) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE remove_AcceleratorKeyPressed(EventRegistrationToken) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE put_ParentWindow(HWND) override { return E_NOTIMPL; }

private:
    HWND m_parent;
    ComPtr<View> m_view;
    BOOL m_visible = FALSE;
    RECT m_bounds{};
    // Opaque white until the launcher chooses: alpha first, then red, green and blue.
    COREWEBVIEW2_COLOR m_colour{255, 255, 255, 255};
    bool m_closed = false;
};

// The factory the launcher works with: it makes the controller, and with it the view, and the
// responses that handlers put into ResourceArgs.
class Environment final : public Object<ICoreWebView2Environment> {
public:
    Environment() : Object({&IID_ICoreWebView2Environment}) {}

    HRESULT STDMETHODCALLTYPE CreateCoreWebView2Controller(
        HWND parent, ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* handler) override {
        if (handler == nullptr) return E_POINTER;
        // A handle that is not a living window is refused at once, and the handler is then not
        // called.
        if (!IsWindow(parent)) return E_INVALIDARG;
        ComPtr<Controller> controller = make<Controller>(parent);
        ComPtr<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler> done(handler);
        // The task owns the controller until the handler has run. The handler must take a
        // reference if it wants to keep it, or the controller and its view are freed together with
        // the task.
        post([done, controller] { done->Invoke(S_OK, controller.Get()); });
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE CreateWebResourceResponse(IStream* content, int status, LPCWSTR reason, LPCWSTR headers,
                                                        ICoreWebView2WebResourceResponse** out) override {
        // Nothing may be created without a place to put it, as the new response starts with one
        // reference and that reference passes to the caller. No AddRef follows for this reason. A
        // null reason or header text becomes empty.
        if (out == nullptr) return E_POINTER;
        *out = new Response(content, status, narrow(reason), narrow(headers));
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_BrowserVersionString(LPWSTR* out) override { return giveString(Version, out); }
    HRESULT STDMETHODCALLTYPE add_NewBrowserVersionAvailable(ICoreWebView2NewBrowserVersionAvailableEventHandler*,
                                                             EventRegistrationToken*) override {
        return E_NOTIMPL;
    }
    HRESULT
    STDMETHODCALLTYPE remove_NewBrowserVersionAvailable(EventRegistrationToken) override { return E_NOTIMPL; }
};

View::View(HWND parent) : Object({&IID_ICoreWebView2}), m_parent(parent), m_settings(make<Settings>()) {
    // QueryInterface already adds the reference that the smart pointer takes over, so the settings
    // object is now held twice by the view.
    m_settings->QueryInterface(IID_ICoreWebView2Settings, reinterpret_cast<void**>(m_settingsInterface.GetAddressOf()));
}

// A navigation of the page: asked of the launcher, then its document, the scripts and style
// sheets that the document names, and the end of the load; then the page's first call.
void View::load(const std::string& uri) {
    const UINT64 id = ++m_navigations;
    auto starting = make<NavigationStartingArgs>(uri, id);
    // The handlers run inside this call, so their verdict is in `starting` when it returns.
    m_navigationStarting.Raise(this, starting.Get());
    transcript().Write({{"kind", "navigation-starting"}, {"uri", uri}, {"cancelled", starting->cancel != FALSE}});
    // A cancelled navigation has no document and so makes no calls. Going straight to the end
    // still asks the launcher to close its window; otherwise nothing more would happen and the run
    // would hang.
    if (starting->cancel) {
        finish();
        return;
    }
    m_source = uri;
    const Fetched document = fetch(uri, COREWEBVIEW2_WEB_RESOURCE_CONTEXT_DOCUMENT);
    // Set after the launcher has answered for the document and before its scripts are asked for. A
    // batch sent from within the document request is still answered with -1, one sent while a
    // script is requested is accepted.
    m_document = true;
    transcript().Write({{"kind", "document-scripts"}, {"scripts", m_scripts}});

    // The origin of the document, for the addresses it names from its root.
    const size_t scheme = uri.find("://");
    const size_t path = scheme == std::string::npos ? std::string::npos : uri.find('/', scheme + 3);
    const std::string origin = path == std::string::npos ? uri : uri.substr(0, path);
    const std::string folder = uri.substr(0, uri.rfind('/') + 1);
    // Group 1 is the tag's name and group 2 its attributes up to the next ">". Closing tags do not
    // match, since "/" follows their "<".
    const std::regex named(R"re(<(script|link)\b([^>]*)>)re", std::regex::icase);
    // Takes addresses in double quotes only; a tag whose address is written otherwise is passed
    // over below.
    const std::regex source(R"re(\b(src|href)\s*=\s*"([^"]+)")re", std::regex::icase);
    for (auto tag = std::sregex_iterator(document.body.begin(), document.body.end(), named);
         tag != std::sregex_iterator(); ++tag) {
        const std::string attributes = (*tag)[2];
        const bool script = _stricmp((*tag)[1].str().c_str(), "script") == 0;
        // Links that are no style sheets, such as icons, are not requested.
        if (!script && attributes.find("stylesheet") == std::string::npos) continue;
        std::smatch address;
        if (!std::regex_search(attributes, address, source)) continue;
        const std::string target = address[2];
        const std::string absolute = target.find("://") != std::string::npos ? target
                                     : target.starts_with("/")               ? origin + target
                                                                             : folder + target;
        // The result is not needed: asking the launcher and noting its answer in the transcript is
        // the whole purpose.
        fetch(absolute,
              script ? COREWEBVIEW2_WEB_RESOURCE_CONTEXT_SCRIPT : COREWEBVIEW2_WEB_RESOURCE_CONTEXT_STYLESHEET);
    }

    auto completed = make<NavigationCompletedArgs>(id);
    m_navigationCompleted.Raise(this, completed.Get());
    transcript().Write({{"kind", "navigation-completed"}, {"uri", uri}});
    // Starts the chain of calls, after the launcher has seen the load complete. The message is
    // raised within this task; its answer is handled in a later one.
    call("GetLauncherMetadata", Json::array());
}

// One request of the page, answered by the launcher when one of its filters covers it.
View::Fetched View::fetch(const std::string& uri, COREWEBVIEW2_WEB_RESOURCE_CONTEXT context) {
    Fetched fetched;
    bool filtered = false;
    // One matching filter is enough, whatever context it was added for.
    for (const auto& filter : m_filters) filtered = filtered || matches(filter, uri);
    // An address that no filter covers is never offered to the launcher. It still gets its line in
    // the transcript, with "filtered" false and status 0.
    if (filtered) {
        auto args = make<ResourceArgs>(uri, context);
        m_resources.Raise(this, args.Get());
        if (args->response) {
            // The stand-in's own response object, made by its environment.
            auto* response = static_cast<Response*>(args->response.Get());
            // Status, reason and headers are read from the members, as the launcher gave them. The
            // body is read from the stream's current position, so the launcher has to hand it over
            // at the start of the data.
            fetched.status = response->status;
            fetched.reason = response->reason;
            fetched.contentType = headerValue(response->headers, "Content-Type");
            fetched.body = readStream(response->content.Get());
        }
    }
    transcript().Write({{"kind", "resource"},
                        {"uri", uri},
                        {"context", static_cast<int>(context)},
                        {"filtered", filtered},
                        {"status", fetched.status},
                        {"reason", fetched.reason},
                        {"contentType", fetched.contentType},
                        {"body", fetched.body}});
    return fetched;
}

// The launcher's script: "(function(batch){<body>})(<the batch as a JSON string>)", whose
// body hands the batch to the bridge's receive. Answers what the page would: -1 before the
// document (and its bridge) exists, else the number of items in the batch.
std::string View::execute(const std::string& script) {
    constexpr std::string_view head = "(function(batch){";
    // The search begins behind the head and takes the first "})(", which closes the body; the same
    // characters inside the batch come later and do no harm.
    const size_t call = script.find("})(", head.size());  // the body has none; the batch may
    if (!script.starts_with(head) || call == std::string::npos || !script.ends_with(")")) {
        // A script of another shape is kept in full and answered with "null", the JSON text for a
        // script without a result.
        transcript().Write({{"kind", "script"}, {"text", script}});
        return "null";
    }
    const std::string body = script.substr(head.size(), call - head.size());
    // What lies between "})(" and the last ")" is the literal. With a body of one character,
    // `call` is 17 + 1 = 18; for the literal "[]" with its quotes the script has 26 characters, so
    // 26 - 18 - 4 = 4 are taken from position 21. Text that does not parse gives a discarded value
    // instead of an exception, and the string check below catches it.
    const Json literal = Json::parse(script.substr(call + 3, script.size() - call - 4), nullptr, false);
    // Tested before the batch is looked into, so an early or late batch leaves the waiting calls
    // untouched: their answers count only when they arrive in a batch that is accepted.
    if (!m_document || m_closed) {
        transcript().Write({{"kind", "batch"}, {"bridge", false}});
        return "-1";
    }
    if (body.find("window.launcher._receive(batch)") == std::string::npos || !literal.is_string()) {
        transcript().Write({{"kind", "script"}, {"text", script}});
        return "null";
    }
    // The second parse: the first gave the string that the script passes to the function, this one
    // the list inside that string.
    const Json items = Json::parse(literal.get<std::string>(), nullptr, false);
    transcript().Write({{"kind", "batch"}, {"bridge", true}, {"items", items}});
    if (!items.is_array()) return "null";
    for (const auto& item : items) {
        // Such items answer no call. They are passed over here but still count in the number
        // returned.
        if (!item.is_object() || !item.contains("id")) continue;
        const int id = item["id"].get<int>();
        for (auto it = m_calls.begin(); it != m_calls.end(); ++it) {
            // An id that is not waiting, for example one answered before, finds no entry and has
            // no effect.
            if (it->first != id) continue;
            // The name is copied first, because erasing the entry destroys it. The loop has to
            // stop after the erase as well, since its iterator is no longer valid.
            const std::string name = it->second;
            m_calls.erase(it);
            ComPtr<View> self(this);
            // The next step is posted and not called, so the page never sends its next message
            // while the launcher is still inside ExecuteScript.
            post([self, name, item] { self->answered(name, item); });
            break;
        }
    }
    // The length of the whole batch, whether or not its items matched a call: three items with one
    // answer among them give "3".
    return std::to_string(items.size());
}

// A call of the page, as the bridge posts it.
void View::call(const std::string& name, Json args) {
    const int id = m_nextCall++;
    // Entered before the message is raised, because the launcher may answer from within its
    // handler, and `execute` must then find the call waiting.
    m_calls.emplace_back(id, name);
    const Json message = {{"id", id}, {"name", name}, {"args", std::move(args)}};
    transcript().Write({{"kind", "call"}, {"message", message}});
    // The message carries the JSON as a string, so the launcher has to parse it once more on its
    // side.
    auto received = make<MessageArgs>(m_source, message.dump());
    m_messages.Raise(this, received.Get());
}

// The next call once one has its answer, or the end.
void View::answered(const std::string& name, const Json& item) {
    // A missing result becomes null, so the checks below can ask for its type without testing for
    // its presence. The constant reference keeps the temporary value alive to the end of the
    // function.
    const Json& result = item.contains("result") ? item["result"] : Json();
    // Any answer without an error leads on; what the metadata holds is not examined.
    if (name == "GetLauncherMetadata" && !item.contains("error")) {
        call("IndexLauncherApps", Json::array({0, 100}));
    } else if (name == "IndexLauncherApps" && result.is_array() && !result.empty() && result[0].contains("id")) {
        // Needs a list whose first entry has an id, which is passed on unchanged. An empty list
        // ends the run without an installation.
        call("InstallApp", Json::array({result[0]["id"]}));
    } else {
        // Reached by the answer to InstallApp, by an error and by a result of unexpected form
        // alike, so each answer either leads to another call or ends the run.
        finish();
    }
}

// The page's last acts: a way out of the launcher's origin, then the window's close.
void View::finish() {
    // The last acts are performed once, even if a further navigation or answer leads here again.
    if (m_finished) return;
    m_finished = true;
    auto outside = make<NavigationStartingArgs>(OutsideAddress, ++m_navigations);
    // The launcher is only asked. Whatever it decides goes into the transcript, and no document is
    // loaded from the address.
    m_navigationStarting.Raise(this, outside.Get());
    transcript().Write(
        {{"kind", "navigation-starting"}, {"uri", OutsideAddress}, {"cancelled", outside->cancel != FALSE}});
    auto window = make<NewWindowArgs>(OutsideAddress);
    m_newWindows.Raise(this, window.Get());
    transcript().Write({{"kind", "new-window"}, {"uri", OutsideAddress}, {"handled", window->handled != FALSE}});
    // Written this late so that the line holds every setting made during the run.
    transcript().Write({{"kind", "settings"}, {"values", m_settings->values}});
    // The window is measured before the close is requested, since the launcher's handler may
    // destroy it.
    recordWindow();
    // Here the line comes before the event, unlike in the steps above: the handler may close the
    // window, and the order in the transcript then shows the request ahead of its effects.
    transcript().Write({{"kind", "close-requested"}});
    // This event has no arguments, hence the null. The task that led here holds a reference to the
    // view, so the view outlasts the handlers even if they release it.
    m_closeRequested.Raise(this, nullptr);
}

// The launcher's window: its title, client size, frame and the work area of its monitor.
void View::recordWindow() {
    // Room for 255 characters and the terminator; a longer title is cut.
    wchar_t title[256] = {};
    GetWindowTextW(m_parent, title, 256);
    RECT client{};
    // The client rectangle starts at 0,0, so it is a size in effect. The frame and the work area
    // below are in screen coordinates and can be compared with each other.
    GetClientRect(m_parent, &client);
    RECT frame{};
    GetWindowRect(m_parent, &frame);
    MONITORINFO monitor{};
    // GetMonitorInfoW needs the structure's size filled in before the call.
    monitor.cbSize = sizeof monitor;
    // A window that lies on no monitor is measured against the primary one.
    GetMonitorInfoW(MonitorFromWindow(m_parent, MONITOR_DEFAULTTOPRIMARY), &monitor);
    const RECT& work = monitor.rcWork;
    transcript().Write({{"kind", "window"},
                        {"title", narrow(title)},
                        {"visible", IsWindowVisible(m_parent) != FALSE},
                        {"dpi", GetDpiForWindow(m_parent)},
                        {"client", {client.right - client.left, client.bottom - client.top}},
                        {"frame", {frame.left, frame.top, frame.right, frame.bottom}},
                        {"work", {work.left, work.top, work.right, work.bottom}}});
}

// The installed runtime's version: the fixed one, or the text of the file that stands for the
// runtime; none without that file.
std::optional<std::string> installedVersion() {
    // The variable and the file are looked at on every call and nothing is cached, so a runtime
    // that an installer puts in place between two questions is found by the second.
    const char* file = std::getenv(RuntimeVariable);
    if (file == nullptr || *file == '\0') return narrow(Version);
    FILE* in = _wfopen(wide(file).c_str(), L"rb");
    if (in == nullptr) return std::nullopt;
    char buffer[64] = {};
    // At most 63 bytes are taken. An empty file gives an empty version, which is still a version;
    // only a file that cannot be opened means there is no runtime.
    const size_t length = std::fread(buffer, 1, sizeof buffer - 1, in);
    std::fclose(in);
    std::string text(buffer, length);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
    return text;
}

}  // namespace

// The loader's documented entry points. Each question for the version is in the transcript,
// with the answer (null: no runtime).
extern "C" HRESULT STDAPICALLTYPE GetAvailableCoreWebView2BrowserVersionString(PCWSTR, LPWSTR* versionInfo) {
    const std::optional<std::string> version = installedVersion();
    transcript().Write({{"kind", "version"}, {"version", version ? Json(*version) : Json()}});
    // Without a runtime the caller's pointer is set to null as well as the error returned, so it
    // never holds a stale value. The transcript line is already written by then.
    if (!version) {
        if (versionInfo != nullptr) *versionInfo = nullptr;
        return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
    }
    return giveString(*version, versionInfo);
}

extern "C" HRESULT STDAPICALLTYPE CreateCoreWebView2EnvironmentWithOptions(
    PCWSTR browserExecutableFolder, PCWSTR userDataFolder, ICoreWebView2EnvironmentOptions*,
    ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler) {
    if (handler == nullptr) return E_POINTER;
    // The refusal comes as the return value: the handler is not called, and no "environment" line
    // is written.
    if (!installedVersion()) return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
    // A null browser folder is recorded as JSON null, which keeps it apart from an empty text. A
    // null user data folder is recorded as empty text.
    transcript().Write(
        {{"kind", "environment"},
         {"browserFolder", browserExecutableFolder == nullptr ? Json() : Json(narrow(browserExecutableFolder))},
         {"userDataFolder", narrow(userDataFolder)}});
    ComPtr<Environment> environment = make<Environment>();
    ComPtr<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler> done(handler);
    // The first task posted in the process, which creates the message window on this thread. The
    // handler runs once the launcher's message loop gets going, after this function has returned;
    // the task keeps the environment and the handler alive until then.
    post([done, environment] { done->Invoke(S_OK, environment.Get()); });
    return S_OK;
}
