// The window on GTK 3 and WebKitGTK 4.1: the toolkit's half of the window, behind
// WindowBackend. Only the main thread touches GTK and WebKit; call threads reach it through
// Post, which attaches a timer to the main context (never g_main_context_invoke, which runs on
// the caller when no loop is running).
#include <glib/gstdio.h>
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "shell/window.h"
#include "shell/window_backend.h"

namespace launcher::shell {

namespace {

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

using Task = std::function<void()>;
using Done = std::function<void(Delivery)>;

gboolean onTask(gpointer data) {
    (*static_cast<Task*>(data))();
    return G_SOURCE_REMOVE;
}

void onDelivered(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<Done> done(static_cast<Done*>(data));
    GError* error = nullptr;
    JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
    Delivery delivery;
    if (value != nullptr) {
        if (jsc_value_is_number(value) && jsc_value_to_int32(value) < 0) delivery.outcome = Delivery::Outcome::NoBridge;
        g_object_unref(value);
    } else {
        delivery.outcome = Delivery::Outcome::Failed;
        delivery.error = error ? error->message : "";
        g_clear_error(&error);
    }
    (*done)(std::move(delivery));
}

class GtkBackend final : public WindowBackend {
public:
    PageOrigin Origin() const override { return {"launcher", "app"}; }
    Result<void> Create(const WindowOptions& options, Events& events) override;
    void Load(const std::string& url) override {
        if (view != nullptr) webkit_web_view_load_uri(view, url.c_str());
    }
    void Deliver(const std::string& batch, Done done) override;
    void Post(Task task, std::chrono::milliseconds delay) override;
    void RunLoop() override { gtk_main(); }
    void Close() override;

    WebKitWebView* buildWindow(bool automation);

    WindowOptions options;
    Events* events = nullptr;
    WebKitWebContext* webContext = nullptr;
    WebKitUserContentManager* contentManager = nullptr;
    WebKitSettings* settings = nullptr;
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
};

void GtkBackend::Deliver(const std::string& batch, Done done) {
    if (view == nullptr) {
        done(Delivery{Delivery::Outcome::Failed, "the window has no view"});
        return;
    }
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&builder, "{sv}", "batch", g_variant_new_string(batch.c_str()));
    webkit_web_view_call_async_javascript_function(view, DeliverFunctionBody, -1, g_variant_builder_end(&builder),
                                                   nullptr, nullptr, nullptr, onDelivered, new Done(std::move(done)));
}

// Any thread: attaching a source to the main context is GLib's thread-safe way onto the loop.
void GtkBackend::Post(Task task, std::chrono::milliseconds delay) {
    GSource* source = g_timeout_source_new(static_cast<guint>(delay.count()));
    g_source_set_callback(source, onTask, new Task(std::move(task)),
                          [](gpointer data) { delete static_cast<Task*>(data); });
    g_source_attach(source, g_main_context_default());
    g_source_unref(source);
}

void onSchemeRequest(WebKitURISchemeRequest* request, gpointer data) {
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    const PageResponse page = static_cast<GtkBackend*>(data)->events->PageRequest(uri ? uri : "");
    const std::string type(page.contentType);
    // The embedded bytes live as long as the process: they are handed over without a copy.
    GInputStream* stream =
        g_memory_input_stream_new_from_data(page.body.data(), static_cast<gssize>(page.body.size()), nullptr);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(page.body.size()));
    webkit_uri_scheme_response_set_content_type(response, type.c_str());
    webkit_uri_scheme_response_set_status(response, static_cast<guint>(page.status), std::string(page.reason).c_str());
    // The type also goes out as a header, where the page's own requests (fetch) can read it.
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_replace(headers, "Content-Type", type.c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
}

void onScriptMessage(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
    auto* backend = static_cast<GtkBackend*>(data);
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    if (!jsc_value_is_string(value)) {
        backend->events->Log(LogLevel::Warning, "bridge: dropped a message that is not a string");
        return;
    }
    char* text = jsc_value_to_string(value);
    backend->events->PageMessage(text);
    g_free(text);
}

// Navigations are the portable part's to decide; responses whose type the view cannot show
// are refused here.
gboolean onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer data) {
    auto* backend = static_cast<GtkBackend*>(data);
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
    NavigationRequest request;
    request.uri = uri ? uri : "";
    request.linkClick = webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED;
    request.newWindow = type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION;
    if (backend->events->Navigate(request)) {
        webkit_policy_decision_use(decision);
    } else {
        webkit_policy_decision_ignore(decision);
    }
    return TRUE;
}

GtkWidget* onCreate(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

void onLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    if (event == WEBKIT_LOAD_FINISHED) static_cast<GtkBackend*>(data)->events->LoadFinished();
}

void onWebProcessTerminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
    static_cast<GtkBackend*>(data)->events->Log(
        LogLevel::Error, fmt::format("the page's web process ended (reason {})", static_cast<int>(reason)));
}

void onViewClose(WebKitWebView*, gpointer data) {
    auto* backend = static_cast<GtkBackend*>(data);
    if (backend->window != nullptr) gtk_widget_destroy(backend->window);
}

void onWindowDestroy(GtkWidget*, gpointer data) {
    auto* backend = static_cast<GtkBackend*>(data);
    backend->window = nullptr;
    backend->view = nullptr;
    backend->events->ViewClosed();
    gtk_main_quit();
}

// Builds the window around a new view; the portable part then loads the page into it.
WebKitWebView* GtkBackend::buildWindow(bool automation) {
    const WindowOptions& o = options;
    GObject* object = G_OBJECT(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", webContext, "user-content-manager",
                                            contentManager, "settings", settings, "is-controlled-by-automation",
                                            automation ? TRUE : FALSE, nullptr));
    view = WEBKIT_WEB_VIEW(object);

    const GdkRGBA background{o.background.red / 255.0, o.background.green / 255.0, o.background.blue / 255.0,
                             o.background.alpha / 255.0};
    webkit_web_view_set_background_color(view, &background);
    g_signal_connect(view, "decide-policy", G_CALLBACK(onDecidePolicy), this);
    g_signal_connect(view, "create", G_CALLBACK(onCreate), this);
    g_signal_connect(view, "load-changed", G_CALLBACK(onLoadChanged), this);
    g_signal_connect(view, "web-process-terminated", G_CALLBACK(onWebProcessTerminated), this);
    g_signal_connect(view, "close", G_CALLBACK(onViewClose), this);

    window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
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
    g_signal_connect(window, "destroy", G_CALLBACK(onWindowDestroy), this);
    if (o.fullscreen) gtk_window_fullscreen(GTK_WINDOW(window));
    gtk_widget_show_all(window);
    gtk_widget_grab_focus(GTK_WIDGET(view));

    events->ViewCreated();
    return view;
}

#ifdef LAUNCHER_AUTOMATION
// WebDriver asks for its browsing context: the one window, built now under its control.
WebKitWebView* onCreateAutomationView(WebKitAutomationSession*, gpointer data) {
    auto* backend = static_cast<GtkBackend*>(data);
    if (backend->view != nullptr) {
        return webkit_web_view_is_controlled_by_automation(backend->view) ? backend->view : nullptr;
    }
    return backend->buildWindow(true);
}

void onAutomationStarted(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
    g_signal_connect(session, "create-web-view", G_CALLBACK(onCreateAutomationView), data);
}
#endif

Result<void> GtkBackend::Create(const WindowOptions& windowOptions, Events& windowEvents) {
    options = windowOptions;
    events = &windowEvents;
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

    // Web data lives in memory only: nothing under the user's cache or data folders.
    webContext = webkit_web_context_new_ephemeral();
    webkit_web_context_register_uri_scheme(webContext, Origin().scheme.c_str(), onSchemeRequest, this, nullptr);
#ifdef LAUNCHER_AUTOMATION
    webkit_web_context_set_automation_allowed(webContext, TRUE);
    g_signal_connect(webContext, "automation-started", G_CALLBACK(onAutomationStarted), this);
    // The driver's address is for this process alone (the web context has taken it by now):
    // programs that the launcher starts, such as the updater and through it the next launcher,
    // must not wait for a driver of their own.
    g_unsetenv("WEBKIT_INSPECTOR_SERVER");
#endif

    contentManager = webkit_user_content_manager_new();
    g_signal_connect(contentManager, "script-message-received::launcher", G_CALLBACK(onScriptMessage), this);
    webkit_user_content_manager_register_script_message_handler(contentManager, "launcher");

    settings = webkit_settings_new();
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    const WebKitHardwareAccelerationPolicy policy = accelerationPolicy();
    webkit_settings_set_hardware_acceleration_policy(settings, policy);
    if (policy == WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER) {
        // Drawn on the CPU, WebKit leaves out blurs of what lies behind an element; the page
        // paints those itself when its root carries this class.
        WebKitUserScript* script = webkit_user_script_new(
            "document.documentElement.classList.add('cpu-drawn');", WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
            WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(contentManager, script);
        webkit_user_script_unref(script);
    }
    events->Log(LogLevel::Info, policy == WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER
                                    ? "window: the page is drawn on the CPU (no graphics device)"
                                    : "window: the page is composited on the graphics device");

    // Under WebDriver the window is built when the session asks for its browsing context.
    if (!driven) buildWindow(false);
    return {};
}

void GtkBackend::Close() {
    if (window != nullptr) gtk_widget_destroy(window);
    g_object_unref(settings);
    g_object_unref(contentManager);
    g_object_unref(webContext);
    settings = nullptr;
    contentManager = nullptr;
    webContext = nullptr;
}

}  // namespace

Result<void> Run(const WindowOptions& options, Bindings bindings, std::function<void(Context&)> onStartup) {
    return RunWindow(std::make_shared<GtkBackend>(), options, std::move(bindings), std::move(onStartup));
}

}  // namespace launcher::shell
