// What one system's window (a toolkit window around a web view) gives the window's portable
// part, and what that part answers. The portable part (window.cpp) owns everything that is the
// same on every system: the pump that carries the bridge's output to the page, the navigation
// policy, serving the embedded files, the start-up thread and the close sequence. A backend
// (window_gtk.cpp) owns only its toolkit: the window, the view, the loop, and the glue that
// turns the view's signals into the calls of WindowBackend::Events.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "shell/bindings.h"
#include "shell/window.h"

namespace launcher::shell {

// The scheme and host that the page is served from, lower case. A backend chooses them: a
// scheme of the launcher's own where the view lets it serve one ("launcher://app"), else an
// https host that never reaches the network ("https://launcher.invalid").
struct PageOrigin {
    std::string scheme;
    std::string host;

    // The address of a path of the origin; a path without a leading "/" gets one.
    std::string Url(std::string_view path) const;
};

// A navigation that the view asks about: where to, whether the user clicked a link, and
// whether it would open a new window (a link with a target, window.open).
struct NavigationRequest {
    std::string_view uri;
    bool linkClick = false;
    bool newWindow = false;
};

enum class NavigationVerdict {
    Follow,         // the view goes there
    OpenInBrowser,  // refused; the address opens in the system's browser
    Refuse,         // refused, and logged
};

// The view stays on the page's own origin, in its one window. A clicked link to a web address
// (http or https with a host) opens in the system's browser; every other way out (scripts,
// forms, other schemes, new windows, also of the own origin) is refused.
NavigationVerdict DecideNavigation(const PageOrigin& origin, const NavigationRequest& request);

// The answer to a request of the view for an address of the page's origin.
struct PageResponse {
    int status = 404;
    std::string_view reason;       // "OK", "Not Found"
    std::string_view contentType;  // also sent as the Content-Type header
    std::string_view body;         // lives for the life of the process: hand it over uncopied
};

// An embedded file of the page (ResolvePagePath: a route of the page's history answers with
// index.html), or 404 with the text "not found" for any other path or any other origin.
PageResponse ServePageRequest(const PageOrigin& origin, std::string_view uri);

// How a batch handed to the page fared.
struct Delivery {
    enum class Outcome { Received, NoBridge, Failed };
    Outcome outcome = Outcome::Received;
    std::string error;  // for Failed
};

// The body of a script function of one parameter, batch (the text of one batch), that hands
// the batch to the page's bridge; it returns -1 when the page has no bridge (yet), which a
// backend reports as Delivery::Outcome::NoBridge.
inline constexpr const char* DeliverFunctionBody =
    "return (window.launcher && typeof window.launcher._receive === 'function')"
    " ? window.launcher._receive(batch) : -1;";

// Results and events wait this long to be gathered into one batch: one script evaluation per
// event falls behind at a few thousand events a second, one per frame does not.
inline constexpr std::chrono::milliseconds BatchInterval{16};

class WindowBackend {
public:
    // The portable part's answers. A backend calls them on the window's thread, while its loop
    // runs or from within Create and Close, and never after Close has returned.
    class Events {
    public:
        // The view exists (from Create, or later when an automation session asks for it): the
        // start page is loaded into it and the start-up callback starts.
        virtual void ViewCreated() = 0;
        // One message that the page posted to the bridge.
        virtual void PageMessage(std::string_view text) = 0;
        // Whether the view follows a navigation; the backend cancels it when not. Opening in
        // the browser and logging happen here.
        virtual bool Navigate(const NavigationRequest& request) = 0;
        // The answer to a request of the view for an address of the page's origin.
        virtual PageResponse PageRequest(std::string_view uri) = 0;
        // The page finished loading.
        virtual void LoadFinished() = 0;
        // The view is gone (the window was closed); the loop ends next.
        virtual void ViewClosed() = 0;
        // A line for the window's log (its level filter applies).
        virtual void Log(LogLevel level, const std::string& text) = 0;

    protected:
        ~Events() = default;
    };

    virtual ~WindowBackend() = default;

    virtual PageOrigin Origin() const = 0;
    // Opens the toolkit and prepares the view: its origin served through Events::PageRequest,
    // page messages to Events::PageMessage, navigations asked of Events::Navigate. Builds the
    // window now and calls Events::ViewCreated, or does so later when the view is asked for
    // (under automation). Fails only when no window can be created.
    virtual Result<void> Create(const WindowOptions& options, Events& events) = 0;
    // Loads an address into the view.
    virtual void Load(const std::string& url) = 0;
    // Hands one batch to the page: calls the function of DeliverFunctionBody with it and, once
    // that has run (or failed), calls done on the window's thread. done may also be called
    // with Failed when the view goes first.
    virtual void Deliver(const std::string& batch, std::function<void(Delivery)> done) = 0;
    // Any thread: runs task on the window's thread after the delay, while the loop runs.
    virtual void Post(std::function<void()> task, std::chrono::milliseconds delay) = 0;
    // Runs the window's loop on the calling thread until the window has closed.
    virtual void RunLoop() = 0;
    // After the loop: closes the window if it is still open and lets go of the toolkit's
    // objects. Post may still be called afterwards; such tasks need not run.
    virtual void Close() = 0;
};

// Runs a window on the given backend; Run (window.h) is this with the system's backend. The
// backend is shared so that a late wake-up from a call thread finds it still there.
Result<void> RunWindow(std::shared_ptr<WindowBackend> backend, const WindowOptions& options, Bindings bindings,
                       std::function<void(Context&)> onStartup);

}  // namespace launcher::shell
