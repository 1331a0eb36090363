// The window's portable part: what every system's window does the same way, driven through
// WindowBackend (window_backend.h).
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "shell/bridge.h"
#include "shell/context.h"
#include "shell/embedded_files.h"
#include "shell/uri.h"
#include "shell/window.h"
#include "shell/window_backend.h"

namespace launcher::shell {

std::string PageOrigin::Url(std::string_view path) const {
    const std::string_view slash = path.empty() || path.front() != '/' ? "/" : "";
    return fmt::format("{}://{}{}{}", scheme, host, slash, path);
}

namespace {

bool isOwnOrigin(const PageOrigin& origin, const UriParts& parts) {
    return parts.scheme == origin.scheme && parts.host == origin.host;
}

bool isWebAddress(const UriParts& parts) {
    return (parts.scheme == "http" || parts.scheme == "https") && !parts.host.empty();
}

}  // namespace

NavigationVerdict DecideNavigation(const PageOrigin& origin, const NavigationRequest& request) {
    const auto parts = SplitUri(request.uri);
    if (!parts) return NavigationVerdict::Refuse;
    if (isOwnOrigin(origin, *parts)) return request.newWindow ? NavigationVerdict::Refuse : NavigationVerdict::Follow;
    if (request.linkClick && isWebAddress(*parts)) return NavigationVerdict::OpenInBrowser;
    return NavigationVerdict::Refuse;
}

PageResponse ServePageRequest(const PageOrigin& origin, std::string_view uri) {
    const auto parts = SplitUri(uri);
    const EmbeddedFile* file = parts && isOwnOrigin(origin, *parts) ? ResolvePagePath(parts->path) : nullptr;
    if (file == nullptr) return PageResponse{404, "Not Found", "text/plain", "not found"};
    return PageResponse{200, "OK", ContentType(file->path), file->data};
}

namespace {

// Carries the bridge's output to the page. Shared with the wake-ups that call threads post
// and with the deliveries under way, so that one that comes after the window has gone finds
// it still there, closed, and does nothing.
struct Pump {
    std::weak_ptr<Bridge> bridge;
    std::shared_ptr<ShellContext> context;
    std::weak_ptr<WindowBackend> backend;
    bool open = false;      // window thread only: the view exists
    bool inFlight = false;  // a batch is being handed to the page
    bool again = false;     // output arrived while it was
};

void flush(const std::shared_ptr<Pump>& pump);

// Any thread.
void schedule(const std::shared_ptr<Pump>& pump, std::chrono::milliseconds delay) {
    if (auto backend = pump->backend.lock()) backend->Post([pump] { flush(pump); }, delay);
}

void delivered(const std::shared_ptr<Pump>& pump, const Delivery& delivery) {
    if (delivery.outcome == Delivery::Outcome::NoBridge) {
        pump->context->Log(LogLevel::Debug, "bridge: the page has no bridge yet; a batch was dropped");
    } else if (delivery.outcome == Delivery::Outcome::Failed) {
        pump->context->Log(LogLevel::Debug, fmt::format("bridge: a batch did not reach the page: {}",
                                                        delivery.error.empty() ? "unknown" : delivery.error));
    }
    pump->inFlight = false;
    if (pump->again) {
        pump->again = false;
        schedule(pump, std::chrono::milliseconds(0));
    }
}

// Window thread: hands everything queued to the page as one batch, one batch at a time so
// that batches cannot overtake each other and a busy page is not flooded.
void flush(const std::shared_ptr<Pump>& pump) {
    if (pump->inFlight) {
        pump->again = true;
        return;
    }
    auto bridge = pump->bridge.lock();
    auto backend = pump->backend.lock();
    if (!bridge || !backend || !pump->open) return;
    std::string batch = bridge->TakeBatch();
    if (batch.empty()) return;
    pump->inFlight = true;
    backend->Deliver(batch, [pump](Delivery delivery) { delivered(pump, delivery); });
}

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

// One run of a window: the portable part's side of the backend.
class WindowRun final : public WindowBackend::Events {
public:
    WindowRun(std::shared_ptr<WindowBackend> backend, const WindowOptions& options, Bindings bindings,
              std::function<void(Context&)> onStartup)
        : m_backend(std::move(backend)),
          m_origin(m_backend->Origin()),
          m_options(options),
          m_onStartup(std::move(onStartup)),
          m_pump(std::make_shared<Pump>()) {
        std::weak_ptr<Pump> weakPump = m_pump;
        // The bridge logs through the context, which holds the bridge: a weak link, filled in
        // before any call can arrive, keeps the two from holding each other alive.
        auto logTarget = std::make_shared<std::weak_ptr<ShellContext>>();
        m_bridge = std::make_shared<Bridge>(
            std::move(bindings),
            [weakPump] {
                if (auto pump = weakPump.lock()) schedule(pump, BatchInterval);
            },
            [logTarget](LogLevel level, const std::string& text) {
                if (auto context = logTarget->lock()) context->Log(level, text);
            });
        m_context = std::make_shared<ShellContext>(m_bridge, options.logLevel);
        *logTarget = m_context;
        m_pump->bridge = m_bridge;
        m_pump->context = m_context;
        m_pump->backend = m_backend;
    }

    Result<void> Run() {
        if (auto created = m_backend->Create(m_options, *this); !created) return created;
        m_backend->RunLoop();

        // The window is gone. The caller's own closing steps come first; then late replies and
        // events are dropped and requests are told to stop.
        m_pump->open = false;
        if (m_options.onClosed) m_options.onClosed();
        m_bridge->Close();
        m_context->Cancel();
        if (m_options.waitForCalls) {
            m_bridge->WaitForCalls();
            if (m_startup.joinable()) m_startup.join();
        } else if (m_startup.joinable()) {
            // The start-up thread holds its own references to the context and the callback.
            m_startup.detach();
        }
        m_backend->Close();
        retire(m_context);
        return {};
    }

    void ViewCreated() override {
        m_pump->open = true;
        m_backend->Load(m_origin.Url(m_options.startPath));
        startStartup();
    }

    void PageMessage(std::string_view text) override { m_bridge->Receive(text); }

    bool Navigate(const NavigationRequest& request) override {
        switch (DecideNavigation(m_origin, request)) {
            case NavigationVerdict::Follow:
                return true;
            case NavigationVerdict::OpenInBrowser:
                if (auto opened = system().OpenUrl(std::string(request.uri)); !opened) {
                    Log(LogLevel::Error, fmt::format("failed to open url: {}", opened.error().Message()));
                }
                return false;
            case NavigationVerdict::Refuse:
                break;
        }
        Log(LogLevel::Warning, fmt::format("refused to navigate to {}", request.uri));
        return false;
    }

    PageResponse PageRequest(std::string_view uri) override { return ServePageRequest(m_origin, uri); }

    void LoadFinished() override {
        if (m_options.onLoadFinished) m_options.onLoadFinished();
    }

    void ViewClosed() override { m_pump->open = false; }

    void Log(LogLevel level, const std::string& text) override { m_context->Log(level, text); }

private:
    platform::System& system() { return m_options.system ? *m_options.system : platform::RealSystem(); }

    void startStartup() {
        if (!m_onStartup || m_startup.joinable()) return;
        auto context = m_context;
        auto onStartup = m_onStartup;
        m_startup = std::thread([context, onStartup] {
            try {
                onStartup(*context);
            } catch (const std::exception& e) {
                context->Log(LogLevel::Error, fmt::format("start-up failed: {}", e.what()));
            } catch (...) {
                context->Log(LogLevel::Error, "start-up failed");
            }
        });
    }

    std::shared_ptr<WindowBackend> m_backend;
    PageOrigin m_origin;
    WindowOptions m_options;
    std::function<void(Context&)> m_onStartup;
    std::shared_ptr<Pump> m_pump;
    std::shared_ptr<Bridge> m_bridge;
    std::shared_ptr<ShellContext> m_context;
    std::thread m_startup;
};

}  // namespace

Result<void> RunWindow(std::shared_ptr<WindowBackend> backend, const WindowOptions& options, Bindings bindings,
                       std::function<void(Context&)> onStartup) {
    WindowRun run(std::move(backend), options, std::move(bindings), std::move(onStartup));
    return run.Run();
}

}  // namespace launcher::shell
