// The real window under Xvfb, driven through WebKitWebDriver: the page loads from the embedded
// tree, calls and events cross the bridge, and the view stays on its own origin.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/constants.h"
#include "support/temp_dir.h"
#include "window_harness.h"

namespace launcher::testing {
namespace {

using nlohmann::json;

// Drives a live window from outside its process and judges it by what page scripts report back as
// JSON and by files the app leaves in a temporary folder. The WindowTest cases share one
// WindowSession, and each begins with openDeepRoute, whose fresh page load drops listeners that an
// earlier case left behind. The WindowCloseTest cases build a session of their own, because
// closing the window ends the app. Files rather than the page carry the evidence there, since they
// outlive the window. A session reports a failed start through Error(), which has to be checked
// before the driver is used.
const std::string DeepRoute = "launcher://app/apps/3f2c8a4e-1b7d-4c39-9e0f-5a6b7c8d9e0f/overview";

// One X server, one driver and one window session of the test app, started with the marker
// file and then extraArgs. With recordExit the app runs under a script that records its exit
// code (see ExitCode).
class WindowSession {
public:
    // A failed start is kept in m_error and the constructor returns early, because gtest's ASSERT
    // macros cannot be used in a constructor. Callers compare Error() with "" first; after an
    // early return there may be no session to talk to.
    explicit WindowSession(const std::vector<std::string>& extraArgs = {}, bool recordExit = false) {
        m_marker = m_dir.Sub("run-returned");
        m_exitCode = m_dir.Sub("exit-code");
        std::string program = SHELL_WINDOW_APP;
        // The driver starts the app, not the test, so the test cannot wait for the app's exit code
        // itself. The script stands in as the program and leaves the code in a file.
        if (recordExit) {
            program = m_dir.Sub("window-app.sh");
            writeExitRecorder(program, SHELL_WINDOW_APP, m_exitCode);
        }
        std::vector<std::string> args{m_marker};
        args.insert(args.end(), extraArgs.begin(), extraArgs.end());
        // The three folders must exist even if nothing is ever stored in them: the close test
        // walks them with a recursive iterator, which throws on a missing folder.
        std::filesystem::create_directories(m_dir.Sub("cache"));
        std::filesystem::create_directories(m_dir.Sub("data"));
        std::filesystem::create_directories(m_dir.Sub("config"));
        // A port found free may be taken again before the driver binds it; then the driver
        // ends at once and another port is tried.
        bool ready = false;
        for (int attempt = 0; attempt < 3 && !ready; ++attempt) {
            const int port = freePort();
            m_driver = WebDriver(port);
            m_driverProcess = Child(kWebDriverProgram, {"--port=" + std::to_string(port)},
                                    {"DISPLAY=" + m_xvfb.Display(), "XDG_CACHE_HOME=" + m_dir.Sub("cache"),
                                     "XDG_DATA_HOME=" + m_dir.Sub("data"), "XDG_CONFIG_HOME=" + m_dir.Sub("config"),
                                     kNoLeakCheck},
                                    true);
            // Waiting also stops when the driver process has ended, so a lost port does not use up
            // the whole wait. The second Ready() then tells an answering driver from a dead one.
            ready = waitFor([this] { return m_driver.Ready() || m_driverProcess.Exited(); }) && m_driver.Ready();
        }
        if (!ready) {
            m_error = "WebKitWebDriver did not answer";
            return;
        }
        std::string reason;
        if (m_driver.NewSession(program, args, reason).empty()) {
            m_error = "no session: " + reason;
            return;
        }
        // WebDriver counts these in milliseconds: four minutes for a script and one minute for a
        // page load. The script limit has to cover the asynchronous scripts that finish only after
        // 50000 events have arrived.
        m_driver.Session("POST", "/timeouts", {{"script", 240000}, {"pageLoad", 60000}});
        // The window opens on its start page by itself; let that load settle before a test
        // navigates, so the two loads cannot cross.
        if (!waitFor([this] { return m_driver.Execute(LoadedScript) == true; })) m_error = "the start page did not load";
    }

    // True once the page has loaded and its bridge scripts have run.
    static constexpr const char* LoadedScript =
        "return location.protocol === 'launcher:' && document.readyState === 'complete' &&"
        " typeof window.launcher === 'object' && typeof window.launcher.call === 'function';";

    const std::string& Error() const { return m_error; }
    WebDriver& Driver() { return m_driver; }
    const std::string& Marker() const { return m_marker; }
    const TempDir& Dir() const { return m_dir; }
    // The app's exit code as the recording script wrote it ("0\n"); empty while it runs.
    std::string ExitCode() const { return TempDir::Read(m_exitCode); }

private:
    // The order of these members matters. They are destroyed from the last to the first, so the
    // driver process object goes before the X server it displays on, and the temporary folder that
    // holds their files goes last.
    TempDir m_dir;
    Xvfb m_xvfb;
    WebDriver m_driver;
    Child m_driverProcess;
    std::string m_marker;
    std::string m_exitCode;
    std::string m_error;
};

class WindowTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { s_session = new WindowSession(); }
    static void TearDownTestSuite() {
        // The session is ended while the driver process object still exists, since the request
        // needs a driver to answer it; the delete then takes the driver and the X server down.
        s_session->Driver().EndSession();
        delete s_session;
        s_session = nullptr;
    }
    // A fatal failure in SetUp makes gtest skip the test body, so a session that did not start
    // shows its reason in each test instead of a string of failed requests.
    void SetUp() override { ASSERT_EQ(s_session->Error(), ""); }

    WebDriver& driver() { return s_session->Driver(); }

    // The window's current address.
    std::string url() { return driver().Session("GET", "/url").body["value"].get<std::string>(); }

    // Loads the page at the deep route and waits for the page's bridge.
    void openDeepRoute() {
        auto r = driver().Session("POST", "/url", {{"url", DeepRoute}});
        ASSERT_EQ(r.status, 200) << r.body.dump();
        // The page being left would satisfy LoadedScript as well, so the address is compared
        // afterwards to show that the loaded page is the one asked for.
        ASSERT_TRUE(waitFor([this] { return driver().Execute(WindowSession::LoadedScript) == true; }));
        ASSERT_EQ(url(), DeepRoute);
    }

    std::string clickable(const std::string& css) {
        auto r = driver().Session("POST", "/element", {{"using", "css selector"}, {"value", css}});
        EXPECT_EQ(r.status, 200) << r.body.dump();
        // The reply wraps the element's reference in an object under a fixed key that the
        // WebDriver standard defines. The reference itself is what goes into the path of the click
        // request.
        return r.body["value"]["element-6066-11e4-a52e-4f735466cecf"].get<std::string>();
    }

    // The driver passes its completion callback as the script's last argument, so the promise's
    // value becomes the result. A rejected call gives an object with the single member "error",
    // whose size is 1, so a wait for two or more entries does not take it for success.
    json openedUrls() {
        return driver().ExecuteAsync(R"(
            const done = arguments[arguments.length - 1];
            window.launcher.call('OpenedUrls').then(done, (e) => done({ error: e.message }));
        )");
    }

    static WindowSession* s_session;
};

WindowSession* WindowTest::s_session = nullptr;

TEST_F(WindowTest, LoadsThePageFromTheEmbeddedTreeAtADeepRoute) {
    openDeepRoute();
    // The fetches cover different answers: a bridge script that exists, a missing file with an
    // extension, an extensionless route that gets the HTML page, and an updater path that must not
    // be served. The final catch reports an exception as a value, so the comparison fails at once
    // instead of waiting for the script timeout.
    const json got = driver().ExecuteAsync(R"(
        const done = arguments[arguments.length - 1];
        (async () => {
            const r = {
                origin: location.protocol + '//' + location.host,
                path: location.pathname,
                title: document.title,
                contentType: document.contentType,
                call: typeof window.launcher.call,
                on: typeof window.launcher.on,
                root: document.getElementById('launcher') !== null,
            };
            const script = await fetch('/bridge/launcher-events.js');
            r.script = [script.status, script.headers.get('content-type')];
            const missing = await fetch('/assets/missing-file.js');
            r.missing = missing.status;
            const route = await fetch('/library');
            r.route = [route.status, route.headers.get('content-type')];
            const updater = await fetch('/updater/bin/updater.exe');
            r.updater = updater.status;
            done(r);
        })().catch((e) => done({ error: String(e) }));
    )");
    // JSON objects compare by content, so the order of the keys does not matter. The content types
    // are compared whole: "text/html" with a charset added would not match.
    EXPECT_EQ(got, json::parse(R"({
        "origin": "launcher://app", "path": "/apps/3f2c8a4e-1b7d-4c39-9e0f-5a6b7c8d9e0f/overview",
        "title": "Launcher", "contentType": "text/html", "call": "function", "on": "function", "root": true,
        "script": [200, "text/javascript"], "missing": 404, "route": [200, "text/html"], "updater": 404
    })"));
}

TEST_F(WindowTest, CallsResolveWithResultsAndRejectWithTheErrorText) {
    openDeepRoute();
    // settle turns a rejection into an ordinary value. Without it Promise.all would reject at the
    // first failing call and the other results would be lost. The results keep the order of the
    // calls, whichever finishes first.
    const json got = driver().ExecuteAsync(R"(
        const done = arguments[arguments.length - 1];
        const settle = (p) => p.then((v) => ({ ok: v }), (e) => ({ error: e.message, isError: e instanceof Error }));
        Promise.all([
            settle(window.launcher.call('Echo', 1, 'two', { three: [3] }, null, true)),
            settle(window.launcher.call('Fail', 'no update available')),
            settle(window.launcher.call('AppId', '{3F2C8A4E-1B7D-4C39-9E0F-5A6B7C8D9E0F}')),
            settle(window.launcher.call('Add', 40, 2)),
            settle(window.launcher.call('Add', '40', 2)),
            settle(window.launcher.call('AppId')),
            settle(window.launcher.call('Nope')),
        ]).then(done);
    )");
    // Arguments are checked without conversion and counted from 1: the string '40' is refused as
    // argument 1, while the number 40 gives 42. The braced upper-case id comes back in lower case
    // without its braces.
    EXPECT_EQ(got, json::parse(R"([
        {"ok": [1, "two", {"three": [3]}, null, true]},
        {"error": "no update available", "isError": true},
        {"ok": "3f2c8a4e-1b7d-4c39-9e0f-5a6b7c8d9e0f"},
        {"ok": 42},
        {"error": "invalid argument 1 for Add: want a 64-bit integer, got a string", "isError": true},
        {"error": "wrong number of arguments for AppId: want 1, got 0", "isError": true},
        {"error": "unknown operation \"Nope\"", "isError": true}
    ])"));
}

TEST_F(WindowTest, AResultArrivesAfterTheEventsItsCallEmitted) {
    openDeepRoute();
    // ticks is copied at the moment the result arrives, before off() runs. A result that overtook
    // its events would show a seen below 2000. The events are numbered from 0, so each number must
    // equal the count of those heard before it.
    const json got = driver().ExecuteAsync(R"(
        const done = arguments[arguments.length - 1];
        let ticks = 0;
        let inOrder = true;
        const off = window.launcher.on('tick', (i) => { if (i !== ticks) inOrder = false; ticks++; });
        window.launcher.call('EmitThenReturn', 2000).then(
            (n) => { const seen = ticks; off(); done({ n, seen, inOrder }); },
            (e) => done({ error: e.message }));
    )");
    EXPECT_EQ(got, json::parse(R"({"n": 2000, "seen": 2000, "inOrder": true})"));
}

TEST_F(WindowTest, ListenersHearEveryLaterEventUntilTheyUnsubscribe) {
    openDeepRoute();
    // The order of registration is part of the test. The throwing listener comes first, so the
    // ones behind it show that its exception stops nobody else. The listener that removes itself
    // during delivery stands before the last one, which must still hear all three events. A
    // callback that is not a function is refused by on() itself, with an exception rather than a
    // rejected promise.
    const json got = driver().ExecuteAsync(R"(
        const done = arguments[arguments.length - 1];
        const heard = { all: [], once: 0, afterThrow: 0 };
        let badCallback = 'accepted';
        try { window.launcher.on('tick', 42); } catch (e) { badCallback = e.name; }
        window.launcher.on('tick', () => { throw new Error('a faulty listener'); });
        window.launcher.on('tick', (...values) => { heard.all.push(values); });
        const offOnce = window.launcher.on('tick', () => { heard.once++; offOnce(); });
        window.launcher.on('tick', () => { heard.afterThrow++; });
        window.launcher.call('EmitThenReturn', 3).then(() => done({ heard, badCallback }),
                                                       (e) => done({ error: e.message }));
    )");
    EXPECT_EQ(got, json::parse(R"({"heard": {"all": [[0], [1], [2]], "once": 1, "afterThrow": 3},
                                   "badCallback": "TypeError"})"));
}

TEST_F(WindowTest, FiftyThousandEventsFromAWorkerArriveInOrder) {
    openDeepRoute();
    // One lost event is enough to clear inOrder: without event 7, event 8 arrives while count is
    // still 7. The script finishes on the 'storm-done' event, not on the call's result, so both
    // listeners are counted up to that event; the call's promise matters only if it is rejected.
    const json got = driver().ExecuteAsync(R"(
        const done = arguments[arguments.length - 1];
        let count = 0;
        let second = 0;
        let inOrder = true;
        let values = true;
        const off1 = window.launcher.on('storm', (i, payload, extra) => {
            if (i !== count) inOrder = false;
            if (payload !== 'payload' || extra !== undefined) values = false;
            count++;
        });
        const off2 = window.launcher.on('storm', () => { second++; });
        const off3 = window.launcher.on('storm-done', (n) => {
            off1(); off2(); off3();
            done({ count, second, n, inOrder, values });
        });
        window.launcher.call('Storm', 50000).catch((e) => done({ error: e.message }));
    )");
    EXPECT_EQ(got, json::parse(R"({"count": 50000, "second": 50000, "n": 50000, "inOrder": true, "values": true})"));
}

TEST_F(WindowTest, CountStreamEventsReachListenersWithTheirRecordInOrder) {
    openDeepRoute();
    // Here current counts from 1, so it is compared with count + 1 before the increment. A marker
    // carries the number of counted events that belong before it and must find count at exactly
    // that value, which shows that the two kinds of event do not overtake each other.
    const json got = driver().ExecuteAsync(R"(
        const done = arguments[arguments.length - 1];
        let count = 0, last = 0, inOrder = true, records = true, markers = 0, markersInPlace = true;
        const off1 = window.launcher.on('counted', (record, current, total) => {
            if (current !== count + 1 || total !== 50000) inOrder = false;
            if (!record || record.name !== 'Starfall' || record.tags[1] !== 'two hands' || record.size !== 123) records = false;
            count++;
            last = current;
        });
        const off2 = window.launcher.on('marker', (i) => {
            if (i !== count) markersInPlace = false;
            markers++;
        });
        const off3 = window.launcher.on('storm-done', (n) => {
            off1(); off2(); off3();
            done({ count, last, n, inOrder, records, markers, markersInPlace });
        });
        window.launcher.call('CountStorm', 50000).catch((e) => done({ error: e.message }));
    )");
    EXPECT_EQ(got, json::parse(R"({"count": 50000, "last": 50000, "n": 50000, "inOrder": true, "records": true,
                                   "markers": 50, "markersInPlace": true})"));
}

TEST_F(WindowTest, TheViewStaysOnItsOwnOrigin) {
    openDeepRoute();
    // The links are fixed at separate heights and above everything else on the page, because a
    // WebDriver click fails when another element covers the target. The script's own navigation
    // and the pop-up are tried here too, and window.open must return null.
    const json setup = driver().Execute(R"(
        const add = (id, href, target, top) => {
            const a = document.createElement('a');
            a.id = id;
            a.href = href;
            if (target) a.target = target;
            a.textContent = id;
            a.style.cssText = 'position:fixed;left:20px;top:' + top + 'px;z-index:2147483647;' +
                'font-size:24px;background:#fff;color:#000;padding:4px';
            document.body.appendChild(a);
        };
        add('web', 'https://example.com/docs?x=1', null, 20);
        add('blank', 'https://example.com/blank', '_blank', 80);
        add('file', 'file:///etc/hostname', null, 140);
        location.href = 'https://example.com/by-script';
        return window.open('https://example.com/popup') === null;
    )");
    EXPECT_EQ(setup, true);

    // The file link is clicked first. If it opened anything, its entry would come ahead of the web
    // links and spoil the exact comparison below; clicked last, it might show up only after the
    // list had been read.
    for (const char* id : {"#file", "#web", "#blank"}) {
        SCOPED_TRACE(id);
        auto r = driver().Session("POST", "/element/" + clickable(id) + "/click", json::object());
        EXPECT_EQ(r.status, 200) << r.body.dump();
    }
    // The two web links open in the system's browser, in the order they were clicked; the
    // script's navigation, the pop-up and the file link open nothing.
    ASSERT_TRUE(waitFor([this] { return openedUrls().size() >= 2; })) << openedUrls().dump();
    EXPECT_EQ(openedUrls(), json::parse(R"(["https://example.com/docs?x=1", "https://example.com/blank"])"));
    EXPECT_EQ(url(), DeepRoute);
    // A single window handle shows that neither the '_blank' link nor the pop-up made a second
    // window.
    EXPECT_EQ(driver().Session("GET", "/window/handles").body["value"].size(), 1u);
}

TEST_F(WindowTest, TheWindowHasTheLaunchersSizeRange) {
    openDeepRoute();
    auto rect = [this] {
        const json v = driver().Session("GET", "/window/rect").body["value"];
        return std::make_pair(v["width"].get<int>(), v["height"].get<int>());
    };
    EXPECT_EQ(rect(), std::make_pair(1280, 720));
    EXPECT_EQ(driver().Execute("return document.title;"), "Launcher");
}

// Closing the window ends the run, which returns to its caller; the web data was never
// written to the user's folders.
TEST(WindowCloseTest, ClosingTheWindowReturnsFromTheRunAndLeavesNoWebData) {
    auto session = std::make_unique<WindowSession>();
    ASSERT_EQ(session->Error(), "");
    const auto r = session->Driver().Session("POST", "/url", {{"url", "launcher://app/library"}});
    ASSERT_EQ(r.status, 200) << r.body.dump();
    // Something for the page to keep, if it kept anything.
    session->Driver().Execute("localStorage.setItem('kept', 'yes'); document.cookie = 'kept=yes';");

    session->Driver().Session("DELETE", "/window");
    // Creating the marker and filling it are separate steps, so the file may be seen empty for a
    // moment. The test waits for it to exist and then, separately, for its text.
    ASSERT_TRUE(waitFor([&] { return std::filesystem::exists(session->Marker()); }));
    EXPECT_TRUE(waitFor([&] { return TempDir::Read(session->Marker()) == "returned"; }))
        << TempDir::Read(session->Marker());

    std::vector<std::string> webData;
    for (const char* folder : {"cache", "data", "config"}) {
        for (const auto& entry : std::filesystem::recursive_directory_iterator(session->Dir().Sub(folder))) {
            std::string name = entry.path().string();
            // Only the copy used for the search is lowered, so "WebKit" and "webkit" both match
            // while the reported path keeps its spelling. The unsigned char parameter matters
            // because std::tolower is undefined for negative values.
            std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
            if (name.find("webkit") != std::string::npos) webData.push_back(entry.path().string());
        }
    }
    // Comparing with an empty list, rather than checking a flag, makes a failure print the paths
    // that were found.
    EXPECT_EQ(webData, std::vector<std::string>{});
    session->Driver().EndSession();
}

// Starts a call on the page and waits until the call's own event says that it runs.
json startCall(WebDriver& driver, const std::string& name, const std::string& event, const json& args = json::array()) {
    // The listener is registered before the call, so an early event cannot be missed. Whichever
    // comes first decides the answer: true for the event, 'returned' or an error object if the
    // call settles before it, and callers accept only true. Later calls of done have no effect,
    // and the page's call goes on after this script has finished.
    return driver.ExecuteAsync(R"(
        const [name, event, args, done] = arguments;
        const off = window.launcher.on(event, () => { off(); done(true); });
        window.launcher.call(name, ...args).then(() => done('returned'), (e) => done({ error: e.message }));
    )",
                               json::array({name, event, args}));
}

// A page call that never returns does not hold the window's run: once the window is closed
// the closing callback runs, the run returns and the program ends with 0, all well within the
// bound below (the call keeps waiting until the process is gone).
TEST(WindowCloseTest, ClosingTheWindowEndsTheRunWhileACallStillRuns) {
    auto session = std::make_unique<WindowSession>(std::vector<std::string>{}, true);
    ASSERT_EQ(session->Error(), "");
    ASSERT_EQ(startCall(session->Driver(), "Hang", "hanging"), true);

    // The close request runs in the background so that its reply cannot hold up the three-second
    // limit below. The reply is collected from the future at the end.
    auto closed = session->Driver().CloseWindowInBackground();
    EXPECT_TRUE(waitFor([&] { return !session->ExitCode().empty(); }, std::chrono::seconds(3)))
        << "the program still runs 3 s after its window was closed";
    EXPECT_EQ(session->ExitCode(), "0\n");
    // The exit code is recorded only after the program has ended, so the files it wrote are final
    // by now and can be read without waiting.
    EXPECT_EQ(TempDir::Read(session->Marker()), "returned");
    EXPECT_EQ(TempDir::Read(session->Marker() + ".closed"), "closed");
    EXPECT_EQ(TempDir::Read(session->Marker() + ".held"), "none");
    EXPECT_EQ(closed.get().status, 200);
    session->Driver().EndSession();
}

// Asked to, the run waits for the page calls after the window closes: the held call is still
// held once the closing callback has run, so the run has not returned, and it returns after the
// call has finished.
TEST(WindowCloseTest, ARunAskedToWaitReturnsOnlyAfterTheCallsHaveFinished) {
    auto session = std::make_unique<WindowSession>(std::vector<std::string>{"--wait-for-calls"}, true);
    ASSERT_EQ(session->Error(), "");
    const std::string release = session->Dir().Sub("release");
    ASSERT_EQ(startCall(session->Driver(), "HoldUntil", "holding", json::array({release})), true);

    auto closed = session->Driver().CloseWindowInBackground();
    ASSERT_TRUE(waitFor([&] { return std::filesystem::exists(session->Marker() + ".closed"); }));
    // This must be checked before the release file is written. The ".closed" file proves that the
    // closing callback has run, and only the held call can still keep the run from returning;
    // after the release the marker could appear at any moment.
    EXPECT_FALSE(std::filesystem::exists(session->Marker()));
    session->Dir().Write("release", "");
    ASSERT_TRUE(waitFor([&] { return TempDir::Read(session->Marker()) == "returned"; }))
        << TempDir::Read(session->Marker());
    EXPECT_EQ(TempDir::Read(session->Marker() + ".held"), "finished");
    // The marker is written while the program still runs, so "returned" does not mean that the
    // exit code is there yet, and this needs a wait of its own.
    EXPECT_TRUE(waitFor([&] { return session->ExitCode() == "0\n"; })) << session->ExitCode();
    EXPECT_EQ(closed.get().status, 200);
    session->Driver().EndSession();
}

}  // namespace
}  // namespace launcher::testing
