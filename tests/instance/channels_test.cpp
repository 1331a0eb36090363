// The single-instance channel and the game-client link on real loopback sockets, the same on
// Linux and on Windows: links handed over by a later start, registered game clients, and what
// is refused and logged. What needs Linux (another user's sockets, raw IPv6 sockets, the
// descriptor limit) is in channels_posix_test.cpp.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "instance/channels_fixture.h"

namespace launcher::instance {
namespace {

using ::testing::HasSubstr;

TEST_F(ChannelsTest, AForwardedLinkLaunchesItsApplication) {
    const std::string link = std::string("launcher://open?appId=") + "6BA7B8109DAD11D180B400C04FD430C8";
    forward(link);
    ASSERT_TRUE(waitUntil([&] { return !launched.empty(); }));
    EXPECT_EQ(launched, std::vector<std::string>{kId});
    EXPECT_TRUE(waitForLog("Processing deep link: " + link + "\n"));
    EXPECT_THAT(logged(), HasSubstr("Starting subsequent instance with args: " + link + "\n"));
    EXPECT_THAT(logged(), HasSubstr("Received deep link: " + link + "\n"));
}

TEST_F(ChannelsTest, UnusableIdsAreRefused) {
    for (const std::string id : {"00000000-0000-0000-0000-000000000000", "not-a-uuid"}) {
        SCOPED_TRACE(id);
        channels->ProcessDeepLink("launcher://open?appId=" + id);
        EXPECT_THAT(logged(), HasSubstr("ERROR | Error parsing app id: " + id + "\n\n"));
    }
    channels->ProcessDeepLink("1a:b?appId=x");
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
    channels->ProcessDeepLink(std::string("game://join?appId={") + kId + "}");
    ASSERT_TRUE(waitUntil([&] { return !launched.empty(); }));
    EXPECT_EQ(launched, std::vector<std::string>{kId});
}

TEST_F(ChannelsTest, TheLatestRegistrationGetsLaterLinks) {
    auto first = registerClient("{\"appId\":\"abc\"}\n");
    ASSERT_TRUE(waitForLog("Game client connected for app id: abc\n"));
    auto second = registerClient("{\"appid\":\"abc\"}\n");
    ASSERT_TRUE(waitForLog("Game client connected for app id: abc\nGame client connected for app id: abc\n"));

    channels->ProcessDeepLink("x://y?appId=abc");
    EXPECT_EQ(readExactly(*second, 15), "x://y?appId=abc");
    // The first client hears nothing more: its connection was closed when the second one
    // took its place, so it reads the end of the stream and no link.
    auto rest = first->ReadToEnd(MaxMessageSize);
    ASSERT_TRUE(rest.has_value()) << rest.error().Message();
    EXPECT_EQ(*rest, "") << "the first client must hear nothing but the close";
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
        ASSERT_TRUE((*client)->CloseWrite().has_value());
        ::testing::internal::CaptureStdout();
        channels->HandleGameClientConnection(std::shared_ptr<Connection>(std::move(*accepted)));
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

// The launcher goes on once both loops have settled: a loop settles when it has bound its port,
// and also when it gives up on a port that is taken.
TEST_F(ChannelsTest, ALoopSettlesOnceItHasBoundOrGivenUp) {
    EXPECT_TRUE(channels->WaitListenersSettled(0ms));
    Channels second(registry, [](const Uuid&) -> Result<void> { return {}; }, ChannelOptions{instancePort, clientPort});
    EXPECT_FALSE(second.WaitListenersSettled(0ms));
    second.StartFirstInstance();
    EXPECT_FALSE(second.WaitListenersSettled(0ms));
    second.StartGameClientListener();
    EXPECT_TRUE(second.WaitListenersSettled(0ms));
}

// Every hand-over arrives while other threads keep both processors busy: the forwarding side
// keeps its socket until the running side has checked it and closed the connection, so the
// check never meets a socket the kernel has already taken over. Run as an ordinary user too
// (instance_test_as_nobody), where a socket in the kernel's hands would count as another user's.
TEST_F(ChannelsTest, EveryHandOverArrivesUnderLoad) {
    std::atomic<bool> busy{true};
    std::vector<std::thread> hogs;
    for (int i = 0; i < 4; ++i) {
        hogs.emplace_back([&] {
            std::atomic<std::uint64_t> spins{0};
            while (busy.load(std::memory_order_relaxed)) spins.fetch_add(1, std::memory_order_relaxed);
        });
    }
    constexpr int kLinks = 200;
    for (int i = 0; i < kLinks; ++i) forward(std::string("launcher://open?appId=") + kId);
    const bool all = waitUntil([&] { return launched.size() == static_cast<size_t>(kLinks); });
    busy = false;
    for (auto& hog : hogs) hog.join();
    ASSERT_TRUE(all) << launched.size() << " of " << kLinks << " links arrived\n" << logged();
    EXPECT_THAT(logged(), ::testing::Not(HasSubstr("Refused")));
}

TEST_F(ChannelsTest, OversizedMessagesAreRefusedWithALogLine) {
    const std::string big(MaxMessageSize + 1, 'x');
    {
        auto conn = Connection::Dial(instancePort, 1s);
        ASSERT_TRUE(conn.has_value());
        (void)(*conn)->WriteAll(std::string("launcher://open?appId=") + kId + "&pad=" + big);
        (void)(*conn)->CloseWrite();
        auto closed = (*conn)->WaitForPeerClose(10s);
        EXPECT_TRUE(closed && *closed);
    }
    ASSERT_TRUE(waitForLog("Closed a connection on port " + std::to_string(instancePort) +
                           ": its message is longer than 65536 bytes\n"));
    {
        auto conn = Connection::Dial(clientPort, 1s);
        ASSERT_TRUE(conn.has_value());
        (void)(*conn)->WriteAll("{\"appId\":\"" + big + "\"}\n");
        auto closed = (*conn)->WaitForPeerClose(10s);
        EXPECT_TRUE(closed && *closed);
    }
    ASSERT_TRUE(waitForLog("Closed a connection on port " + std::to_string(clientPort) +
                           ": its message is longer than 65536 bytes\n"));
    EXPECT_THAT(logged(), ::testing::Not(HasSubstr("Received deep link")));
    std::lock_guard lock(mutex);
    EXPECT_TRUE(launched.empty());
}

TEST_F(ChannelsTest, ASilentConnectionIsClosedAfterTheIdleTimeOut) {
    auto conn = Connection::Dial(instancePort, 1s);
    ASSERT_TRUE(conn.has_value());
    auto closed = (*conn)->WaitForPeerClose(IdleTimeout + 10s);
    ASSERT_TRUE(closed.has_value());
    EXPECT_TRUE(*closed) << "the launcher closes a connection that says nothing";
    EXPECT_THAT(logged(), HasSubstr("Closed a connection on port " + std::to_string(instancePort) +
                                    " that sent nothing for 5 s\n"));
}

// The forwarding side ends its sending side and keeps its socket until the running side has
// read the link and closed the connection: the running side's check of the sender then meets
// the sender's own socket, never one that the kernel has taken over after a full close (which
// reads as another user's when the launcher does not run as root).
TEST(HandOverTest, TheForwardingSideKeepsItsSocketUntilTheRunningSideCloses) {
    auto listener = Listener::Listen(0);
    ASSERT_TRUE(listener.has_value());
    const std::string link = std::string("launcher://open?appId=") + kId;
    std::atomic<bool> returned{false};
    std::thread forwarding([&] {
        auto conn = Connection::Dial((*listener)->Port(), 1s);
        ASSERT_TRUE(conn.has_value());
        EXPECT_EQ(StartSubsequentInstance(**conn, link), 0);
        returned = true;
    });
    auto accepted = (*listener)->Accept();
    ASSERT_TRUE(accepted.has_value());
    auto data = (*accepted)->ReadToEnd(MaxMessageSize);
    ASSERT_TRUE(data.has_value());
    EXPECT_EQ(*data, link);
    auto same = (*accepted)->PeerIsSameUser();
    ASSERT_TRUE(same.has_value()) << same.error().Message();
    EXPECT_TRUE(*same);
    EXPECT_FALSE(returned) << "the forwarding side must wait for the close";
    ASSERT_TRUE((*accepted)->Close());
    forwarding.join();
    EXPECT_TRUE(returned);
}

}  // namespace
}  // namespace launcher::instance
