// Loopback sockets, the same on Linux and on Windows: a listener whose port is its own, lines
// and whole messages read within their limits, the peer's user seen from both sides, the
// closes, and a poller woken from another thread. What Windows adds (a listener's close wakes a
// waiting accept; a peer whose socket is gone has no owner) is in platform_windows_test.cpp.
#include "platform/socket.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace launcher {
namespace {

using platform::Connection;
using platform::Listener;

TEST(SocketTest, TalkOverLoopbackAndKnowTheirOwnUser) {
    auto listener = Listener::Listen(0);
    ASSERT_TRUE(listener.has_value()) << listener.error().Message();
    const std::uint16_t port = (*listener)->Port();
    ASSERT_NE(port, 0);
    // The port is this launcher's alone, and the refusal says so in words.
    auto second = Listener::Listen(port);
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error().Message(), "listen tcp 127.0.0.1:" + std::to_string(port) + ": address already in use");

    auto client = Connection::Dial(port, std::chrono::seconds(5));
    ASSERT_TRUE(client.has_value()) << client.error().Message();
    auto server = (*listener)->Accept();
    ASSERT_TRUE(server.has_value()) << server.error().Message();
    auto same = (*server)->PeerIsSameUser();
    ASSERT_TRUE(same.has_value()) << same.error().Message();
    EXPECT_TRUE(*same);
    // The side that connected asks the same about the listener's side of its connection.
    auto listenerSame = (*client)->PeerIsSameUser();
    ASSERT_TRUE(listenerSame.has_value()) << listenerSame.error().Message();
    EXPECT_TRUE(*listenerSame);

    ASSERT_TRUE((*client)->WriteAll("line one\nrest").has_value());
    ASSERT_TRUE((*client)->CloseWrite().has_value());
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

TEST(SocketTest, APollerIsWokenFromAnotherThread) {
    auto poller = platform::Poller::Create();
    ASSERT_TRUE(poller.has_value()) << poller.error().Message();
    std::vector<platform::Poller::Item> none;
    std::thread waker([&] { (*poller)->Wake(); });
    auto woken = (*poller)->Wait(none, std::chrono::milliseconds(-1));
    waker.join();
    ASSERT_TRUE(woken.has_value());
    EXPECT_TRUE(*woken);
    auto quiet = (*poller)->Wait(none, std::chrono::milliseconds(0));
    ASSERT_TRUE(quiet.has_value());
    EXPECT_FALSE(*quiet);
}

}  // namespace
}  // namespace launcher
