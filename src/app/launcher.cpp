#include "app/launcher.h"

#include <thread>

#include "core/quote.h"
#include "core/text.h"

namespace launcher::app {

Launcher::Launcher(platform::System& system, LauncherOptions options)
    : m_system(system),
      m_options(std::move(options)),
      m_folder(system),
      m_catalogue(m_events, m_folder, system, m_options),
      m_library(m_events, m_folder, m_catalogue, system, m_options, m_updateAvailability),
      m_selfUpdate(m_events, m_folder, m_catalogue, system, m_options, m_updateAvailability),
      m_channels(std::make_unique<instance::Channels>(
          instance::ProcessGameClients(), [this](const Uuid& id) { return m_library.LaunchApp(id); },
          instance::ChannelOptions{static_cast<std::uint16_t>(m_options.instancePort),
                                   static_cast<std::uint16_t>(m_options.gameClientPort)})) {}

void Launcher::StopChannels() {
    m_channels->Stop();
    std::lock_guard lock(m_servicesMutex);
    if (m_handOverThread.joinable()) m_handOverThread.join();
    if (m_instanceThread.joinable()) m_instanceThread.join();
    if (m_gameClientThread.joinable()) m_gameClientThread.join();
}

Launcher::~Launcher() {
    StopChannels();
    // Waits for connections still being handled, while every service they may touch exists;
    // the library then waits for its recovery as it goes.
    m_channels.reset();
}

void Launcher::OnStartup(Context& ctx) {
    m_events.SetContext(ctx);
    startInstanceServices();
    // A hand-over to this launcher is confirmed once its listeners are up, on a thread of its
    // own so that start-up never waits for it.
    std::lock_guard lock(m_servicesMutex);
    if (!m_handOverThread.joinable()) m_handOverThread = std::thread([this] { m_selfUpdate.ResumeHandOver(); });
}

void Launcher::startInstanceServices() {
    // The listeners run until the process ends; a second start-up starts nothing new.
    {
        std::lock_guard lock(m_servicesMutex);
        if (m_instanceThread.joinable()) return;
        m_instanceThread = std::thread([this] { StartFirstInstance(); });
        m_gameClientThread = std::thread([this] { StartGameClientListener(); });
    }
    // Installs that a crash or a kill cut short are finished or rolled back off the start-up
    // path (removing a set-aside version can take long); every operation on an application
    // waits for it.
    m_library.StartRecovery();
    // The deep link is acted on once both listeners are up (or have given up their port), so
    // that a later start meanwhile already finds this launcher.
    if (!m_channels->WaitListenersSettled(std::chrono::seconds(10))) {
        Log(LogLevel::Warning, "the loopback listeners did not start in time");
    }
    if (!m_options.args.empty()) m_channels->ProcessDeepLink(m_options.args.front());
}

Result<void> Launcher::OpenUrl(const std::string& url) {
    if (url.empty()) {
        Log(LogLevel::Error, "url is empty");
        return Fail("url is empty", ErrorCode::InvalidArgument);
    }
    Result<void> opened;
    if (!StartsWithNoCase(url, "http://") && !StartsWithNoCase(url, "https://")) {
        opened = Fail("only http and https urls are opened, not " + Quote(url), ErrorCode::InvalidArgument);
    } else {
        opened = m_system.OpenUrl(url);
    }
    if (!opened) {
        return LogAndWrap(Ctx(), "failed to open url: ", opened.error());
    }
    return {};
}

}  // namespace launcher::app
