// The single-instance channel and the game-client link, what only Linux shows: another user's
// connections and listeners (made as root), an IPv6 socket that takes IPv4 connections, a
// client gone before its link is written, many idle connections within the descriptor limit
// and an empty hand-over. The tests run as an ordinary user too
// (instance_test_as_nobody).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <thread>

#include "instance/channels_fixture.h"

namespace launcher::instance {
namespace {

using ::testing::HasSubstr;

TEST_F(ChannelsTest, AnEmptyHandOverIsLoggedAndIgnored) {
    {
        auto conn = Connection::Dial(instancePort, 1s);
        ASSERT_TRUE(conn.has_value());
        EXPECT_EQ(StartSubsequentInstance(**conn, ""), 0);
        // The socket stays until the link is handled: a peer whose socket has already gone
        // cannot be shown to be this user's, and is refused instead. The end of the message is
        // told by closing the sending half alone.
        (void)(*conn)->CloseWrite();
        ASSERT_TRUE(waitForLog("ERROR | Error parsing app id: \n\n")) << logged();
    }
    const std::string log = logged();
    EXPECT_THAT(log, HasSubstr("No deep link found, exiting subsequent instance\n"));
    EXPECT_THAT(log, HasSubstr("Received deep link: \nProcessing deep link: \nERROR | Error parsing app id: \n\n"));
    std::lock_guard lock(mutex);
    EXPECT_TRUE(launched.empty());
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
    channels->ProcessDeepLink("x://y?appId=gone");
    channels->ProcessDeepLink("x://y?appId=gone");
    EXPECT_THAT(logged(), HasSubstr("ERROR | Error sending deep link: write: broken pipe\n\n"));
    std::lock_guard lock(mutex);
    EXPECT_TRUE(launched.empty());
    EXPECT_NE(registry.Find("gone"), nullptr);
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

TEST_F(ChannelsTest, ADualStackClientIsRecognisedAsTheSameUser) {
    const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_port = htons(instancePort);
    ASSERT_EQ(::inet_pton(AF_INET6, "::ffff:127.0.0.1", &addr.sin6_addr), 1);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    Connection client(fd);
    ASSERT_TRUE(client.WriteAll(std::string("launcher://open?appId=") + kId));
    ASSERT_TRUE(client.CloseWrite());
    auto closed = client.WaitForPeerClose(10s);
    ASSERT_TRUE(closed && *closed);
    ASSERT_TRUE(waitUntil([&] { return launched.size() == 1; })) << logged();
    EXPECT_THAT(logged(), ::testing::Not(HasSubstr("Refused")));
}

TEST_F(ChannelsTest, IdleConnectionsHoldNoThreadAndLinksStillArrive) {
    // Each idle connection takes two descriptors here (both ends live in this process).
    rlimit limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    constexpr size_t kIdle = 1000;
    if (limit.rlim_cur < 2 * kIdle + 200) {
        limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, 2 * kIdle + 200);
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
    }
    if (limit.rlim_cur < 2 * kIdle + 200) GTEST_SKIP() << "too few file descriptors allowed";
    const auto threads = [] {
        const std::string status = TempDir::Read("/proc/self/status");
        const size_t at = status.find("Threads:");
        return std::stoi(status.substr(at + 8));
    };
    const int before = threads();
    std::vector<std::unique_ptr<Connection>> idle;
    for (size_t i = 0; i < kIdle; ++i) {
        auto conn = Connection::Dial(i % 2 == 0 ? instancePort : clientPort, 5s);
        ASSERT_TRUE(conn.has_value()) << i << ": " << conn.error().Message();
        idle.push_back(std::move(*conn));
    }
    forward(std::string("launcher://open?appId=") + kId);
    ASSERT_TRUE(waitUntil([&] { return launched.size() == 1; })) << logged();
    // A game client still registers past them too.
    auto client = registerClient("{\"appId\":\"late\"}\n");
    ASSERT_TRUE(waitForLog("Game client connected for app id: late\n"));
    EXPECT_LT(threads() - before, 10) << "idle connections must not hold threads";
}

// A raw listener on the address form given, on a free port: the forms a program may use to
// take 127.0.0.1's connections (IPv4 loopback or any, and IPv6 sockets that take IPv4
// connections through mapped addresses). The descriptor, or -1; the port goes to `port`.
struct ListenerForm {
    const char* name;
    int family;
    const char* address;
};

int listenOn(const ListenerForm& form, std::uint16_t& port) {
    const int fd = ::socket(form.family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_storage storage{};
    socklen_t length = 0;
    if (form.family == AF_INET) {
        auto* addr = reinterpret_cast<sockaddr_in*>(&storage);
        addr->sin_family = AF_INET;
        ::inet_pton(AF_INET, form.address, &addr->sin_addr);
        length = sizeof *addr;
    } else {
        const int off = 0;
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
        auto* addr = reinterpret_cast<sockaddr_in6*>(&storage);
        addr->sin6_family = AF_INET6;
        ::inet_pton(AF_INET6, form.address, &addr->sin6_addr);
        length = sizeof *addr;
    }
    if (::bind(fd, reinterpret_cast<sockaddr*>(&storage), length) != 0 || ::listen(fd, 8) != 0) {
        ::close(fd);
        return -1;
    }
    length = sizeof storage;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &length);
    port = ntohs(form.family == AF_INET ? reinterpret_cast<sockaddr_in*>(&storage)->sin_port
                                        : reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port);
    return fd;
}

const ListenerForm kListenerForms[] = {
    {"127.0.0.1", AF_INET, "127.0.0.1"},
    {"0.0.0.0", AF_INET, "0.0.0.0"},
    {"::ffff:0.0.0.0", AF_INET6, "::ffff:0.0.0.0"},
    {"::ffff:127.0.0.1", AF_INET6, "::ffff:127.0.0.1"},
    {":: dual-stack", AF_INET6, "::"},
};

// A launcher that connects to a listener asks who owns the listener's side of the connection
// it holds: the answer is right for every form of listener, its own user's and another's.
TEST(ListenerOwnerTest, TheConnectingSideTellsWhoseListenerItReached) {
    for (const ListenerForm& form : kListenerForms) {
        SCOPED_TRACE(form.name);
        std::uint16_t port = 0;
        const int own = listenOn(form, port);
        ASSERT_GE(own, 0) << std::strerror(errno);
        auto conn = Connection::Dial(port, 1s);
        ASSERT_TRUE(conn.has_value()) << conn.error().Message();
        auto mine = (*conn)->PeerIsSameUser();
        ::close(own);
        ASSERT_TRUE(mine.has_value()) << mine.error().Message();
        EXPECT_TRUE(*mine);
    }

    if (::geteuid() != 0) return;  // another user's listener needs root to make
    for (const ListenerForm& form : kListenerForms) {
        SCOPED_TRACE(form.name);
        int ready[2];
        ASSERT_EQ(::pipe(ready), 0);
        const pid_t child = ::fork();
        if (child == 0) {
            ::close(ready[0]);
            if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
            std::uint16_t port = 0;
            if (listenOn(form, port) < 0) ::_exit(4);
            (void)!::write(ready[1], &port, sizeof port);
            ::pause();
            ::_exit(0);
        }
        ASSERT_GT(child, 0);
        ::close(ready[1]);
        std::uint16_t theirPort = 0;
        const bool told = ::read(ready[0], &theirPort, sizeof theirPort) == static_cast<ssize_t>(sizeof theirPort);
        ::close(ready[0]);
        Result<bool> theirs = Fail("not asked");
        if (told) {
            auto conn = Connection::Dial(theirPort, 1s);
            theirs = conn ? (*conn)->PeerIsSameUser() : Fail(conn.error());
        }
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
        ASSERT_TRUE(told);
        ASSERT_TRUE(theirs.has_value()) << theirs.error().Message();
        EXPECT_FALSE(*theirs);
    }
}

}  // namespace
}  // namespace launcher::instance
