// Loopback sockets on Winsock and the single-instance channel on top of them, under Wine.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "core/uuid.h"
#include "instance/channels.h"
#include "platform/socket.h"

namespace launcher {
namespace {

using platform::Connection;
using platform::Listener;

TEST(WindowsSockets, TalkOverLoopbackAndKnowTheirOwnUser) {
    // Port 0 lets the system choose a free port, so tests do not collide. Port() must then report
    // the chosen one, not the 0 that was asked for.
    auto listener = Listener::Listen(0);
    ASSERT_TRUE(listener.has_value()) << listener.error().Message();
    const std::uint16_t port = (*listener)->Port();
    ASSERT_NE(port, 0);
    // The port is this launcher's alone.
    auto second = Listener::Listen(port);
    EXPECT_FALSE(second.has_value());

    // Dialling before accepting works on one thread because the system completes the connection
    // and queues it on the listening socket until Accept takes it.
    auto client = Connection::Dial(port, std::chrono::seconds(5));
    ASSERT_TRUE(client.has_value()) << client.error().Message();
    auto server = (*listener)->Accept();
    ASSERT_TRUE(server.has_value()) << server.error().Message();
    // Two answers are checked apart: that the owner of the other end could be found out at all,
    // and that it is the same user.
    auto same = (*server)->PeerIsSameUser();
    ASSERT_TRUE(same.has_value()) << same.error().Message();
    EXPECT_TRUE(*same);
    // The side that connected asks the same about the listener's side of its connection.
    auto listenerSame = (*client)->PeerIsSameUser();
    ASSERT_TRUE(listenerSame.has_value()) << listenerSame.error().Message();
    EXPECT_TRUE(*listenerSame);

    ASSERT_TRUE((*client)->WriteAll("line one\nrest").has_value());
    // Only the sending direction is closed. "rest" has no newline, so this end of the stream is
    // what lets ReadToEnd below finish, while the client can still notice the server's close
    // later.
    ASSERT_TRUE((*client)->CloseWrite().has_value());
    // The line is 9 bytes with its newline, more than the 4 and less than the 100 passed here, and
    // comes back whole. Whatever was received beyond the newline must be kept for ReadToEnd, or
    // "rest" would be lost.
    auto line = (*server)->ReadLine(4, 100);
    ASSERT_TRUE(line.has_value()) << line.error().Message();
    EXPECT_EQ(*line, "line one\n");
    auto rest = (*server)->ReadToEnd(100);
    ASSERT_TRUE(rest.has_value());
    EXPECT_EQ(*rest, "rest");
    ASSERT_TRUE((*server)->Close().has_value());
    auto closed = (*client)->WaitForPeerClose(std::chrono::seconds(5));
    ASSERT_TRUE(closed.has_value());
    EXPECT_TRUE(*closed);
}

TEST(WindowsSockets, APeerWhoseSocketIsGoneIsNotTakenForTheSameUser) {
    auto listener = Listener::Listen(0);
    ASSERT_TRUE(listener.has_value()) << listener.error().Message();
    auto client = Connection::Dial((*listener)->Port(), std::chrono::seconds(5));
    ASSERT_TRUE(client.has_value()) << client.error().Message();
    // The client goes away while its connection is still queued; Accept is expected to hand it out
    // all the same, so the user check runs against a peer that has already closed.
    ASSERT_TRUE((*client)->Close().has_value());
    auto server = (*listener)->Accept();
    ASSERT_TRUE(server.has_value()) << server.error().Message();
    // No process holds the peer's socket any more: there is no owner to vouch for it.
    auto same = (*server)->PeerIsSameUser();
    // An error and a plain "no" are both fine here; only a "yes" fails the test.
    EXPECT_FALSE(same.has_value() && *same);
}

TEST(WindowsSockets, ClosingAListenerWakesItsAccept) {
    auto listener = Listener::Listen(0);
    ASSERT_TRUE(listener.has_value());
    // Carries the outcome out of the thread: true when Accept returned an error.
    std::promise<bool> failed;
    std::thread accepting([&] { failed.set_value(!(*listener)->Accept().has_value()); });
    // Either the close comes first and accept fails at once, or accept is woken by it.
    ASSERT_TRUE((*listener)->Close().has_value());
    // If the close did not wake Accept, the test would hang here instead of failing an
    // expectation.
    accepting.join();
    EXPECT_TRUE(failed.get_future().get());
}

TEST(WindowsSockets, APollerIsWokenFromAnotherThread) {
    auto poller = platform::Poller::Create();
    ASSERT_TRUE(poller.has_value()) << poller.error().Message();
    // With no sockets to watch, Wake is the one thing meant to end the first wait.
    std::vector<platform::Poller::Item> none;
    // Nothing orders the two threads, so Wake may run before Wait has begun. It must be remembered
    // until then, or the wait would go on.
    std::thread waker([&] { (*poller)->Wake(); });
    auto woken = (*poller)->Wait(none, std::chrono::milliseconds(-1));
    waker.join();
    ASSERT_TRUE(woken.has_value());
    EXPECT_TRUE(*woken);
    // The waker has been joined, so no further wake can arrive. A false at once shows that the
    // first Wait used up the wake and did not leave it set for the next.
    auto quiet = (*poller)->Wait(none, std::chrono::milliseconds(0));
    ASSERT_TRUE(quiet.has_value());
    EXPECT_FALSE(*quiet);
}

TEST(WindowsChannels, ALaterStartHandsItsDeepLinkOver) {
    instance::GameClientRegistry registry;
    // Declared before the channels, whose callback refers to it, and so destroyed after them. A
    // promise takes one value, so a second launch would throw.
    std::promise<std::string> launched;
    instance::Channels channels(
        registry,
        [&](const Uuid& id) -> Result<void> {
            launched.set_value(id.String());
            return {};
        },
        instance::ChannelOptions{.instancePort = 0, .gameClientPort = 0});
    // StartFirstInstance occupies its thread until Stop, so the test plays the later start from
    // its own.
    std::thread loop([&] { channels.StartFirstInstance(); });
    // The options ask for port 0, so the real port is known only once the loop is listening.
    auto port = channels.WaitInstancePort(std::chrono::seconds(10));
    ASSERT_TRUE(port.has_value());
    const std::string id = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";
    {
        auto conn = Connection::Dial(*port, std::chrono::seconds(5));
        ASSERT_TRUE(conn.has_value()) << conn.error().Message();
        // The forwarding side keeps its socket until the running launcher has checked who
        // sent the link and closed the connection.
        EXPECT_EQ(instance::StartSubsequentInstance(**conn, "zokar://launch?appId=" + id), 0);
    }
    // No game client is registered, so the link goes to the launch callback. The id taken from its
    // appId must come back as the same text after the round through Uuid.
    EXPECT_EQ(launched.get_future().get(), id);
    // Stop has to come before the join, since it is what ends the loop.
    channels.Stop();
    loop.join();
}

TEST(WindowsChannels, ARegisteredGameClientReceivesALaterDeepLink) {
    instance::GameClientRegistry registry;
    // Atomic because the callback may run on a thread of the channels while the test reads the
    // count.
    std::atomic<int> launches{0};
    instance::Channels channels(
        registry,
        [&](const Uuid&) -> Result<void> {
            ++launches;
            return {};
        },
        instance::ChannelOptions{.instancePort = 0, .gameClientPort = 0});
    std::thread instanceLoop([&] { channels.StartFirstInstance(); });
    std::thread clientLoop([&] { channels.StartGameClientListener(); });
    auto instancePort = channels.WaitInstancePort(std::chrono::seconds(10));
    auto clientPort = channels.WaitGameClientPort(std::chrono::seconds(10));
    ASSERT_TRUE(instancePort.has_value());
    ASSERT_TRUE(clientPort.has_value());

    // The game client registers for its application and stays connected.
    const std::string id = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";
    auto client = Connection::Dial(*clientPort, std::chrono::seconds(5));
    ASSERT_TRUE(client.has_value()) << client.error().Message();
    // A registration is one JSON object ended by a newline; the connection stays open afterwards,
    // as the link will arrive on it.
    ASSERT_TRUE((*client)->WriteAll("{\"appId\":\"" + id + "\"}\n").has_value());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The test reads no reply to the registration, so it looks into the registry every 10 ms, for
    // up to 10 seconds. Sending the link earlier could find no client and launch a copy instead.
    while (!registry.Find(id) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_NE(registry.Find(id), nullptr);

    // A later start hands over a link for that application: the client gets it, and no second
    // copy is launched.
    const std::string link = "zokar://launch?appId=" + id + "&level=3";
    {
        auto conn = Connection::Dial(*instancePort, std::chrono::seconds(5));
        ASSERT_TRUE(conn.has_value()) << conn.error().Message();
        EXPECT_EQ(instance::StartSubsequentInstance(**conn, link), 0);
    }
    auto poller = platform::Poller::Create();
    ASSERT_TRUE(poller.has_value());
    ASSERT_TRUE((*client)->SetNonBlocking(true).has_value());
    std::string received;
    // TCP may deliver the link in pieces. It is 65 bytes long: if 40 arrive first, the next round
    // asks for at most 25.
    while (received.size() < link.size()) {
        std::vector<platform::Poller::Item> items{{(*client)->Fd(), false}};
        auto waited = (*poller)->Wait(items, std::chrono::seconds(10));
        ASSERT_TRUE(waited.has_value());
        ASSERT_TRUE(items[0].ready) << "no link after " << received.size() << " bytes";
        auto got = (*client)->ReadAvailable(received, link.size() - received.size());
        ASSERT_TRUE(got.has_value()) << got.error().Message();
        // The end of the stream is a failure only while part of the link is still outstanding.
        ASSERT_FALSE(got->end && received.size() < link.size()) << received;
    }
    EXPECT_EQ(received, link);
    EXPECT_EQ(launches.load(), 0);

    // One Stop ends both loops, even though the game client is still connected; only then can the
    // two threads be joined.
    channels.Stop();
    instanceLoop.join();
    clientLoop.join();
}

}  // namespace
}  // namespace launcher
