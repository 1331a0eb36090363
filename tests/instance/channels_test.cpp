#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <thread>

#include "instance/channels.h"
#include "log/logger.h"
#include "support/temp_dir.h"

namespace launcher::instance {
namespace {

using ::testing::HasSubstr;
using testing::TempDir;
using namespace std::chrono_literals;

constexpr const char* kId = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";

// Channels on free ports with a launch callback that records what it was asked to start.
class ChannelsTest : public ::testing::Test {
protected:
    void SetUp() override {
        log::SetProcessLogger(std::make_unique<log::FileLogger>(logs.Sub("launcher.log")));
        channels = std::make_unique<Channels>(
            registry,
            [this](const Uuid& id) -> Result<void> {
                std::lock_guard lock(mutex);
                launched.push_back(id.String());
                changed.notify_all();
                return {};
            },
            ChannelOptions{0, 0});
        instanceThread = std::thread([this] { channels->StartFirstInstance(); });
        clientThread = std::thread([this] { channels->StartGameClientListener(); });
        auto ip = channels->WaitInstancePort(10s);
        auto cp = channels->WaitGameClientPort(10s);
        ASSERT_TRUE(ip && cp);
        instancePort = *ip;
        clientPort = *cp;
    }
    void TearDown() override {
        channels->Stop();
        instanceThread.join();
        clientThread.join();
        channels.reset();
        log::SetProcessLogger(std::make_unique<log::ConsoleLogger>());
    }

    std::string logged() const { return TempDir::Read(logs.Sub("launcher.log")); }

    bool waitUntil(const std::function<bool()>& condition) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, 20s, condition);
    }
    // Polls the log file, which other threads append to.
    bool waitForLog(const std::string& text) {
        for (int i = 0; i < 2000; ++i) {
            if (logged().find(text) != std::string::npos) return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }

    void forward(const std::string& link) {
        auto conn = Connection::Dial(instancePort, 1s);
        ASSERT_TRUE(conn.has_value()) << conn.error().Message();
        EXPECT_EQ(startSubsequentInstance(**conn, link), 0);
    }

    std::unique_ptr<Connection> registerClient(const std::string& line) {
        auto conn = Connection::Dial(clientPort, 1s);
        EXPECT_TRUE(conn.has_value());
        EXPECT_TRUE((*conn)->WriteAll(line).has_value());
        return std::move(*conn);
    }

    // Reads exactly n bytes that the launcher wrote to a registered client.
    static std::string readExactly(Connection& conn, size_t n) {
        std::string out(n, '\0');
        size_t got = 0;
        while (got < n) {
            const ssize_t r = ::recv(conn.Fd(), out.data() + got, n - got, 0);
            if (r <= 0) break;
            got += static_cast<size_t>(r);
        }
        out.resize(got);
        return out;
    }

    TempDir logs;
    GameClientRegistry registry;
    std::unique_ptr<Channels> channels;
    std::thread instanceThread, clientThread;
    std::uint16_t instancePort = 0, clientPort = 0;
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> launched;
};

TEST_F(ChannelsTest, AForwardedLinkLaunchesItsApplication) {
    const std::string link = std::string("launcher://open?appId=") + "6BA7B8109DAD11D180B400C04FD430C8";
    forward(link);
    ASSERT_TRUE(waitUntil([&] { return !launched.empty(); }));
    EXPECT_EQ(launched, std::vector<std::string>{kId});
    EXPECT_TRUE(waitForLog("Processing deep link: " + link + "\n"));
    EXPECT_THAT(logged(), HasSubstr("Starting subsequent instance with args: " + link + "\n"));
    EXPECT_THAT(logged(), HasSubstr("Received deep link: " + link + "\n"));
}

TEST_F(ChannelsTest, AnEmptyHandOverIsLoggedAndIgnored) {
    {
        auto conn = Connection::Dial(instancePort, 1s);
        ASSERT_TRUE(conn.has_value());
        EXPECT_EQ(startSubsequentInstance(**conn, ""), 0);
    }
    ASSERT_TRUE(waitForLog("ERROR | Error parsing app id: \n\n"));
    const std::string log = logged();
    EXPECT_THAT(log, HasSubstr("No deep link found, exiting subsequent instance\n"));
    EXPECT_THAT(log, HasSubstr("Received deep link: \nProcessing deep link: \nERROR | Error parsing app id: \n\n"));
    std::lock_guard lock(mutex);
    EXPECT_TRUE(launched.empty());
}

TEST_F(ChannelsTest, UnusableIdsAreRefused) {
    for (const std::string id : {"00000000-0000-0000-0000-000000000000", "not-a-uuid"}) {
        SCOPED_TRACE(id);
        channels->processDeepLink("launcher://open?appId=" + id);
        EXPECT_THAT(logged(), HasSubstr("ERROR | Error parsing app id: " + id + "\n\n"));
    }
    channels->processDeepLink("1a:b?appId=x");
    EXPECT_THAT(logged(), HasSubstr("ERROR | Error parsing deep link: parse \"1a:b?appId=x\": "));
    std::lock_guard lock(mutex);
    EXPECT_TRUE(launched.empty());
}

TEST_F(ChannelsTest, ARegisteredClientReceivesTheLinkInsteadOfALaunch) {
    auto client = registerClient(std::string("{\"appId\":\"") + kId + "\",\"extra\":1}\n");
    ASSERT_TRUE(waitForLog(std::string("Game client connected for app id: ") + kId + "\n"));

    const std::string link = std::string("game://join?appId=") + kId + "&appId=other&room=%20x";
    forward(link);
    EXPECT_EQ(readExactly(*client, link.size()), link);

    // The same id in another text form is not the registered text: it is launched.
    channels->processDeepLink(std::string("game://join?appId={") + kId + "}");
    ASSERT_TRUE(waitUntil([&] { return !launched.empty(); }));
    EXPECT_EQ(launched, std::vector<std::string>{kId});
}

TEST_F(ChannelsTest, TheLatestRegistrationGetsLaterLinks) {
    auto first = registerClient("{\"appId\":\"abc\"}\n");
    ASSERT_TRUE(waitForLog("Game client connected for app id: abc\n"));
    auto second = registerClient("{\"appid\":\"abc\"}\n");
    ASSERT_TRUE(waitForLog("Game client connected for app id: abc\nGame client connected for app id: abc\n"));

    channels->processDeepLink("x://y?appId=abc");
    EXPECT_EQ(readExactly(*second, 15), "x://y?appId=abc");
    pollfd p{first->Fd(), POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 0), 0) << "the first client must hear nothing more";
}

TEST_F(ChannelsTest, AClientThatHasGoneAwayCostsOnlyALogLine) {
    {
        auto client = registerClient("{\"appId\":\"gone\"}\n");
        ASSERT_TRUE(waitForLog("Game client connected for app id: gone\n"));
    }
    ASSERT_TRUE(registry.Find("gone") != nullptr);
    // Let the launcher's side see the close before the link is written.
    for (int i = 0; i < 2000; ++i) {
        pollfd p{registry.Find("gone")->Fd(), POLLRDHUP, 0};
        if (::poll(&p, 1, 0) > 0) break;
        std::this_thread::sleep_for(10ms);
    }
    channels->processDeepLink("x://y?appId=gone");
    channels->processDeepLink("x://y?appId=gone");
    EXPECT_THAT(logged(), HasSubstr("ERROR | Error sending deep link: write: broken pipe\n\n"));
    std::lock_guard lock(mutex);
    EXPECT_TRUE(launched.empty());
    EXPECT_NE(registry.Find("gone"), nullptr);
}

TEST_F(ChannelsTest, BadRegistrationsAreReportedOnStandardOutput) {
    struct Case {
        std::string sent;
        std::string printed;
    } cases[] = {
        {"", "Error reading message from game client: EOF\n"},
        {"{\"appId\":\"no line feed\"}", "Error reading message from game client: EOF\n"},
        {"{\"appId\":7}\n", "Error parsing message from game client: \"appId\" must be a string, not a JSON number\n"},
    };
    auto listener = Listener::Listen(0);
    ASSERT_TRUE(listener.has_value());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sent);
        auto client = Connection::Dial((*listener)->Port(), 1s);
        ASSERT_TRUE(client.has_value());
        auto accepted = (*listener)->Accept();
        ASSERT_TRUE(accepted.has_value());
        if (!c.sent.empty()) {
            ASSERT_TRUE((*client)->WriteAll(c.sent).has_value());
        }
        ::shutdown((*client)->Fd(), SHUT_WR);
        ::testing::internal::CaptureStdout();
        channels->handleGameClientConnection(std::shared_ptr<Connection>(std::move(*accepted)));
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.printed);
    }
    EXPECT_EQ(registry.Find("no line feed"), nullptr);
    EXPECT_EQ(registry.Find(""), nullptr);
}

TEST_F(ChannelsTest, ATakenPortIsLoggedAndTheLauncherRunsOn) {
    Channels second(registry, [](const Uuid&) -> Result<void> { return {}; }, ChannelOptions{instancePort, clientPort});
    second.StartFirstInstance();
    second.StartGameClientListener();
    const std::string log = logged();
    EXPECT_THAT(log, HasSubstr("ERROR | error starting listener: listen tcp 127.0.0.1:" + std::to_string(instancePort) +
                               ": address already in use\n\n"));
    EXPECT_THAT(log, HasSubstr("ERROR | Error starting listener: listen tcp 127.0.0.1:" + std::to_string(clientPort) +
                               ": address already in use\n\n"));
}

TEST_F(ChannelsTest, PeersOfAnotherUserAreRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
    const std::string link = std::string("launcher://open?appId=") + kId;
    const pid_t child = ::fork();
    if (child == 0) {
        if (::setuid(65534) != 0) ::_exit(3);
        auto conn = Connection::Dial(instancePort, 1s);
        if (!conn) ::_exit(4);
        (void)(*conn)->WriteAll(link);
        (void)(*conn)->Close();
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);
    ASSERT_TRUE(waitForLog("Refused a connection on port " + std::to_string(instancePort) + " from another user"));
    EXPECT_THAT(logged(), ::testing::Not(HasSubstr("Received deep link")));
    std::lock_guard lock(mutex);
    EXPECT_TRUE(launched.empty());
}

}  // namespace
}  // namespace launcher::instance
