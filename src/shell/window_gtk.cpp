// The window on GTK 3 and WebKitGTK 4.1. Only the main thread touches GTK and WebKit; call
// threads reach it through the bridge's queue, whose wake-up attaches a timer to the main
// context (never g_main_context_invoke, which runs on the caller when no loop is running).
#include <glib/gstdio.h>
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "shell/bridge.h"
#include "shell/context.h"
#include "shell/embedded_files.h"
#include "shell/window.h"

namespace launcher::shell {

namespace {

// Results and events wait this long to be gathered into one batch: one script evaluation
// per event falls behind at a few thousand events a second, one per frame does not.
constexpr guint BatchIntervalMs = 16;

constexpr const char* DeliverScript =
    "return (window.launcher && typeof window.launcher._receive === 'function')"
    " ? window.launcher._receive(batch) : -1;";

// Carries the bridge's output to the page. Shared with the wake-ups that worker threads
// schedule, so a wake-up that fires after the window has gone finds it still there, with no
// view, and does nothing.
struct Pump {
    std::weak_ptr<Bridge> bridge;
    std::shared_ptr<ShellContext> context;
    WebKitWebView* view = nullptr;  // main thread only; cleared when the view goes
    bool inFlight = false;          // a batch is being evaluated by the page
    bool again = false;             // output arrived while it was
};

void schedule(const std::shared_ptr<Pump>& pump, guint delayMs);

// Whether this machine has a graphics device the web view can render with: a DRM render node
// this user may open. Without one, WebKit's compositing runs on Mesa's software rasteriser,
// where every frame of the page costs tens of milliseconds of both cores (hundreds with a
// blur behind a panel): a progress bar alone then takes the machine from the install it shows.
bool hasRenderNode() {
    GDir* dir = g_dir_open("/dev/dri", 0, nullptr);
    if (dir == nullptr) return false;
    bool found = false;
    while (const char* name = g_dir_read_name(dir)) {
        if (!g_str_has_prefix(name, "renderD")) continue;
        gchar* path = g_build_filename("/dev/dri", name, nullptr);
        found = g_access(path, R_OK | W_OK) == 0;
        g_free(path);
        if (found) break;
    }
    g_dir_close(dir);
    return found;
}

// With a graphics device the page is composited on it; without one it is drawn by WebKit's
// painter on the CPU, which redraws only what changed. LAUNCHER_COMPOSITING=on or off
// overrides the choice (to compare the two on one machine).
WebKitHardwareAccelerationPolicy accelerationPolicy() {
    const char* chosen = g_getenv("LAUNCHER_COMPOSITING");
    if (g_strcmp0(chosen, "on") == 0) return WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS;
    if (g_strcmp0(chosen, "off") == 0) return WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER;
    return hasRenderNode() ? WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS : WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER;
}

void onDelivered(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<std::shared_ptr<Pump>> holder(static_cast<std::shared_ptr<Pump>*>(data));
    auto& pump = *holder;
    GError* error = nullptr;
    JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
    if (value != nullptr) {
        if (jsc_value_is_number(value) && jsc_value_to_int32(value) < 0) {
            pump->context->Log(LogLevel::Debug, "bridge: the page has no bridge yet; a batch was dropped");
        }
        g_object_unref(value);
    } else {
        pump->context->Log(LogLevel::Debug,
                           fmt::format("bridge: a batch did not reach the page: {}", error ? error->message : "unknown"));
        g_clear_error(&error);
    }
    pump->inFlight = false;
    if (pump->again) {
        pump->again = false;
        schedule(pump, 0);
    }
}

// Main thread: hands everything queued to the page as one string, one batch at a time so
// that batches cannot overtake each other and a busy page is not flooded.
void flush(const std::shared_ptr<Pump>& pump) {
    if (pump->inFlight) {
        pump->again = true;
        return;
    }
    auto bridge = pump->bridge.lock();
    if (!bridge || pump->view == nullptr) return;
    std::string batch = bridge->TakeBatch();
    if (batch.empty()) return;

    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&builder, "{sv}", "batch", g_variant_new_string(batch.c_str()));
    pump->inFlight = true;
    webkit_web_view_call_async_javascript_function(pump->view, DeliverScript, -1, g_variant_builder_end(&builder),
                                                   nullptr, nullptr, nullptr, onDelivered,
                                                   new std::shared_ptr<Pump>(pump));
}

gboolean onTimer(gpointer data) {
    flush(*static_cast<std::shared_ptr<Pump>*>(data));
    return G_SOURCE_REMOVE;
}

// Any thread: attaching a source to the main context is GLib's thread-safe way onto the loop.
void schedule(const std::shared_ptr<Pump>& pump, guint delayMs) {
    GSource* source = g_timeout_source_new(delayMs);
    g_source_set_callback(source, onTimer, new std::shared_ptr<Pump>(pump),
                          [](gpointer data) { delete static_cast<std::shared_ptr<Pump>*>(data); });
    g_source_attach(source, g_main_context_default());
    g_source_unref(source);
}

// Parses a URI into scheme and host; false when it is not a URI with a host.
bool schemeAndHost(const char* uri, std::string& scheme, std::string& host) {
    GUri* parsed = g_uri_parse(uri, G_URI_FLAGS_NONE, nullptr);
    if (parsed == nullptr) return false;
    const char* s = g_uri_get_scheme(parsed);
    const char* h = g_uri_get_host(parsed);
    scheme = s ? s : "";
    host = h ? h : "";
    g_uri_unref(parsed);
    for (auto& c : scheme) c = static_cast<char>(g_ascii_tolower(c));
    for (auto& c : host) c = static_cast<char>(g_ascii_tolower(c));
    return true;
}

bool isOwnOrigin(const char* uri) {
    std::string scheme, host;
    return schemeAndHost(uri, scheme, host) && scheme == PageScheme && host == PageHost;
}

bool isWebAddress(const char* uri) {
    std::string scheme, host;
    return schemeAndHost(uri, scheme, host) && (scheme == "http" || scheme == "https") && !host.empty();
}

struct Shell {
    WindowOptions options;
    std::function<void(Context&)> onStartup;
    std::shared_ptr<Bridge> bridge;
    std::shared_ptr<ShellContext> context;
    std::shared_ptr<Pump> pump;

    WebKitWebContext* webContext = nullptr;
    WebKitUserContentManager* contentManager = nullptr;
    WebKitSettings* settings = nullptr;
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    std::thread startup;

    platform::System& system() { return options.system ? *options.system : platform::RealSystem(); }
    void log(LogLevel level, const std::string& text) { context->Log(level, text); }
};

void respond(WebKitURISchemeRequest* request, const EmbeddedFile* file) {
    static constexpr std::string_view notFound = "not found";
    // The embedded bytes live as long as the process: they are handed over without a copy.
    const std::string_view body = file != nullptr ? file->data : notFound;
    const std::string type(file != nullptr ? ContentType(file->path) : "text/plain");
    GInputStream* stream = g_memory_input_stream_new_from_data(body.data(), static_cast<gssize>(body.size()), nullptr);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(body.size()));
    webkit_uri_scheme_response_set_content_type(response, type.c_str());
    if (file != nullptr) webkit_uri_scheme_response_set_status(response, 200, "OK");
    else webkit_uri_scheme_response_set_status(response, 404, "Not Found");
    // The type also goes out as a header, where the page's own requests (fetch) can read it.
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_replace(headers, "Content-Type", type.c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
}

void onSchemeRequest(WebKitURISchemeRequest* request, gpointer) {
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    GUri* parsed = g_uri_parse(uri, G_URI_FLAGS_NONE, nullptr);
    const EmbeddedFile* file = nullptr;
    if (parsed != nullptr) {
        const char* host = g_uri_get_host(parsed);
        if (host != nullptr && g_ascii_strcasecmp(host, PageHost) == 0) file = ResolvePagePath(g_uri_get_path(parsed));
        g_uri_unref(parsed);
    }
    respond(request, file);
}

void onScriptMessage(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
    auto* shell = static_cast<Shell*>(data);
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    if (!jsc_value_is_string(value)) {
        shell->log(LogLevel::Warning, "bridge: dropped a message that is not a string");
        return;
    }
    char* text = jsc_value_to_string(value);
    shell->bridge->Receive(text);
    g_free(text);
}

void openExternally(Shell* shell, const char* uri) {
    auto opened = shell->system().OpenUrl(uri);
    if (!opened) shell->log(LogLevel::Error, fmt::format("failed to open url: {}", opened.error().Message()));
}

// The view stays on the page's own origin. A link to a web address opens in the system's
// browser; every other way out (scripts, forms, other schemes, new windows) is refused.
gboolean onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer data) {
    auto* shell = static_cast<Shell*>(data);
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
        if (!webkit_response_policy_decision_is_mime_type_supported(WEBKIT_RESPONSE_POLICY_DECISION(decision))) {
            webkit_policy_decision_ignore(decision);
        } else {
            webkit_policy_decision_use(decision);
        }
        return TRUE;
    }
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    const bool linkClick = webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED;
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && isOwnOrigin(uri)) {
        webkit_policy_decision_use(decision);
        return TRUE;
    }
    webkit_policy_decision_ignore(decision);
    if (linkClick && isWebAddress(uri)) {
        openExternally(shell, uri);
    } else {
        shell->log(LogLevel::Warning, fmt::format("refused to navigate to {}", uri ? uri : ""));
    }
    return TRUE;
}

GtkWidget* onCreate(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

void onLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    auto* shell = static_cast<Shell*>(data);
    if (event == WEBKIT_LOAD_FINISHED && shell->options.onLoadFinished) shell->options.onLoadFinished();
}

void onWebProcessTerminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
    static_cast<Shell*>(data)->log(LogLevel::Error,
                                   fmt::format("the page's web process ended (reason {})", static_cast<int>(reason)));
}

void onViewClose(WebKitWebView*, gpointer data) {
    auto* shell = static_cast<Shell*>(data);
    if (shell->window != nullptr) gtk_widget_destroy(shell->window);
}

void onWindowDestroy(GtkWidget*, gpointer data) {
    auto* shell = static_cast<Shell*>(data);
    shell->window = nullptr;
    shell->view = nullptr;
    shell->pump->view = nullptr;
    gtk_main_quit();
}

void startStartup(Shell* shell) {
    if (!shell->onStartup || shell->startup.joinable()) return;
    auto context = shell->context;
    auto onStartup = shell->onStartup;
    shell->startup = std::thread([context, onStartup] {
        try {
            onStartup(*context);
        } catch (const std::exception& e) {
            context->Log(LogLevel::Error, fmt::format("start-up failed: {}", e.what()));
        } catch (...) {
            context->Log(LogLevel::Error, "start-up failed");
        }
    });
}

// Builds the window around a new view, loads the page and starts the start-up callback.
WebKitWebView* buildWindow(Shell* shell, bool automation) {
    const WindowOptions& o = shell->options;
    GObject* object = G_OBJECT(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", shell->webContext,
                                            "user-content-manager", shell->contentManager, "settings",
                                            shell->settings, "is-controlled-by-automation", automation ? TRUE : FALSE,
                                            nullptr));
    auto* view = WEBKIT_WEB_VIEW(object);
    shell->view = view;
    shell->pump->view = view;

    const GdkRGBA background{o.background.red / 255.0, o.background.green / 255.0, o.background.blue / 255.0,
                             o.background.alpha / 255.0};
    webkit_web_view_set_background_color(view, &background);
    g_signal_connect(view, "decide-policy", G_CALLBACK(onDecidePolicy), shell);
    g_signal_connect(view, "create", G_CALLBACK(onCreate), shell);
    g_signal_connect(view, "load-changed", G_CALLBACK(onLoadChanged), shell);
    g_signal_connect(view, "web-process-terminated", G_CALLBACK(onWebProcessTerminated), shell);
    g_signal_connect(view, "close", G_CALLBACK(onViewClose), shell);

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    shell->window = window;
    gtk_window_set_title(GTK_WINDOW(window), o.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window), o.width, o.height);
    GdkGeometry hints{};
    hints.min_width = o.minWidth;
    hints.min_height = o.minHeight;
    hints.max_width = o.maxWidth;
    hints.max_height = o.maxHeight;
    gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints,
                                  static_cast<GdkWindowHints>(GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE));
    gtk_window_set_resizable(GTK_WINDOW(window), o.resizable ? TRUE : FALSE);
    gtk_window_set_decorated(GTK_WINDOW(window), o.frameless ? FALSE : TRUE);
    gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);

    // The window's own background shows until the view first paints.
    GtkCssProvider* css = gtk_css_provider_new();
    const std::string rule = fmt::format("window {{ background-color: rgba({},{},{},{:.3f}); }}", o.background.red,
                                         o.background.green, o.background.blue, o.background.alpha / 255.0);
    gtk_css_provider_load_from_data(css, rule.c_str(), -1, nullptr);
    gtk_style_context_add_provider(gtk_widget_get_style_context(window), GTK_STYLE_PROVIDER(css),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(css);

    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    g_signal_connect(window, "destroy", G_CALLBACK(onWindowDestroy), shell);
    if (o.fullscreen) gtk_window_fullscreen(GTK_WINDOW(window));
    gtk_widget_show_all(window);
    gtk_widget_grab_focus(GTK_WIDGET(view));

    std::string path = o.startPath.empty() || o.startPath.front() != '/' ? "/" + o.startPath : o.startPath;
    const std::string uri = fmt::format("{}://{}{}", PageScheme, PageHost, path);
    webkit_web_view_load_uri(view, uri.c_str());

    startStartup(shell);
    return view;
}

#ifdef LAUNCHER_AUTOMATION
// WebDriver asks for its browsing context: the one window, built now under its control.
WebKitWebView* onCreateAutomationView(WebKitAutomationSession*, gpointer data) {
    auto* shell = static_cast<Shell*>(data);
    if (shell->view != nullptr) return webkit_web_view_is_controlled_by_automation(shell->view) ? shell->view : nullptr;
    return buildWindow(shell, true);
}

void onAutomationStarted(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
    g_signal_connect(session, "create-web-view", G_CALLBACK(onCreateAutomationView), data);
}
#endif

// Contexts stay reachable for the life of the process: page calls that were not waited for,
// and threads that the start-up callback left running (listeners), may still log or emit
// through theirs after the window is gone, and then find a closed bridge instead of freed
// memory. The context holds the bridge, so the bridge's destructor, which would wait for the
// calls, never runs either.
void retire(std::shared_ptr<ShellContext> context) {
    static std::mutex mutex;
    static auto* retired = new std::vector<std::shared_ptr<ShellContext>>();
    std::lock_guard lock(mutex);
    retired->push_back(std::move(context));
}

}  // namespace

Result<void> Run(const WindowOptions& options, Bindings bindings, std::function<void(Context&)> onStartup) {
    const bool automationBuild =
#ifdef LAUNCHER_AUTOMATION
        true;
#else
        false;
    // A shipped launcher offers no way in for remote developer tools.
    ::unsetenv("WEBKIT_INSPECTOR_SERVER");
    ::unsetenv("WEBKIT_INSPECTOR_HTTP_SERVER");
#endif
    const bool driven = automationBuild && std::getenv("WEBKIT_INSPECTOR_SERVER") != nullptr;

    if (!gtk_init_check(nullptr, nullptr)) {
        const char* display = gdk_get_display_arg_name();
        if (display == nullptr) display = g_getenv("DISPLAY");
        return Fail(display && *display ? fmt::format("failed to create window: cannot open display {}", display)
                                        : std::string("failed to create window: cannot open display"));
    }

    auto shell = std::make_unique<Shell>();
    shell->options = options;
    shell->onStartup = std::move(onStartup);
    shell->pump = std::make_shared<Pump>();
    std::weak_ptr<Pump> weakPump = shell->pump;
    // The bridge logs through the context, which holds the bridge: a weak link, filled in
    // before any call can arrive, keeps the two from holding each other alive.
    auto logTarget = std::make_shared<std::weak_ptr<ShellContext>>();
    shell->bridge = std::make_shared<Bridge>(
        std::move(bindings),
        [weakPump] {
            if (auto pump = weakPump.lock()) schedule(pump, BatchIntervalMs);
        },
        [logTarget](LogLevel level, const std::string& text) {
            if (auto context = logTarget->lock()) context->Log(level, text);
        });
    shell->context = std::make_shared<ShellContext>(shell->bridge, options.logLevel);
    *logTarget = shell->context;
    shell->pump->bridge = shell->bridge;
    shell->pump->context = shell->context;

    // Web data lives in memory only: nothing under the user's cache or data folders.
    shell->webContext = webkit_web_context_new_ephemeral();
    webkit_web_context_register_uri_scheme(shell->webContext, PageScheme, onSchemeRequest, shell.get(), nullptr);
#ifdef LAUNCHER_AUTOMATION
    webkit_web_context_set_automation_allowed(shell->webContext, TRUE);
    g_signal_connect(shell->webContext, "automation-started", G_CALLBACK(onAutomationStarted), shell.get());
    // The driver's address is for this process alone (the web context has taken it by now):
    // programs that the launcher starts, such as the updater and through it the next launcher,
    // must not wait for a driver of their own.
    g_unsetenv("WEBKIT_INSPECTOR_SERVER");
#endif

    shell->contentManager = webkit_user_content_manager_new();
    g_signal_connect(shell->contentManager, "script-message-received::launcher", G_CALLBACK(onScriptMessage),
                     shell.get());
    webkit_user_content_manager_register_script_message_handler(shell->contentManager, "launcher");

    shell->settings = webkit_settings_new();
    webkit_settings_set_enable_developer_extras(shell->settings, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(shell->settings, FALSE);
    const WebKitHardwareAccelerationPolicy policy = accelerationPolicy();
    webkit_settings_set_hardware_acceleration_policy(shell->settings, policy);
    if (policy == WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER) {
        // Drawn on the CPU, WebKit leaves out blurs of what lies behind an element; the page
        // paints those itself when its root carries this class.
        WebKitUserScript* script = webkit_user_script_new(
            "document.documentElement.classList.add('cpu-drawn');", WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
            WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(shell->contentManager, script);
        webkit_user_script_unref(script);
    }
    shell->context->Log(LogLevel::Info, policy == WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER
                                            ? "window: the page is drawn on the CPU (no graphics device)"
                                            : "window: the page is composited on the graphics device");

    // Under WebDriver the window is built when the session asks for its browsing context.
    if (!driven) buildWindow(shell.get(), false);

    gtk_main();

    // The window is gone. The caller's own closing steps come first; then late replies and
    // events are dropped and requests are told to stop.
    shell->pump->view = nullptr;
    if (options.onClosed) options.onClosed();
    shell->bridge->Close();
    shell->context->Cancel();
    if (options.waitForCalls) {
        shell->bridge->WaitForCalls();
        if (shell->startup.joinable()) shell->startup.join();
    } else if (shell->startup.joinable()) {
        // The start-up thread holds its own references to the context and the callback.
        shell->startup.detach();
    }
    if (shell->window != nullptr) gtk_widget_destroy(shell->window);

    g_object_unref(shell->settings);
    g_object_unref(shell->contentManager);
    g_object_unref(shell->webContext);
    retire(shell->context);
    return {};
}

}  // namespace launcher::shell
