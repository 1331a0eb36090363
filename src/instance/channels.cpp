#include "instance/channels.h"

#include <cstdio>
#include <thread>

#include <fmt/format.h>

#include "instance/deep_link.h"
#include "log/logger.h"

namespace launcher::instance {

namespace {

void printLine(const std::string& text) {
    const std::string line = text + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}

}  // namespace

void GameClientRegistry::Register(const std::string& appId, std::shared_ptr<Connection> connection) {
    std::lock_guard lock(m_mutex);
    // An earlier connection under the same id is forgotten but left open.
    if (auto it = m_clients.find(appId); it != m_clients.end()) {
        static std::mutex keepMutex;
        static std::vector<std::shared_ptr<Connection>> replaced;
        std::lock_guard keep(keepMutex);
        replaced.push_back(std::move(it->second));
    }
    m_clients[appId] = std::move(connection);
}

std::shared_ptr<Connection> GameClientRegistry::Find(const std::string& appId) const {
    std::lock_guard lock(m_mutex);
    auto it = m_clients.find(appId);
    return it == m_clients.end() ? nullptr : it->second;
}

GameClientRegistry& ProcessGameClients() {
    static GameClientRegistry registry;
    return registry;
}

Channels::Channels(GameClientRegistry& registry, LaunchApp launch, ChannelOptions options)
    : m_registry(registry), m_launch(std::move(launch)), m_options(options) {}

Channels::~Channels() {
    Stop();
    // Connection threads hold a pointer to this object; let them finish first.
    std::unique_lock lock(m_mutex);
    m_changed.wait(lock, [this] { return m_handlers.load() == 0; });
}

void Channels::Stop() {
    m_stopping = true;
    std::lock_guard lock(m_mutex);
    // Shutting the listening sockets down wakes the blocked accept calls.
    if (m_instanceListener) m_instanceListener->Shutdown();
    if (m_gameClientListener) m_gameClientListener->Shutdown();
    m_changed.notify_all();
}

bool Channels::admit(Connection& connection, std::uint16_t port) {
    // Only processes of the launcher's own user may hand over links or register: another
    // user's process must not be able to start applications or read this user's links.
    auto same = connection.PeerIsSameUser();
    if (same && *same) return true;
    log::ProcessLogger().Error(fmt::format("Refused a connection on port {} from another user{}\n", port,
                                           same ? "" : ": " + same.error().Message()));
    (void)connection.Close();
    return false;
}

void Channels::serve(std::uint16_t port, const char* listenError, const char* acceptError, bool acceptErrorHasColon,
                     std::unique_ptr<Listener>& slot, Handler handler) {
    auto listener = Listener::Listen(port);
    if (!listener) {
        log::ProcessLogger().Error(fmt::format("{}{}\n", listenError, listener.error().Message()));
        return;
    }
    Listener* raw = nullptr;
    {
        std::lock_guard lock(m_mutex);
        if (m_stopping) return;
        slot = std::move(*listener);
        raw = slot.get();
        m_changed.notify_all();
    }
    // The loop runs until the process ends; only Stop() makes accept fail for good.
    while (true) {
        auto accepted = raw->Accept();
        if (m_stopping) {
            std::lock_guard lock(m_mutex);
            if (auto closed = raw->Close(); !closed) {
                log::ProcessLogger().Error(fmt::format("Error closing listener: {}\n", closed.error().Message()));
            }
            return;
        }
        if (!accepted) {
            log::ProcessLogger().Error(fmt::format("{}{}{}\n", acceptError, acceptErrorHasColon ? " " : "",
                                                   accepted.error().Message()));
            continue;
        }
        auto connection = std::move(*accepted);
        if (!admit(*connection, raw->Port())) continue;
        ++m_handlers;
        std::thread([this, handler, c = std::move(connection)]() mutable {
            handler(std::move(c));
            std::lock_guard lock(m_mutex);
            --m_handlers;
            m_changed.notify_all();
        }).detach();
    }
}

void Channels::StartFirstInstance() {
    serve(m_options.instancePort, "error starting listener: ", "Error accepting connection: ", false,
          m_instanceListener,
          [this](std::unique_ptr<Connection> c) { handleSubsequentLauncherInstanceConnection(std::move(c)); });
}

void Channels::StartGameClientListener() {
    serve(m_options.gameClientPort, "Error starting listener: ", "Error accepting game client connection:", true,
          m_gameClientListener,
          [this](std::unique_ptr<Connection> c) { handleGameClientConnection(std::shared_ptr<Connection>(std::move(c))); });
}

void Channels::handleSubsequentLauncherInstanceConnection(std::unique_ptr<Connection> connection) {
    auto data = connection->ReadToEnd();
    if (!data) {
        log::ProcessLogger().Error(fmt::format("Error reading data: {}\n", data.error().Message()));
    } else {
        log::ProcessLogger().Print(fmt::format("Received deep link: {}\n", *data));
        processDeepLink(*data);
    }
    if (auto closed = connection->Close(); !closed) {
        log::ProcessLogger().Error(fmt::format("Error closing connection: {}\n", closed.error().Message()));
    }
}

void Channels::handleGameClientConnection(std::shared_ptr<Connection> connection) {
    auto closeConnection = [&] {
        if (auto closed = connection->Close(); !closed) {
            printLine("Error closing game client connection: " + closed.error().Message());
        }
    };
    auto line = connection->ReadLine(4096);
    if (!line) {
        printLine("Error reading message from game client: " + line.error().Message());
        closeConnection();
        return;
    }
    auto appId = RegistrationAppId(*line);
    if (!appId) {
        printLine("Error parsing message from game client: " + appId.error().Message());
        closeConnection();
        return;
    }
    m_registry.Register(*appId, connection);
    log::ProcessLogger().Print(fmt::format("Game client connected for app id: {}\n", *appId));
}

void Channels::processDeepLink(const std::string& link) {
    log::ProcessLogger().Print(fmt::format("Processing deep link: {}\n", link));
    auto appId = DeepLinkAppId(link);
    if (!appId) {
        log::ProcessLogger().Error(fmt::format("Error parsing deep link: {}\n", appId.error().Message()));
        return;
    }
    if (appId->empty()) {
        log::ProcessLogger().Error(fmt::format("Error parsing app id: {}\n", *appId));
        return;
    }
    // A running game client of the application gets the link instead of a second copy.
    if (auto client = m_registry.Find(*appId)) {
        if (auto sent = client->WriteAll(link); !sent) {
            log::ProcessLogger().Error(fmt::format("Error sending deep link: {}\n", sent.error().Message()));
        }
        return;
    }
    auto id = Uuid::Parse(*appId);
    if (!id || id->IsNil()) {
        log::ProcessLogger().Error(fmt::format("Error parsing app id: {}\n", *appId));
        return;
    }
    if (auto launched = m_launch(*id); !launched) {
        log::ProcessLogger().Error(fmt::format("Error launching app: {}\n", launched.error().Message()));
    }
}

std::optional<std::uint16_t> Channels::waitPort(std::unique_ptr<Listener>& slot, std::chrono::milliseconds timeout) {
    std::unique_lock lock(m_mutex);
    if (!m_changed.wait_for(lock, timeout, [&] { return slot != nullptr || m_stopping.load(); })) return std::nullopt;
    if (!slot) return std::nullopt;
    return slot->Port();
}

std::optional<std::uint16_t> Channels::WaitInstancePort(std::chrono::milliseconds timeout) {
    return waitPort(m_instanceListener, timeout);
}

std::optional<std::uint16_t> Channels::WaitGameClientPort(std::chrono::milliseconds timeout) {
    return waitPort(m_gameClientListener, timeout);
}

int startSubsequentInstance(Connection& connection, std::string_view deepLink) {
    auto& logger = log::ProcessLogger();
    if (deepLink.empty()) {
        logger.Print("No deep link found, exiting subsequent instance\n");
        return 0;
    }
    logger.Print(fmt::format("Starting subsequent instance with args: {}\n", deepLink));
    if (auto sent = connection.WriteAll(deepLink); !sent) {
        logger.Error(fmt::format("Error sending deep link: {}\n", sent.error().Message()));
        return 0;
    }
    if (auto closed = connection.Close(); !closed) {
        logger.Error(fmt::format("Error closing connection: {}\n", closed.error().Message()));
    }
    return 0;
}

}  // namespace launcher::instance
