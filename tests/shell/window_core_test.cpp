// The window's portable part (window.cpp) on both systems: its navigation policy, the serving
// of the embedded files, and a whole run driven through a window backend of the suite's own,
// which plays the toolkit: it records what the portable part asks of it and runs the tasks
// posted to the window's thread when the test says so.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "log/logger.h"
#include "shell/embedded_files.h"
#include "shell/window_backend.h"
#include "support/test_system.h"

// The embedded tree of this suite: a small page, and the updater and the Windows launcher's
// web-view loader beside it.
namespace launcher::shell::generated {
std::span<const EmbeddedFile> Files() {
    static const EmbeddedFile files[] = {
        {"assets/app.js", "console.log('app')"},
        {"assets/style.css", "body{}"},
        {"bridge/launcher-bridge.js", "window.launcher={}"},
        {"index.html", "<!doctype html><title>Launcher</title>"},
        {"updater/bin/updater.exe", "MZ"},
        {"webview2/WebView2Loader.dll", "MZ"},
    };
    return files;
}
}  // namespace launcher::shell::generated

namespace launcher::shell {
namespace {

using nlohmann::json;

const PageOrigin OwnScheme{"launcher", "app"};
const PageOrigin HttpsHost{"https", "launcher.invalid"};

TEST(PageOriginTest, MakesTheAddressesOfItsPaths) {
    EXPECT_EQ(OwnScheme.Url("/library"), "launcher://app/library");
    EXPECT_EQ(OwnScheme.Url("library"), "launcher://app/library");
    EXPECT_EQ(OwnScheme.Url(""), "launcher://app/");
    EXPECT_EQ(HttpsHost.Url("/apps/x/overview"), "https://launcher.invalid/apps/x/overview");
}

TEST(NavigationPolicyTest, KeepsTheViewOnItsOwnOriginAndSendsWebLinksToTheBrowser) {
    using V = NavigationVerdict;
    struct Case {
        const PageOrigin* origin;
        const char* uri;
        bool linkClick;
        bool newWindow;
        V want;
    };
    const Case cases[] = {
        // The page's own origin, in any letter case, by link or by script.
        {&OwnScheme, "launcher://app/library", false, false, V::Follow},
        {&OwnScheme, "LAUNCHER://APP/apps/x/overview", true, false, V::Follow},
        {&OwnScheme, "launcher://app:99/x", false, false, V::Follow},
        // ...but never in a new window.
        {&OwnScheme, "launcher://app/library", true, true, V::Refuse},
        {&OwnScheme, "launcher://other/library", true, false, V::Refuse},
        // Clicked web links open in the browser, in a new window or not.
        {&OwnScheme, "https://example.com/docs?x=1", true, false, V::OpenInBrowser},
        {&OwnScheme, "https://example.com/blank", true, true, V::OpenInBrowser},
        {&OwnScheme, "http://example.com/", true, false, V::OpenInBrowser},
        {&OwnScheme, "HTTPS://Example.com/", true, false, V::OpenInBrowser},
        {&OwnScheme, "https://user@[::1]:8443/", true, false, V::OpenInBrowser},
        // Scripts, pop-ups and forms that go to the web open nothing.
        {&OwnScheme, "https://example.com/by-script", false, false, V::Refuse},
        {&OwnScheme, "https://example.com/popup", false, true, V::Refuse},
        // Other schemes, web addresses without a host, and what is no address at all.
        {&OwnScheme, "file:///etc/hostname", true, false, V::Refuse},
        {&OwnScheme, "https:///no-host", true, false, V::Refuse},
        {&OwnScheme, "mailto:someone@example.com", true, false, V::Refuse},
        {&OwnScheme, "javascript:alert(1)", true, false, V::Refuse},
        {&OwnScheme, "ftp://example.com/file", true, false, V::Refuse},
        {&OwnScheme, "/library", true, false, V::Refuse},
        {&OwnScheme, "", true, false, V::Refuse},
        {&OwnScheme, "https://example.com/a b", true, false, V::Refuse},
        // An origin on an https host: a link to it stays in the view and does not open the
        // browser; hosts that only look like it are the web.
        {&HttpsHost, "https://launcher.invalid/library", true, false, V::Follow},
        {&HttpsHost, "https://Launcher.Invalid/library", false, false, V::Follow},
        {&HttpsHost, "https://launcher.invalid/library", true, true, V::Refuse},
        {&HttpsHost, "http://launcher.invalid/library", true, false, V::OpenInBrowser},
        {&HttpsHost, "https://launcher.invalid.example.com/", true, false, V::OpenInBrowser},
        {&HttpsHost, "https://launcher.invalid@example.com/", true, false, V::OpenInBrowser},
        {&HttpsHost, "launcher://app/library", true, false, V::Refuse},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.origin->Url("") << " " << c.uri << " link " << c.linkClick
                                          << " new window " << c.newWindow);
        EXPECT_EQ(DecideNavigation(*c.origin, NavigationRequest{c.uri, c.linkClick, c.newWindow}), c.want);
    }
}

TEST(PageFilesTest, ServesTheEmbeddedTreeOnItsOriginOnly) {
    const std::string_view index = "<!doctype html><title>Launcher</title>";
    struct Case {
        const PageOrigin* origin;
        const char* uri;
        int status;
        std::string_view type;
        std::string_view body;
    };
    const Case cases[] = {
        {&OwnScheme, "launcher://app/", 200, "text/html", index},
        {&OwnScheme, "launcher://app", 200, "text/html", index},
        {&OwnScheme, "launcher://app/index.html", 200, "text/html", index},
        // Routes of the page's history answer with the page.
        {&OwnScheme, "launcher://app/library", 200, "text/html", index},
        {&OwnScheme, "launcher://app/apps/3f2c8a4e/overview?tab=2#top", 200, "text/html", index},
        {&OwnScheme, "launcher://APP/assets/app.js?v=1", 200, "text/javascript", "console.log('app')"},
        {&OwnScheme, "launcher://app/assets/style%2Ecss", 200, "text/css", "body{}"},
        {&OwnScheme, "launcher://app/bridge/launcher-bridge.js", 200, "text/javascript", "window.launcher={}"},
        // Missing files, the updater, the web-view loader, broken addresses and other origins are
        // not found.
        {&OwnScheme, "launcher://app/assets/missing.js", 404, "text/plain", "not found"},
        {&OwnScheme, "launcher://app/updater/bin/updater.exe", 404, "text/plain", "not found"},
        {&HttpsHost, "https://launcher.invalid/webview2/WebView2Loader.dll", 404, "text/plain", "not found"},
        {&OwnScheme, "launcher://app/assets/app%zz.js", 404, "text/plain", "not found"},
        {&OwnScheme, "launcher://other/index.html", 404, "text/plain", "not found"},
        {&OwnScheme, "https://launcher.invalid/assets/app.js", 404, "text/plain", "not found"},
        {&HttpsHost, "https://launcher.invalid/assets/app.js", 200, "text/javascript", "console.log('app')"},
        {&HttpsHost, "https://launcher.invalid/library", 200, "text/html", index},
        {&HttpsHost, "http://launcher.invalid/assets/app.js", 404, "text/plain", "not found"},
        {&HttpsHost, "launcher://app/assets/app.js", 404, "text/plain", "not found"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.uri);
        const PageResponse got = ServePageRequest(*c.origin, c.uri);
        EXPECT_EQ(got.status, c.status);
        EXPECT_EQ(got.reason, c.status == 200 ? "OK" : "Not Found");
        EXPECT_EQ(got.contentType, c.type);
        EXPECT_EQ(got.body, c.body);
    }
    // The embedded bytes are handed over where they lie, without a copy.
    EXPECT_EQ(ServePageRequest(OwnScheme, "launcher://app/assets/app.js").body.data(),
              FindEmbeddedFile("assets/app.js")->data.data());
}

// The process's log, kept in memory for the test.
struct LogLines {
    std::mutex mutex;
    std::vector<std::string> lines;
};

class RecordingLogger final : public log::Logger {
public:
    explicit RecordingLogger(std::shared_ptr<LogLines> log) : m_log(std::move(log)) {}
    void Print(std::string_view text) override { add("print", text); }
    void Trace(std::string_view text) override { add("trace", text); }
    void Debug(std::string_view text) override { add("debug", text); }
    void Info(std::string_view text) override { add("info", text); }
    void Warning(std::string_view text) override { add("warning", text); }
    void Error(std::string_view text) override { add("error", text); }
    [[noreturn]] void Fatal(std::string_view text) override {
        add("fatal", text);
        std::abort();
    }

private:
    void add(std::string_view level, std::string_view text) {
        std::lock_guard lock(m_log->mutex);
        m_log->lines.push_back(std::string(level) + ": " + std::string(text));
    }
    std::shared_ptr<LogLines> m_log;
};

// A window backend of the suite's own. Create builds the view at once; RunLoop plays the
// session that the test gives it (the user and the page) and then returns, as a loop returns
// once the window has closed.
class RecordingBackend final : public WindowBackend {
public:
    using Session = std::function<void(RecordingBackend&, Events&)>;
    struct Handed {
        std::string batch;
        std::function<void(Delivery)> done;
    };

    RecordingBackend(PageOrigin origin, Session session) : m_origin(std::move(origin)), m_session(std::move(session)) {}

    PageOrigin Origin() const override { return m_origin; }
    Result<void> Create(const WindowOptions&, Events& events) override {
        steps.push_back("create");
        if (failCreate) return Fail(*failCreate);
        m_events = &events;
        events.ViewCreated();
        return {};
    }
    void Load(const std::string& url) override { loads.push_back(url); }
    void Deliver(const std::string& batch, std::function<void(Delivery)> done) override {
        handed.push_back({batch, std::move(done)});
    }
    void Post(std::function<void()> task, std::chrono::milliseconds delay) override {
        std::lock_guard lock(m_mutex);
        m_posted.push_back({std::move(task), delay});
        m_changed.notify_all();
    }
    void RunLoop() override {
        steps.push_back("loop");
        if (m_session) m_session(*this, *m_events);
        steps.push_back("loop ended");
    }
    void Close() override {
        steps.push_back("close");
        std::lock_guard lock(m_mutex);
        m_posted.clear();
    }

    // How many tasks wait; with wait, first waits (boundedly) for at least one.
    std::size_t Waiting(bool wait = false) {
        std::unique_lock lock(m_mutex);
        if (wait) m_changed.wait_for(lock, std::chrono::seconds(60), [this] { return !m_posted.empty(); });
        return m_posted.size();
    }
    // Runs the oldest waiting task on this thread, the window's, and gives its delay.
    std::optional<std::chrono::milliseconds> RunNext() {
        std::pair<std::function<void()>, std::chrono::milliseconds> next;
        {
            std::lock_guard lock(m_mutex);
            if (m_posted.empty()) return std::nullopt;
            next = std::move(m_posted.front());
            m_posted.pop_front();
        }
        next.first();
        return next.second;
    }

    std::optional<std::string> failCreate;
    std::vector<std::string> steps;
    std::vector<std::string> loads;
    std::vector<Handed> handed;

private:
    PageOrigin m_origin;
    Session m_session;
    Events* m_events = nullptr;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::deque<std::pair<std::function<void()>, std::chrono::milliseconds>> m_posted;
};

// The context that the start-up callback receives, for the session to emit through.
class ContextBox {
public:
    void Set(Context& context) {
        std::lock_guard lock(m_mutex);
        m_context = &context;
        m_changed.notify_all();
    }
    Context* Get() {
        std::unique_lock lock(m_mutex);
        m_changed.wait_for(lock, std::chrono::seconds(60), [this] { return m_context != nullptr; });
        return m_context;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    Context* m_context = nullptr;
};

class WindowRunTest : public ::testing::Test {
protected:
    void SetUp() override {
        log::SetProcessLogger(std::make_unique<RecordingLogger>(m_log));
        options.logLevel = LogLevel::Debug;
        options.system = &system;
        // The start-up callback refers to the test: the run joins its thread before it returns.
        options.waitForCalls = true;
    }
    void TearDown() override { log::SetProcessLogger(std::make_unique<log::ConsoleLogger>()); }

    bool logged(const std::string& line) {
        std::lock_guard lock(m_log->mutex);
        return std::find(m_log->lines.begin(), m_log->lines.end(), line) != m_log->lines.end();
    }

    Result<void> run(RecordingBackend::Session session, const PageOrigin& origin = OwnScheme,
                     std::optional<std::string> failCreate = std::nullopt) {
        backend = std::make_shared<RecordingBackend>(origin, std::move(session));
        backend->failCreate = std::move(failCreate);
        Bindings bindings;
        bindings.Bind("Add", {ArgKind::Integer, ArgKind::Integer},
                      [](const Args& a) -> Result<json> { return a.Integer(0) + a.Integer(1); });
        return RunWindow(backend, options, std::move(bindings), [this](Context& context) {
            startups++;
            box.Set(context);
        });
    }

    testing::TestSystem system{"/nonexistent/launcher"};
    WindowOptions options;
    std::shared_ptr<RecordingBackend> backend;
    ContextBox box;
    std::atomic<int> startups{0};

private:
    std::shared_ptr<LogLines> m_log = std::make_shared<LogLines>();
};

json parsed(const std::string& batch) { return json::parse(batch); }

TEST_F(WindowRunTest, LoadsTheStartPageOnTheBackendsOriginAndStartsTheStartUp) {
    options.startPath = "library";
    int loadsFinished = 0;
    options.onLoadFinished = [&] { loadsFinished++; };
    const auto ran = run(
        [&](RecordingBackend&, WindowBackend::Events& events) {
            EXPECT_NE(box.Get(), nullptr);
            events.LoadFinished();
            events.ViewClosed();
        },
        HttpsHost);
    ASSERT_TRUE(ran) << ran.error().Message();
    EXPECT_EQ(backend->loads, std::vector<std::string>{"https://launcher.invalid/library"});
    EXPECT_EQ(startups.load(), 1);
    EXPECT_EQ(loadsFinished, 1);
    EXPECT_EQ(backend->steps, (std::vector<std::string>{"create", "loop", "loop ended", "close"}));
}

TEST_F(WindowRunTest, ACreateThatFailsEndsTheRunWithItsErrorAndStartsNothing) {
    bool closed = false;
    options.onClosed = [&] { closed = true; };
    const auto ran = run({}, OwnScheme, "failed to create window: cannot open display :99");
    ASSERT_FALSE(ran);
    EXPECT_EQ(ran.error().Message(), "failed to create window: cannot open display :99");
    EXPECT_EQ(backend->steps, std::vector<std::string>{"create"});
    EXPECT_EQ(startups.load(), 0);
    EXPECT_FALSE(closed);
}

// Output waits one batch interval to be gathered; one batch is with the page at a time, and
// what arrives meanwhile follows in one batch as soon as the page has taken the first.
TEST_F(WindowRunTest, HandsOutputToThePageInOrderedBatchesOneAtATime) {
    const auto ran = run([&](RecordingBackend& b, WindowBackend::Events&) {
        Context& context = *box.Get();
        context.Emit("a", json::array({1}));
        context.Emit("b", json::array({2}));
        ASSERT_EQ(b.Waiting(), 1u);
        EXPECT_EQ(b.RunNext(), BatchInterval);
        ASSERT_EQ(b.handed.size(), 1u);
        EXPECT_EQ(parsed(b.handed[0].batch),
                  json::parse(R"([{"event":"a","values":[1]},{"event":"b","values":[2]}])"));

        // While the first batch is with the page, nothing more is handed over.
        context.Emit("c", json::array({3}));
        ASSERT_EQ(b.Waiting(), 1u);
        b.RunNext();
        context.Emit("d", json::array({4}));
        EXPECT_EQ(b.Waiting(), 0u);
        EXPECT_EQ(b.handed.size(), 1u);

        // The page took it: what came meanwhile goes at once, in one batch.
        b.handed[0].done(Delivery{});
        ASSERT_EQ(b.Waiting(), 1u);
        EXPECT_EQ(b.RunNext(), std::chrono::milliseconds(0));
        ASSERT_EQ(b.handed.size(), 2u);
        EXPECT_EQ(parsed(b.handed[1].batch),
                  json::parse(R"([{"event":"c","values":[3]},{"event":"d","values":[4]}])"));

        // A batch that the page had no bridge for, or that failed, is logged and the next
        // one goes all the same.
        b.handed[1].done(Delivery{Delivery::Outcome::NoBridge, ""});
        context.Emit("e", json::array());
        b.RunNext();
        ASSERT_EQ(b.handed.size(), 3u);
        b.handed[2].done(Delivery{Delivery::Outcome::Failed, "the view is busy"});
        context.Emit("f", json::array());
        b.RunNext();
        ASSERT_EQ(b.handed.size(), 4u);
        EXPECT_EQ(parsed(b.handed[3].batch), json::parse(R"([{"event":"f","values":[]}])"));
        b.handed[3].done(Delivery{});
        EXPECT_EQ(b.Waiting(), 0u);
    });
    ASSERT_TRUE(ran) << ran.error().Message();
    EXPECT_TRUE(logged("debug: bridge: the page has no bridge yet; a batch was dropped"));
    EXPECT_TRUE(logged("debug: bridge: a batch did not reach the page: the view is busy"));
}

TEST_F(WindowRunTest, CarriesPageCallsToTheBindingsAndTheirRepliesBack) {
    const auto ran = run([&](RecordingBackend& b, WindowBackend::Events& events) {
        events.PageMessage(R"({"id": 7, "name": "Add", "args": [40, 2]})");
        // The call runs on a thread of its own; its reply wakes the window.
        ASSERT_EQ(b.Waiting(true), 1u);
        b.RunNext();
        ASSERT_EQ(b.handed.size(), 1u);
        EXPECT_EQ(parsed(b.handed[0].batch), json::parse(R"([{"id": 7, "result": 42}])"));
        b.handed[0].done(Delivery{});
    });
    ASSERT_TRUE(ran) << ran.error().Message();
}

TEST_F(WindowRunTest, OpensClickedWebLinksInTheBrowserAndRefusesTheRest) {
    const auto ran = run([&](RecordingBackend&, WindowBackend::Events& events) {
        EXPECT_TRUE(events.Navigate({"launcher://app/library", false, false}));
        EXPECT_FALSE(events.Navigate({"https://example.com/docs?x=1", true, false}));
        EXPECT_FALSE(events.Navigate({"https://example.com/by-script", false, false}));
        EXPECT_FALSE(events.Navigate({"file:///etc/hostname", true, false}));
        EXPECT_FALSE(events.Navigate({"launcher://app/library", true, true}));
        system.FailOpen(Error("no browser"));
        EXPECT_FALSE(events.Navigate({"https://example.com/blank", true, true}));
        // Requests for the page's files are answered on the backend's origin.
        EXPECT_EQ(events.PageRequest("launcher://app/assets/style.css").body, "body{}");
    });
    ASSERT_TRUE(ran) << ran.error().Message();
    EXPECT_EQ(system.OpenedUrls(), (std::vector<std::string>{"https://example.com/docs?x=1", "https://example.com/blank"}));
    EXPECT_TRUE(logged("warning: refused to navigate to https://example.com/by-script"));
    EXPECT_TRUE(logged("warning: refused to navigate to file:///etc/hostname"));
    EXPECT_TRUE(logged("warning: refused to navigate to launcher://app/library"));
    EXPECT_TRUE(logged("error: failed to open url: no browser"));
    EXPECT_FALSE(logged("warning: refused to navigate to https://example.com/docs?x=1"));
}

// Once the window has closed, the caller's closing steps run first, with the calls' context
// still live; then the context is cancelled, output is dropped, and only then is the window
// let go of.
TEST_F(WindowRunTest, ClosingRunsTheCallersStepsFirstThenCancelsAndDropsLateOutput) {
    Context* context = nullptr;
    std::vector<std::string> stepsWhenClosed;
    bool cancelledWhenClosed = true;
    options.onClosed = [&] {
        stepsWhenClosed = backend->steps;
        cancelledWhenClosed = context->Cancellation().IsCancelled();
    };
    const auto ran = run([&](RecordingBackend& b, WindowBackend::Events& events) {
        context = box.Get();
        events.ViewClosed();
        // Output that comes after the view has gone is not handed to it.
        context->Emit("late", json::array());
        ASSERT_EQ(b.Waiting(), 1u);
        b.RunNext();
        EXPECT_EQ(b.handed.size(), 0u);
    });
    ASSERT_TRUE(ran) << ran.error().Message();
    EXPECT_EQ(stepsWhenClosed, (std::vector<std::string>{"create", "loop", "loop ended"}));
    EXPECT_FALSE(cancelledWhenClosed);
    EXPECT_EQ(backend->steps, (std::vector<std::string>{"create", "loop", "loop ended", "close"}));
    // The context outlives the run, cancelled, and whatever it emits now goes nowhere.
    EXPECT_TRUE(context->Cancellation().IsCancelled());
    context->Emit("after", json::array());
    EXPECT_EQ(backend->Waiting(), 0u);
}

// What a held page call shares with the test; it outlives the run, as the call may.
struct Held {
    std::mutex mutex;
    std::condition_variable changed;
    bool started = false;
    bool released = false;
    bool finished = false;
};

// A run that is not asked to wait for the page calls returns while one still runs, and the
// call goes on. (That a run asked to wait does wait is shown by the
// real window's suite: here the call could end first by chance either way.)
TEST_F(WindowRunTest, ARunNotAskedToWaitReturnsWhileACallStillRuns) {
    options.waitForCalls = false;
    auto held = std::make_shared<Held>();
    Bindings bindings;
    bindings.Bind("Hold", {}, [held](const Args&) -> Result<json> {
        std::unique_lock lock(held->mutex);
        held->started = true;
        held->changed.notify_all();
        held->changed.wait(lock, [&] { return held->released; });
        held->finished = true;
        held->changed.notify_all();
        return nullptr;
    });
    backend = std::make_shared<RecordingBackend>(OwnScheme, [held](RecordingBackend&, WindowBackend::Events& events) {
        events.PageMessage(R"({"id": 1, "name": "Hold", "args": []})");
        std::unique_lock lock(held->mutex);
        held->changed.wait_for(lock, std::chrono::seconds(60), [&] { return held->started; });
        EXPECT_TRUE(held->started);
    });
    const auto ran = RunWindow(backend, options, std::move(bindings), {});
    ASSERT_TRUE(ran) << ran.error().Message();

    std::unique_lock lock(held->mutex);
    EXPECT_FALSE(held->finished);
    // Let the call end before the suite does.
    held->released = true;
    held->changed.notify_all();
    held->changed.wait_for(lock, std::chrono::seconds(60), [&] { return held->finished; });
    EXPECT_TRUE(held->finished);
}

}  // namespace
}  // namespace launcher::shell
