#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <cstring>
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
        EXPECT_EQ(StartSubsequentInstance(**conn, link), 0);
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
        EXPECT_EQ(StartSubsequentInstance(**conn, ""), 0);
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
    char byte = 0;
    EXPECT_EQ(::recv(first->Fd(), &byte, 1, 0), 0) << "the first client must hear nothing but the close";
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
