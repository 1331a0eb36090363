// The launcher's three roads, end to end: the real launcher binary in a real window under a
// private X server, driven through WebKitWebDriver, against the demo catalogue over HTTPS.
// The launcher is built for the demo catalogue (its address, launcher id and CA file), so the
// catalogue is started here on that address with a certificate authority made at start.
#include <gtest/gtest.h>
#include <unistd.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <regex>
#include <sstream>

#include "platform/socket.h"
#include "config/config.h"
#include "instance/channels.h"
#include "shell/window_harness.h"  // Xvfb, WebDriver client, child processes
#include "support/constants.h"
#include "support/temp_dir.h"
#include "marker/marker.h"

namespace launcher {
namespace {

using nlohmann::json;
using testing::Child;
using testing::TempDir;
using testing::waitFor;
using testing::WebDriver;
using testing::Xvfb;
using namespace std::chrono_literals;

constexpr const char* kHarborId = "a1b2c3d4-0003-4000-8000-000000000003";

// True when some socket of this machine listens on the TCP port (IPv4 or IPv6), as the
// kernel's tables say; looking does not connect, so no listener sees a visitor.
bool listening(int port) {
    char local[8];
    std::snprintf(local, sizeof local, ":%04X", port);
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line);  // the heading
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string slot, localAddress, remoteAddress, state;
            fields >> slot >> localAddress >> remoteAddress >> state;
            if (state == "0A" && localAddress.size() > 5 && localAddress.substr(localAddress.size() - 5) == local) {
                return true;
            }
        }
    }
    return false;
}

// A catalogue that never answers: it listens on the catalogue's address but never accepts, so
// a request connects and then waits for a reply that never comes.
class SilentCatalogue {
public:
    explicit SilentCatalogue(int port) {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int on = 1;
        ::setsockopt(m_fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        m_ready = ::bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && ::listen(m_fd, 16) == 0;
    }
    ~SilentCatalogue() {
        if (m_fd >= 0) ::close(m_fd);
    }
    SilentCatalogue(const SilentCatalogue&) = delete;
    SilentCatalogue& operator=(const SilentCatalogue&) = delete;

    bool Ready() const { return m_ready; }
    // True once a connection waits to be accepted, that is, once a request has been sent.
    bool Visited() const {
        pollfd p{m_fd, POLLIN, 0};
        return ::poll(&p, 1, 0) > 0 && (p.revents & POLLIN) != 0;
    }

private:
    int m_fd = -1;
    bool m_ready = false;
};

int catalogueport() {
    std::smatch m;
    const std::string url = config::ApiBaseUrl;
    if (!std::regex_search(url, m, std::regex(R"(^https://127\.0\.0\.1:(\d+)/v2$)"))) return 0;
    return std::stoi(m[1]);
}

std::string readAll(const std::string& file) { return TempDir::Read(file); }

// Everything one road needs: an X server, the demo catalogue, a launcher folder holding a copy
// of the launcher at version 1.0.0, and WebKit's WebDriver.
class RoadTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (catalogueport() == 0 || std::string(config::CaFile).empty()) {
            GTEST_SKIP() << "the launcher was not built for the demo catalogue on 127.0.0.1";
        }
        // A launcher already running on this machine would take every start below for a second
        // one; say so instead of waiting for windows that never open.
        ASSERT_FALSE(platform::Connection::Dial(instance::InstancePort, 1s).has_value())
            << "port " << instance::InstancePort << " is held by a running launcher; end it before running these tests";
        std::filesystem::create_directories(E2E_OUTPUT_DIR);
        home = dir.Sub("launcher");
        std::filesystem::create_directories(home);
        binary = home + "/launcher";
        std::filesystem::copy_file(LAUNCHER_BINARY, binary);
        std::filesystem::permissions(binary, std::filesystem::perms(0755));
        ASSERT_TRUE(marker::WriteVersion(home, *Semver::Parse("1.0.0")));
        // The launcher inherits this folder as its working folder, as a desktop start would.
        std::filesystem::current_path(home);
        environment = {"DISPLAY=" + xvfb.Display(), "XDG_CACHE_HOME=" + dir.Sub("cache"),
                       "XDG_DATA_HOME=" + dir.Sub("data"), "XDG_CONFIG_HOME=" + dir.Sub("config"),
                       testing::kNoLeakCheck};
        for (const auto& e : environment) ::putenv(const_cast<char*>(e.c_str()));
    }

    void TearDown() override {
        if (HasFailure()) {
            // What the launcher logged is the first thing to read when a road breaks.
            std::string log = readAll(home + "/launcher.log");
            if (log.size() > 6000) log = log.substr(log.size() - 6000);
            std::cerr << "---- launcher.log (end) ----\n" << log << "\n---- updater.log ----\n"
                      << readAll(home + "/updater.log") << "\n---- catalogue ----\n" << readAll(catalogueLog) << "\n";
        }
        driver.EndSession();
        driverProcess.Stop();
        catalogue.Stop();
        // Whatever the launcher started (the updater, a new launcher) runs in a session of its
        // own; end every process that runs from this road's folder.
        ::system(("pkill -KILL -f '^" + home + "/' >/dev/null 2>&1").c_str());
    }

    void startCatalogue(const std::vector<std::string>& extra = {}) {
        const std::string caDir = std::filesystem::path(config::CaFile).parent_path().string();
        // A catalogue left behind by an interrupted run would hold the port.
        ::system(("pkill -KILL -f 'demo_catalogue --dir " + caDir + " ' >/dev/null 2>&1").c_str());
        std::vector<std::string> args{"--dir", caDir, "--port", std::to_string(catalogueport())};
        args.insert(args.end(), extra.begin(), extra.end());
        catalogueLog = dir.Sub("catalogue.log");
        // Its output goes to a file, through the shell's "$@" for the arguments.
        std::vector<std::string> shellArgs{"-c", "exec \"$0\" \"$@\" >'" + catalogueLog + "' 2>&1", DEMO_CATALOGUE_BINARY};
        shellArgs.insert(shellArgs.end(), args.begin(), args.end());
        catalogue = Child("/bin/sh", shellArgs, {}, false);
        ASSERT_TRUE(waitFor([&] { return readAll(catalogueLog).find("demo catalogue ready") != std::string::npos; }))
            << readAll(catalogueLog);
    }

    // Starts the launcher's window through WebDriver; `program` replaces the launcher copy as
    // the program that WebDriver starts (a script around it, for instance).
    void startWindow(const std::vector<std::string>& args = {}, const std::string& program = "") {
        bool ready = false;
        for (int attempt = 0; attempt < 3 && !ready; ++attempt) {
            const int port = testing::freePort();
            driver = WebDriver(port);
            driverProcess = Child(testing::kWebDriverProgram, {"--port=" + std::to_string(port)}, environment, true);
            ready = waitFor([&] { return driver.Ready() || driverProcess.Exited(); }) && driver.Ready();
        }
        ASSERT_TRUE(ready) << "WebKitWebDriver did not answer";
        std::string reason;
        ASSERT_FALSE(driver.NewSession(program.empty() ? binary : program, args, reason).empty()) << reason;
        driver.Session("POST", "/timeouts", {{"script", 240000}, {"pageLoad", 60000}});
    }

    // The text of the first element matching the selector, or "".
    std::string text(const std::string& css) {
        const json got = driver.Execute("const e = document.querySelector(arguments[0]); return e ? e.textContent : '';",
                                        json::array({css}));
        return got.is_string() ? got.get<std::string>() : "";
    }

    // Clicks the named button on the card titled `title`; true when it was there.
    bool clickCardButton(const std::string& title, const std::string& button) {
        const json got = driver.Execute(R"(
            const card = [...document.querySelectorAll('.library-card-wrapper')]
                .find(c => c.querySelector('.library-card-title').textContent.trim() === arguments[0]);
            if (!card) return false;
            const b = [...card.querySelectorAll('button')].find(b => b.textContent.trim() === arguments[1]);
            if (!b) return false;
            b.click();
            return true;)",
                                        json::array({title, button}));
        return got == true;
    }

    std::vector<std::string> cardButtons(const std::string& title) {
        const json got = driver.Execute(R"(
            const card = [...document.querySelectorAll('.library-card-wrapper')]
                .find(c => c.querySelector('.library-card-title').textContent.trim() === arguments[0]);
            return card ? [...card.querySelectorAll('button')].map(b => b.textContent.trim()) : null;)",
                                        json::array({title}));
        if (!got.is_array()) return {"(no card)"};
        return got.get<std::vector<std::string>>();
    }

    // What the X server shows, as a player would see it. (WebDriver's screenshot waits for the
    // page's next frame, which a page drawn on the CPU does not make while nothing changes.)
    void screenshot(const std::string& name) {
        // Two frames later, what the page holds now has been drawn.
        driver.ExecuteAsync("const done = arguments[arguments.length - 1];"
                            "requestAnimationFrame(() => requestAnimationFrame(() => done(true)));");
        const std::string file = std::string(E2E_OUTPUT_DIR) + "/" + name + ".png";
        ::system(("import -display '" + xvfb.Display() + "' -window root '" + file + "' 2>/dev/null").c_str());
    }

    // Whether this machine has a render node this user may open, as the launcher looks for one.
    static bool graphicsDevice() {
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator("/dev/dri", ec)) {
            const std::string name = entry.path().filename().string();
            if (name.rfind("renderD", 0) == 0 && ::access(entry.path().c_str(), R_OK | W_OK) == 0) return true;
        }
        return false;
    }

    bool onLibrary() { return driver.Execute("return document.querySelectorAll('.library-card').length") == 3; }

    // Clicks the button with the text inside the first element matching `container`.
    bool clickButton(const std::string& container, const std::string& label) {
        const json got = driver.Execute(R"(
            const c = document.querySelector(arguments[0]);
            const b = c && [...c.querySelectorAll('button')].find(b => b.textContent.trim() === arguments[1]);
            if (!b) return false;
            b.click();
            return true;)",
                                        json::array({container, label}));
        return got == true;
    }

    // Switches the demo catalogue's endpoints into a failure ("503", "hang") or back ("").
    // (Written beside it and renamed, so the catalogue never reads half a mode.)
    void switchCatalogue(const std::string& mode) {
        std::filesystem::rename(dir.Write("control/mode.new", mode), dir.Sub("control/mode"));
    }
    std::vector<std::string> controlled() {
        std::filesystem::create_directories(dir.Sub("control"));
        return {"--control", dir.Sub("control")};
    }

    // A player's first install of Quiet Harbor, on the live library.
    void installHarbor() {
        ASSERT_TRUE(waitFor([&] { return onLibrary(); }, 120s)) << text("#launcher");
        ASSERT_TRUE(clickCardButton("Quiet Harbor", "Install"));
        ASSERT_TRUE(waitFor([&] { return cardButtons("Quiet Harbor") == std::vector<std::string>{"Launch"}; }, 120s));
    }

    // Closes the window and waits until the launcher has ended.
    void closeLauncher() {
        auto closed = driver.CloseWindowInBackground();
        ASSERT_TRUE(waitFor([&] { return !listening(instance::InstancePort); }, 30s));
        closed.get();
        driver.EndSession();
        driverProcess.Stop();
    }

    std::string startedLog() { return readAll(home + "/apps/" + kHarborId + "/started.txt"); }
    int starts() {
        const std::string log = startedLog();
        return static_cast<int>(std::count(log.begin(), log.end(), '\n'));
    }
    int installButtons() {
        return driver
            .Execute("return [...document.querySelectorAll('.library-card-wrapper button')]"
                     ".filter(b => b.textContent.trim() === 'Install').length")
            .get<int>();
    }

    TempDir dir;
    Xvfb xvfb;
    std::vector<std::string> environment;
    std::string home, binary, catalogueLog;
    Child catalogue, driverProcess;
    WebDriver driver;
};

TEST_F(RoadTest, InstallationFromClickToRunningProgram) {
    std::filesystem::create_directories(dir.Sub("gate"));
    startCatalogue({"--gate", dir.Sub("gate")});
    startWindow();
    // The self-update screen finds the launcher current and gives way to the library.
    ASSERT_TRUE(waitFor([&] { return onLibrary(); }, 120s)) << text("#launcher");
    // Without a graphics device (as under this Xvfb, unless the machine has a render node
    // this user may open) the page is drawn on the CPU.
    EXPECT_NE(readAll(home + "/launcher.log")
                  .find(graphicsDevice() ? "composited on the graphics device" : "drawn on the CPU (no graphics device)"),
              std::string::npos);
    screenshot("library");
    ASSERT_EQ(cardButtons("Quiet Harbor"), std::vector<std::string>{"Install"});
    // A card's foot, drawn on the CPU, blurs a copy of the card's picture as large as the card.
    const json foot = driver.Execute(R"(
        const card = document.querySelector('.library-card');
        const box = (e) => { const r = e.getBoundingClientRect(); return [r.left, r.top, r.width, r.height].map(Math.round); };
        return { card: box(card), picture: box(card.querySelector('.library-card-foot-picture')),
                 shown: getComputedStyle(card.querySelector('.library-card-foot-backdrop')).display };)");
    EXPECT_EQ(foot["shown"], graphicsDevice() ? "none" : "block") << foot.dump();
    if (!graphicsDevice()) {
        EXPECT_EQ(foot["picture"], foot["card"]) << foot.dump();
    }

    // The catalogue holds the archive half-way until the gate opens, so the page's state during
    // the download can be looked at.
    ASSERT_TRUE(clickCardButton("Quiet Harbor", "Install"));
    ASSERT_TRUE(waitFor([&] { return text(".status-message") == "Downloading Quiet Harbor..."; }))
        << text(".status-message");
    EXPECT_TRUE(cardButtons("Quiet Harbor").empty());
    dir.Write("gate/open", "");
    ASSERT_TRUE(waitFor([&] { return cardButtons("Quiet Harbor") == std::vector<std::string>{"Launch"}; }, 120s))
        << ::testing::PrintToString(cardButtons("Quiet Harbor"));

    const std::string appDir = home + "/apps/" + kHarborId;
    EXPECT_EQ(marker::ReadVersion(appDir)->String(), "2.0.0");
    EXPECT_FALSE(std::filesystem::exists(home + "/.tmp/" + kHarborId));

    ASSERT_TRUE(clickCardButton("Quiet Harbor", "Launch"));
    ASSERT_TRUE(waitFor([&] { return readAll(appDir + "/started.txt").find("Quiet Harbor 2.0.0 started") !=
                                     std::string::npos; }));
    EXPECT_EQ(readAll(appDir + "/started.txt"), "Quiet Harbor 2.0.0 started with 0 argument(s)\n");

    // The overview of an installed application.
    driver.Execute("document.querySelectorAll('.library-card')[0].click()");
    waitFor([&] { return !text(".view").empty() && driver.Execute("return location.pathname").dump().find("/apps/") !=
                                                        std::string::npos; });
    screenshot("overview");

    // Drawn on the CPU, the page paints the blurs that WebKit then leaves out: the panel's copy
    // of the picture lies exactly over the picture behind the panel.
    ASSERT_TRUE(waitFor([&] { return driver.Execute("return !!document.querySelector('.app-content')") == true; }));
    const json layers = driver.Execute(R"(
        const box = (css) => {
            const e = document.querySelector(css);
            const r = e.getBoundingClientRect();
            return [r.left, r.top, r.width, r.height].map(Math.round);
        };
        return { cpu: document.documentElement.classList.contains('cpu-drawn'), app: box('.app'),
                 picture: box('.app-content-picture'),
                 shown: getComputedStyle(document.querySelector('.app-content-backdrop')).display };)");
    EXPECT_EQ(layers["cpu"], !graphicsDevice()) << layers.dump();
    if (layers["cpu"] == true) {
        EXPECT_EQ(layers["shown"], "block") << layers.dump();
        EXPECT_EQ(layers["picture"], layers["app"]) << layers.dump();
    } else {
        EXPECT_EQ(layers["shown"], "none") << layers.dump();
    }
}

TEST_F(RoadTest, DeepLinksReachTheRunningLauncherOrItsGameClient) {
    startCatalogue();
    startWindow();
    ASSERT_TRUE(waitFor([&] { return onLibrary(); }, 120s));
    ASSERT_TRUE(clickCardButton("Quiet Harbor", "Install"));
    ASSERT_TRUE(waitFor([&] { return cardButtons("Quiet Harbor") == std::vector<std::string>{"Launch"}; }, 120s));
    const std::string started = home + "/apps/" + kHarborId + "/started.txt";

    // A second start hands its link over and ends at once with 0; the main instance starts the
    // application.
    const std::string link = std::string("launcher://open?appId=") + kHarborId;
    auto runSecond = [&]() {
        Child second(binary, {link}, environment, true);
        int code = -1;
        waitFor([&] {
            int status = 0;
            if (::waitpid(second.Pid(), &status, WNOHANG) == second.Pid()) {
                code = WIFEXITED(status) ? WEXITSTATUS(status) : -2;
                return true;
            }
            return false;
        });
        return code;
    };
    EXPECT_EQ(runSecond(), 0);
    ASSERT_TRUE(waitFor([&] { return readAll(started).find("started") != std::string::npos; }));

    // A game client registered for the application gets the next link byte for byte instead.
    auto client = platform::Connection::Dial(instance::GameClientPort, 1s);
    ASSERT_TRUE(client) << client.error().Message();
    ASSERT_TRUE((*client)->WriteAll(std::string("{\"appId\":\"") + kHarborId + "\"}\n"));
    // The registration is in once a link for it arrives; send links until one does.
    std::string received;
    ASSERT_TRUE(waitFor([&] {
        const std::string before = readAll(started);
        EXPECT_EQ(runSecond(), 0);
        pollfd p{(*client)->Fd(), POLLIN, 0};
        if (::poll(&p, 1, 2000) <= 0) return false;
        char buffer[4096];
        const ssize_t n = ::recv((*client)->Fd(), buffer, sizeof buffer, 0);
        if (n > 0) received.assign(buffer, static_cast<size_t>(n));
        return n > 0;
    }));
    EXPECT_EQ(received, link);
}

TEST_F(RoadTest, SelfUpdateReplacesTheLauncherAndComesBackCurrent) {
    // The catalogue offers 1.1.0, whose file is a copy of this same launcher.
    const std::string offered = dir.Sub("offered-launcher");
    std::filesystem::copy_file(LAUNCHER_BINARY, offered);
    startCatalogue({"--offer-launcher", offered, "--offer-version", "1.1.0"});
    // The new launcher has the same bytes as the old one; the swap shows in the file's inode.
    struct stat before {};
    ::stat(binary.c_str(), &before);

    startWindow();
    // The window shows the download, then closes when the launcher hands over.
    // (The launcher pauses a second after the download, so the message is there to be seen.)
    EXPECT_TRUE(waitFor([&] { return text(".message").find("Downloading update") != std::string::npos; }, 60s));
    screenshot("self-update");
    ASSERT_TRUE(waitFor([&] { return marker::ReadVersion(home)->String() == "1.1.0"; }, 120s));

    // The updater swapped the executable and started the new launcher, which finds itself
    // current, cleans up and opens on the library (it asks for the application list).
    ASSERT_TRUE(waitFor([&] {
        struct stat now {};
        return ::stat(binary.c_str(), &now) == 0 && now.st_ino != before.st_ino;
    }, 120s));
    ASSERT_TRUE(waitFor([&] { return !std::filesystem::exists(home + "/updater.exe") &&
                                     !std::filesystem::exists(home + "/.tmp"); }, 120s));
    ASSERT_TRUE(waitFor([&] {
        const std::string log = readAll(catalogueLog);
        const size_t handover = log.find("/files/launcher-1.1.0");
        return handover != std::string::npos && log.find("/apps ", handover) != std::string::npos;
    }, 120s)) << readAll(catalogueLog);
    EXPECT_EQ(marker::ReadVersion(home)->String(), "1.1.0");
    EXPECT_NE(readAll(home + "/updater.log").find("starting \"" + binary + "\""), std::string::npos)
        << readAll(home + "/updater.log");
}

// A player installs an application, closes the launcher and loses the network: the next start
// fails its update check, Continue opens the library kept from the last contact, marked
// Offline, and the installed application starts from it. Once the catalogue answers again
// the page goes back to the live library by itself.
TEST_F(RoadTest, AnInstalledApplicationStartsOfflineAndTheLiveLibraryComesBack) {
    // This road runs with the page composited whatever the machine has, so that both ways of
    // drawing it are driven from start to end.
    ::setenv("LAUNCHER_COMPOSITING", "on", 1);
    struct Unset {
        ~Unset() { ::unsetenv("LAUNCHER_COMPOSITING"); }
    } unset;
    startCatalogue();
    startWindow();
    ASSERT_TRUE(waitFor([&] { return onLibrary(); }, 120s));
    ASSERT_TRUE(clickCardButton("Quiet Harbor", "Install"));
    ASSERT_TRUE(waitFor([&] { return cardButtons("Quiet Harbor") == std::vector<std::string>{"Launch"}; }, 120s));

    // The launcher ends with its window; then the catalogue goes away.
    auto closed = driver.CloseWindowInBackground();
    ASSERT_TRUE(waitFor([&] { return !listening(instance::InstancePort); }, 30s));
    closed.get();
    driver.EndSession();
    driverProcess.Stop();
    catalogue.Stop();

    startWindow();
    ASSERT_TRUE(waitFor([&] { return text("main.update .message") == "Failed to check for updates"; }, 120s))
        << text("main.update .message");
    ASSERT_EQ(driver.Execute(R"(
        const b = [...document.querySelectorAll('main.update .buttons button')]
            .find(b => b.textContent.trim() === 'Continue');
        if (!b) return false;
        b.click();
        return true;)"), json(true));
    ASSERT_TRUE(waitFor([&] { return onLibrary() && !text(".offline-notice").empty(); }, 30s)) << text("#launcher");
    EXPECT_EQ(text(".offline-notice .offline-label"), "Offline");
    EXPECT_FALSE(driver.Execute("const t = document.querySelector('.offline-notice time');"
                                "return t ? t.getAttribute('datetime') : ''").get<std::string>().empty());
    screenshot("offline-library");
    // Only what is installed can be done: Launch on its card, nothing on the others.
    EXPECT_EQ(cardButtons("Quiet Harbor"), std::vector<std::string>{"Launch"});
    const json others = driver.Execute(
        "return [...document.querySelectorAll('.library-card-wrapper button')].map(b => b.textContent.trim())");
    EXPECT_EQ(others, json::array({"Launch"}));

    const std::string started = home + "/apps/" + kHarborId + "/started.txt";
    std::filesystem::remove(started);
    ASSERT_TRUE(clickCardButton("Quiet Harbor", "Launch"));
    ASSERT_TRUE(waitFor([&] { return readAll(started).find("Quiet Harbor 2.0.0 started") != std::string::npos; }));

    // The catalogue is back: a later check finds it and the live library returns, with Install
    // on the applications that are not installed.
    startCatalogue();
    const std::string installButtons =
        "return [...document.querySelectorAll('.library-card-wrapper button')]"
        ".filter(b => b.textContent.trim() === 'Install').length";
    // (A live card shows Install until its first status check ends, so the installed one is
    // waited for too.)
    ASSERT_TRUE(waitFor([&] { return text(".offline-notice").empty() && onLibrary() &&
                                     driver.Execute(installButtons).get<int>() > 0 &&
                                     cardButtons("Quiet Harbor") == std::vector<std::string>{"Launch"}; }, 120s))
        << text("#launcher") << ::testing::PrintToString(cardButtons("Quiet Harbor"));
    EXPECT_NE(readAll(home + "/launcher.log").find("composited on the graphics device"), std::string::npos);
}

// Closing the window while a page call still runs (the catalogue keeps the launcher's first
// request waiting, and nine more attempts with a pause after each would follow) ends the
// launcher at once with 0, and its two loopback ports no longer listen: a launcher started
// from then on opens a window of its own instead of handing its link to a dying one.
TEST_F(RoadTest, ClosingTheWindowEndsTheLauncherWhileACallStillRuns) {
    SilentCatalogue silent(catalogueport());
    ASSERT_TRUE(silent.Ready()) << "port " << catalogueport() << " is taken";
    const std::string exitCode = dir.Sub("exit-code");
    const std::string script = dir.Sub("launcher.sh");
    testing::writeExitRecorder(script, binary, exitCode);
    startWindow({}, script);
    ASSERT_TRUE(waitFor([&] { return silent.Visited(); })) << "the launcher sent no request to the catalogue";
    ASSERT_TRUE(waitFor([&] { return listening(instance::InstancePort) && listening(instance::GameClientPort); }));
    ASSERT_EQ(readAll(exitCode), "");

    auto closed = driver.CloseWindowInBackground();
    EXPECT_TRUE(waitFor([&] { return !readAll(exitCode).empty(); }, 3s))
        << "the launcher still runs 3 s after its window was closed";
    EXPECT_EQ(readAll(exitCode), "0\n");
    EXPECT_FALSE(listening(instance::InstancePort));
    EXPECT_FALSE(listening(instance::GameClientPort));
    EXPECT_EQ(closed.get().status, 200);
}

// A catalogue that answers 503 (a load balancer before a server that is down) is as good as
// gone: the start's failed check and Continue lead to the kept library, and the installed
// application starts from it.
TEST_F(RoadTest, ACatalogueAnswering503AtStartLeadsToTheKeptLibrary) {
    startCatalogue(controlled());
    startWindow();
    installHarbor();
    closeLauncher();

    switchCatalogue("503");
    startWindow();
    ASSERT_TRUE(waitFor([&] { return text("main.update .message") == "Failed to check for updates"; }, 120s))
        << text("main.update .message");
    ASSERT_TRUE(clickButton("main.update .buttons", "Continue"));
    ASSERT_TRUE(waitFor([&] { return onLibrary() && !text(".offline-notice").empty(); }, 60s)) << text("#launcher");
    EXPECT_EQ(text(".offline-notice .offline-label"), "Offline");
    EXPECT_EQ(cardButtons("Quiet Harbor"), std::vector<std::string>{"Launch"});
    screenshot("catalogue-503-kept-library");

    const int before = starts();
    ASSERT_TRUE(clickCardButton("Quiet Harbor", "Launch"));
    ASSERT_TRUE(waitFor([&] { return starts() == before + 1; })) << startedLog();
}

// The catalogue starts failing while a player uses the launcher: the installed application keeps
// Launch and starts, the page says it is offline, and the live library comes back by itself
// once the catalogue answers again.
TEST_F(RoadTest, ACatalogueFailingMidSessionStillStartsTheInstalledApplication) {
    startCatalogue(controlled());
    startWindow();
    installHarbor();

    switchCatalogue("503");
    const int before = starts();
    ASSERT_TRUE(clickCardButton("Quiet Harbor", "Launch"));
    ASSERT_TRUE(waitFor([&] { return starts() == before + 1; })) << startedLog();
    ASSERT_TRUE(waitFor([&] { return text(".offline-notice .offline-label") == "Offline"; }, 60s)) << text("#launcher");
    EXPECT_EQ(cardButtons("Quiet Harbor"), std::vector<std::string>{"Launch"});
    EXPECT_EQ(installButtons(), 0);
    screenshot("catalogue-failing-mid-session");

    switchCatalogue("");
    ASSERT_TRUE(waitFor([&] { return text(".offline-notice").empty() && onLibrary() && installButtons() > 0 &&
                                     cardButtons("Quiet Harbor") == std::vector<std::string>{"Launch"}; }, 120s))
        << text("#launcher") << ::testing::PrintToString(cardButtons("Quiet Harbor"));
}

// A first run with the catalogue down and nothing kept: the library says why in words, with a
// Retry that brings the live library once the catalogue answers.
TEST_F(RoadTest, AFirstRunWithTheCatalogueDownSaysWhyAndRetries) {
    startCatalogue(controlled());
    switchCatalogue("503");
    startWindow();
    ASSERT_TRUE(waitFor([&] { return text("main.update .message") == "Failed to check for updates"; }, 120s))
        << text("main.update .message");
    ASSERT_TRUE(clickButton("main.update .buttons", "Continue"));
    ASSERT_TRUE(waitFor([&] { return !text(".library-problem").empty(); }, 120s)) << text("#launcher");
    EXPECT_EQ(text(".library-problem-text"), "Cannot reach the catalogue: the server answered 503.");
    EXPECT_EQ(text(".library-problem button"), "Retry");
    screenshot("catalogue-down-first-run");

    switchCatalogue("");
    ASSERT_TRUE(clickButton(".library-problem", "Retry"));
    ASSERT_TRUE(waitFor([&] { return onLibrary(); }, 60s)) << text("#launcher");
    EXPECT_TRUE(text(".library-problem").empty());
    EXPECT_TRUE(waitFor([&] { return installButtons() == 3; }, 60s));
}

// A catalogue that accepts connections and never answers holds no request for ever: each one
// ends at its bound, the library says meanwhile that it waits, and then why it has nothing.
TEST_F(RoadTest, ACatalogueThatNeverAnswersIsToldWithinTheBound) {
    startCatalogue(controlled());
    switchCatalogue("hang");
    startWindow();
    // Ten attempts, each ended by the request's bound, with a pause after each.
    ASSERT_TRUE(waitFor([&] { return text("main.update .message") == "Failed to check for updates"; }, 150s))
        << text("main.update .message");
    ASSERT_TRUE(clickButton("main.update .buttons", "Continue"));
    ASSERT_TRUE(waitFor([&] { return text(".library-waiting") == "Connecting to the catalogue..."; }, 30s))
        << text("#launcher");
    ASSERT_TRUE(waitFor([&] { return !text(".library-problem").empty(); }, 150s)) << text("#launcher");
    EXPECT_EQ(text(".library-problem-text"), "Cannot reach the catalogue: the server did not answer in time.");
    EXPECT_TRUE(text(".library-waiting").empty());
}

}  // namespace
}  // namespace launcher
