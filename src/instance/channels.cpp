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
    std::shared_ptr<Connection> replaced;
    {
        std::lock_guard lock(m_mutex);
        auto& slot = m_clients[appId];
        replaced = std::move(slot);
        slot = std::move(connection);
    }
    // The earlier client of the same id gets nothing more; its connection is closed rather
    // than left open for good.
    if (replaced) (void)replaced->Close();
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
    // Worker threads hold a pointer to this object; let them finish first.
    std::unique_lock lock(m_mutex);
    m_changed.wait(lock, [this] { return m_workers == 0; });
}

void Channels::Stop() {
    m_stopping = true;
    std::lock_guard lock(m_mutex);
    for (platform::Poller* poller : m_pollers) poller->Wake();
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

// A connection accepted by a listener loop, waiting for its whole message.
struct Channels::Waiting {
    std::shared_ptr<Connection> connection;
    std::string data;
    std::chrono::steady_clock::time_point deadline;
};

// One listener loop: its listener and poller, and the connections that have not sent their
// whole message yet. It counts as settled (its port bound, or given up) on every way out.
class Channels::Loop {
public:
    Loop(Channels& channels, Kind kind) : m_channels(channels), m_kind(kind) {}
    ~Loop() {
        if (m_settled) return;
        std::lock_guard lock(m_channels.m_mutex);
        ++m_channels.m_settledLoops;
        m_channels.m_changed.notify_all();
    }
    Loop(const Loop&) = delete;
    Loop& operator=(const Loop&) = delete;

    // Binds the port and hands the listener to the channels, where Stop and the waits for the
    // port find it; false when the loop ends here (the port cannot be bound, or Stop came first).
    bool Listen() {
        const bool instance = m_kind == Kind::Instance;
        auto listener = Listener::Listen(instance ? m_channels.m_options.instancePort : m_channels.m_options.gameClientPort);
        if (!listener) {
            logStartFailure(listener.error());
            return false;
        }
        auto poller = platform::Poller::Create();
        if (poller) {
            if (auto nonBlocking = (*listener)->SetNonBlocking(); !nonBlocking) poller = Fail(std::move(nonBlocking.error()));
        }
        if (!poller) {
            logStartFailure(poller.error());
            return false;
        }
        m_poller = std::move(*poller);
        if (!publish(std::move(*listener))) return false;
        m_port = m_listener->Port();
        return true;
    }

    // One thread waits on the listener and on every connection that has not sent its whole
    // message yet, so an idle or slow client costs a socket, never a thread.
    void Run() {
        while (!m_channels.m_stopping) {
            const auto timeout = prepareWait();
            if (auto waited = m_poller->Wait(m_items, timeout); !waited) {
                log::ProcessLogger().Error(fmt::format("Error waiting for connections: {}\n", waited.error().Message()));
                break;
            }
            if (m_channels.m_stopping) break;
            serviceWaiting();
            if (m_items[0].ready) acceptAll();
        }
    }

    // Closes the waiting connections and the listener, and takes the poller off the channels.
    void Close() {
        std::lock_guard lock(m_channels.m_mutex);
        for (Waiting& w : m_waiting) (void)w.connection->Close();
        std::erase(m_channels.m_pollers, m_poller.get());
        if (auto closed = m_listener->Close(); !closed) {
            log::ProcessLogger().Error(fmt::format("Error closing listener: {}\n", closed.error().Message()));
        }
    }

private:
    void logStartFailure(const Error& error) {
        log::ProcessLogger().Error(fmt::format(
            "{}{}\n", m_kind == Kind::Instance ? "error starting listener: " : "Error starting listener: ", error.Message()));
    }

    bool publish(std::unique_ptr<Listener> listener) {
        std::unique_ptr<Listener>& slot =
            m_kind == Kind::Instance ? m_channels.m_instanceListener : m_channels.m_gameClientListener;
        std::lock_guard lock(m_channels.m_mutex);
        if (m_channels.m_stopping) return false;
        slot = std::move(listener);
        m_listener = slot.get();
        m_channels.m_pollers.push_back(m_poller.get());
        ++m_channels.m_settledLoops;
        m_settled = true;
        m_channels.m_changed.notify_all();
        return true;
    }

    // The listener and every waiting connection as the poller's items, and how long the wait
    // may last: until the nearest connection's silence runs out, or for good when none waits.
    std::chrono::milliseconds prepareWait() {
        m_items.clear();
        m_items.push_back({m_listener->Fd(), false});
        auto timeout = std::chrono::milliseconds(-1);
        const auto now = std::chrono::steady_clock::now();
        for (const Waiting& w : m_waiting) {
            m_items.push_back({w.connection->Fd(), false});
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(w.deadline - now) + std::chrono::milliseconds(1);
            if (timeout.count() < 0 || left < timeout) timeout = std::max(left, std::chrono::milliseconds(0));
        }
        return timeout;
    }

    // Messages that arrived, connections that closed, and those silent for too long.
    void serviceWaiting() {
        const auto later = std::chrono::steady_clock::now();
        std::vector<Waiting> still;
        still.reserve(m_waiting.size());
        for (size_t i = 0; i < m_waiting.size(); ++i) {
            Waiting& w = m_waiting[i];
            if (m_items[i + 1].ready) {
                if (m_channels.advance(m_kind, w, m_port)) continue;
                w.deadline = later + IdleTimeout;
            } else if (later >= w.deadline) {
                log::ProcessLogger().Error(fmt::format("Closed a connection on port {} that sent nothing for {} s\n", m_port,
                                                       IdleTimeout.count() / 1000));
                (void)w.connection->Close();
                continue;
            }
            still.push_back(std::move(w));
        }
        m_waiting = std::move(still);
    }

    // Takes every connection the listener has ready; each one joins the waiting ones.
    void acceptAll() {
        while (true) {
            auto accepted = m_listener->TryAccept();
            if (!accepted) {
                if (m_kind == Kind::Instance) {
                    log::ProcessLogger().Error(fmt::format("Error accepting connection: {}\n", accepted.error().Message()));
                } else {
                    log::ProcessLogger().Error(
                        fmt::format("Error accepting game client connection: {}\n", accepted.error().Message()));
                }
                break;
            }
            if (!*accepted) break;
            admitWaiting(std::move(*accepted));
        }
    }

    // The sender is checked at once, while its socket is surely still open; a connection
    // beyond the bound, or one that cannot read without blocking, is closed.
    void admitWaiting(std::shared_ptr<Connection> connection) {
        if (!m_channels.admit(*connection, m_port)) return;
        if (m_waiting.size() >= MaxWaitingConnections) {
            log::ProcessLogger().Error(fmt::format("Refused a connection on port {}: {} connections are already waiting\n",
                                                   m_port, m_waiting.size()));
            (void)connection->Close();
            return;
        }
        if (auto nonBlocking = connection->SetNonBlocking(true); !nonBlocking) {
            log::ProcessLogger().Error(fmt::format("Error reading data: {}\n", nonBlocking.error().Message()));
            (void)connection->Close();
            return;
        }
        m_waiting.push_back(Waiting{std::move(connection), {}, std::chrono::steady_clock::now() + IdleTimeout});
    }

    Channels& m_channels;
    const Kind m_kind;
    bool m_settled = false;
    std::unique_ptr<platform::Poller> m_poller;
    Listener* m_listener = nullptr;
    std::uint16_t m_port = 0;
    std::vector<Waiting> m_waiting;
    std::vector<platform::Poller::Item> m_items;
};

void Channels::serve(Kind kind) {
    Loop loop(*this, kind);
    // A window closed before the listeners started: they never bind.
    if (m_stopping) return;
    if (!loop.Listen()) return;
    loop.Run();
    loop.Close();
}

bool Channels::advance(Kind kind, Waiting& w, std::uint16_t port) {
    const size_t room = MaxMessageSize + 1 - std::min(w.data.size(), MaxMessageSize + 1);
    auto got = w.connection->ReadAvailable(w.data, room);
    if (!got) {
        if (kind == Kind::Instance) {
            (void)finishHandOver(*w.connection, Fail(std::move(got.error())));
        } else {
            acceptRegistration(w.connection, Fail(std::move(got.error())));
        }
        return true;
    }
    if (kind == Kind::GameClient) {
        if (const size_t lf = w.data.find('\n'); lf != std::string::npos && lf < MaxMessageSize) {
            w.data.resize(lf + 1);
            (void)w.connection->SetNonBlocking(false);
            acceptRegistration(w.connection, std::move(w.data));
            return true;
        }
    }
    if (w.data.size() > MaxMessageSize) {
        log::ProcessLogger().Error(fmt::format("Closed a connection on port {}: its message is longer than {} bytes\n", port,
                                               MaxMessageSize));
        (void)w.connection->Close();
        return true;
    }
    if (!got->end) return false;
    if (kind == Kind::Instance) {
        if (auto link = finishHandOver(*w.connection, std::move(w.data))) queueLink(std::move(*link));
    } else {
        acceptRegistration(w.connection, Fail(Error("EOF")));
    }
    return true;
}

std::optional<std::string> Channels::finishHandOver(Connection& connection, Result<std::string> data) {
    // The connection closes before the link is processed (which may take long): the
    // forwarding launcher waits for this close and can end at once.
    if (auto closed = connection.Close(); !closed) {
        log::ProcessLogger().Error(fmt::format("Error closing connection: {}\n", closed.error().Message()));
    }
    if (!data) {
        log::ProcessLogger().Error(fmt::format("Error reading data: {}\n", data.error().Message()));
        return std::nullopt;
    }
    log::ProcessLogger().Print(fmt::format("Received deep link: {}\n", *data));
    return std::move(*data);
}

void Channels::acceptRegistration(std::shared_ptr<Connection> connection, Result<std::string> line) {
    auto closeConnection = [&] {
        if (auto closed = connection->Close(); !closed) {
            printLine("Error closing game client connection: " + closed.error().Message());
        }
    };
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

void Channels::queueLink(std::string link) {
    std::unique_lock lock(m_mutex);
    if (m_links.size() >= MaxQueuedLinks) {
        log::ProcessLogger().Error(fmt::format("Dropped a deep link: {} links are waiting already\n", m_links.size()));
        return;
    }
    m_links.push_back(std::move(link));
    if (m_idleWorkers > 0 || m_workers >= MaxLinkWorkers) {
        m_changed.notify_all();
        return;
    }
    ++m_workers;
    try {
        std::thread([this] { linkWorker(); }).detach();
    } catch (const std::system_error& e) {
        --m_workers;
        log::ProcessLogger().Error(fmt::format("Error starting a thread for a deep link: {}\n", e.what()));
        if (m_workers > 0) return;  // a running worker takes it
        // No worker at all: the link is processed here rather than lost.
        std::string queued = std::move(m_links.front());
        m_links.pop_front();
        lock.unlock();
        ProcessDeepLink(queued);
    }
}

void Channels::linkWorker() {
    std::unique_lock lock(m_mutex);
    while (true) {
        ++m_idleWorkers;
        m_changed.wait(lock, [this] { return !m_links.empty() || m_stopping.load(); });
        --m_idleWorkers;
        if (m_links.empty()) break;
        std::string link = std::move(m_links.front());
        m_links.pop_front();
        lock.unlock();
        ProcessDeepLink(link);
        lock.lock();
    }
    --m_workers;
    m_changed.notify_all();
}

void Channels::StartFirstInstance() { serve(Kind::Instance); }

void Channels::StartGameClientListener() { serve(Kind::GameClient); }

void Channels::HandleGameClientConnection(std::shared_ptr<Connection> connection) {
    auto line = connection->ReadLine(4096, MaxMessageSize);
    acceptRegistration(connection, std::move(line));
}

void Channels::ProcessDeepLink(const std::string& link) {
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

bool Channels::WaitListenersSettled(std::chrono::milliseconds timeout) {
    std::unique_lock lock(m_mutex);
    return m_changed.wait_for(lock, timeout, [&] { return m_settledLoops >= 2 || m_stopping.load(); });
}

std::optional<std::uint16_t> Channels::WaitInstancePort(std::chrono::milliseconds timeout) {
    return waitPort(m_instanceListener, timeout);
}

std::optional<std::uint16_t> Channels::WaitGameClientPort(std::chrono::milliseconds timeout) {
    return waitPort(m_gameClientListener, timeout);
}

int StartSubsequentInstance(Connection& connection, std::string_view deepLink) {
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
    // End of stream ends the message; the socket stays ours until the running launcher has
    // read it and closed its side.
    if (auto ended = connection.CloseWrite(); !ended) {
        logger.Error(fmt::format("Error sending deep link: {}\n", ended.error().Message()));
        return 0;
    }
    if (auto waited = connection.WaitForPeerClose(IdleTimeout); !waited) {
        logger.Error(fmt::format("Error waiting for the running launcher: {}\n", waited.error().Message()));
    } else if (!*waited) {
        logger.Error("The running launcher did not close the connection in time\n");
    }
    if (auto closed = connection.Close(); !closed) {
        logger.Error(fmt::format("Error closing connection: {}\n", closed.error().Message()));
    }
    return 0;
}

}  // namespace launcher::instance
