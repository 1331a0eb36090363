// The launcher's two loopback channels: port 13730, where a later start of the launcher hands
// over its deep link, and port 13731, where running game clients register to receive later
// deep links for their application instead of a second copy being started.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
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

// The written loopback ports: later starts of the launcher, and game clients.
inline constexpr std::uint16_t InstancePort = 13730;
inline constexpr std::uint16_t GameClientPort = 13731;

// Process-wide map from application id text to a registered game client's connection.
// Entries are added or replaced; none is ever removed.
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

    void handleSubsequentLauncherInstanceConnection(std::unique_ptr<Connection> connection);
    void handleGameClientConnection(std::shared_ptr<Connection> connection);
    void processDeepLink(const std::string& link);

    // The ports the loops listen on once they do (0 for a requested port 0 until then).
    std::optional<std::uint16_t> WaitInstancePort(std::chrono::milliseconds timeout);
    std::optional<std::uint16_t> WaitGameClientPort(std::chrono::milliseconds timeout);

    // Ends both loops (tests; the launcher's loops run until the process ends).
    void Stop();

private:
    using Handler = std::function<void(std::unique_ptr<Connection>)>;
    void serve(std::uint16_t port, const char* listenError, const char* acceptError, bool acceptErrorHasColon,
               std::unique_ptr<Listener>& slot, Handler handler);
    bool admit(Connection& connection, std::uint16_t port);
    std::optional<std::uint16_t> waitPort(std::unique_ptr<Listener>& slot, std::chrono::milliseconds timeout);

    GameClientRegistry& m_registry;
    LaunchApp m_launch;
    ChannelOptions m_options;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::unique_ptr<Listener> m_instanceListener;
    std::unique_ptr<Listener> m_gameClientListener;
    std::atomic<bool> m_stopping{false};
    std::atomic<int> m_handlers{0};
};

// The forwarding side: a launcher started while another runs writes its deep link to the
// probe's connection and closes it. Returns the process's exit code (always 0).
int startSubsequentInstance(Connection& connection, std::string_view deepLink);

}  // namespace launcher::instance
