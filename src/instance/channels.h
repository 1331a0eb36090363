// The launcher's two loopback channels: port 13730, where a later start of the launcher hands
// over its deep link, and port 13731, where running game clients register to receive later
// deep links for their application instead of a second copy being started.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/socket.h"
#include "core/error.h"
#include "core/uuid.h"

namespace launcher::instance {

using platform::Connection;
using platform::Listener;

// The launcher's loopback ports: later starts of the launcher, and game clients.
inline constexpr std::uint16_t InstancePort = 13730;
inline constexpr std::uint16_t GameClientPort = 13731;

// Bounds that keep any local client from tying the launcher up: the largest deep link or
// registration line, how long a connection may stay silent before it is closed, how many
// connections may wait for their message at once, and how many links are processed at once.
inline constexpr size_t MaxMessageSize = 64 * 1024;
inline constexpr std::chrono::milliseconds IdleTimeout{5000};
inline constexpr size_t MaxWaitingConnections = 4096;
inline constexpr size_t MaxLinkWorkers = 4;
inline constexpr size_t MaxQueuedLinks = 1024;

// Process-wide map from application id text to a registered game client's connection.
// Entries are added or replaced; none is ever removed. A replaced connection is closed.
class GameClientRegistry {
public:
    void Register(const std::string& appId, std::shared_ptr<Connection> connection);
    std::shared_ptr<Connection> Find(const std::string& appId) const;

private:
    mutable std::mutex m_mutex;
    std::map<std::string, std::shared_ptr<Connection>> m_clients;
};

// The registry of this process, created before the window opens.
GameClientRegistry& ProcessGameClients();

struct ChannelOptions {
    std::uint16_t instancePort = InstancePort;
    std::uint16_t gameClientPort = GameClientPort;
};

class Channels {
public:
    using LaunchApp = std::function<Result<void>(const Uuid&)>;

    Channels(GameClientRegistry& registry, LaunchApp launch, ChannelOptions options = {});
    ~Channels();

    // Listener loops; each returns only when its port cannot be bound or Stop() is called.
    void StartFirstInstance();
    void StartGameClientListener();

    // One connection read to its end by the calling thread (the listener loops read without
    // waiting and call the same steps).
    void HandleGameClientConnection(std::shared_ptr<Connection> connection);
    void ProcessDeepLink(const std::string& link);

    // The ports the loops listen on once they do (0 for a requested port 0 until then).
    std::optional<std::uint16_t> WaitInstancePort(std::chrono::milliseconds timeout);
    std::optional<std::uint16_t> WaitGameClientPort(std::chrono::milliseconds timeout);

    // Waits until both listener loops have settled: each has bound its port or given up (a
    // port that cannot be bound). False when the time-out passed first.
    bool WaitListenersSettled(std::chrono::milliseconds timeout);

    // Ends both loops (tests; the launcher's loops run until the process ends).
    void Stop();

private:
    enum class Kind { Instance, GameClient };
    struct Waiting;
    class Loop;
    void serve(Kind kind);
    bool admit(Connection& connection, std::uint16_t port);
    // What one connection has sent so far: true when it is finished with (handed on or closed).
    bool advance(Kind kind, Waiting& waiting, std::uint16_t port);
    // Closes a hand-over's connection and logs what it brought; the link, when it brought one.
    std::optional<std::string> finishHandOver(Connection& connection, Result<std::string> data);
    void acceptRegistration(std::shared_ptr<Connection> connection, Result<std::string> line);
    // Processes a received link on a worker thread; a full queue drops it with a log line.
    void queueLink(std::string link);
    void linkWorker();
    std::optional<std::uint16_t> waitPort(std::unique_ptr<Listener>& slot, std::chrono::milliseconds timeout);

    GameClientRegistry& m_registry;
    LaunchApp m_launch;
    ChannelOptions m_options;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::unique_ptr<Listener> m_instanceListener;
    std::unique_ptr<Listener> m_gameClientListener;
    std::atomic<bool> m_stopping{false};
    std::vector<platform::Poller*> m_pollers;  // of the running loops, woken by Stop
    std::deque<std::string> m_links;           // received links waiting for a worker
    size_t m_workers = 0;                      // worker threads running
    size_t m_idleWorkers = 0;
    int m_settledLoops = 0;  // listener loops that have bound their port or given up
};

// The forwarding side: a launcher started while another runs writes its deep link to the
// probe's connection, ends its sending side and waits (at most the idle time-out) for the
// running launcher to close the connection, so that its socket is still its own while the
// running launcher checks who sent the link. Returns the process's exit code (always 0).
int StartSubsequentInstance(Connection& connection, std::string_view deepLink);

}  // namespace launcher::instance
