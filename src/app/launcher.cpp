#include "app/launcher.h"

#include <thread>

#include "app/staging.h"
#include "core/path.h"
#include "core/quote.h"
#include "core/text.h"
#include "log/logger.h"

namespace launcher::app {

namespace {

// Stands in for the shell's context until OnStartup: the page cannot hear events before the
// shell has handed over its context, and log lines still reach the process's log.
class NoContext final : public Context {
public:
    void Emit(const std::string&, nlohmann::ordered_json) override {}
    void Log(LogLevel level, const std::string& text) override {
        log::WriteAt(log::ProcessLogger(), level, text);
    }
    const CancelToken& Cancellation() const override { return m_never; }

private:
    CancelToken m_never;
};

NoContext& noContext() {
    static NoContext context;
    return context;
}

}  // namespace

Launcher::Launcher(platform::System& system, LauncherOptions options)
    : m_system(system),
      m_options(std::move(options)),
      m_channels(std::make_unique<instance::Channels>(
          instance::ProcessGameClients(), [this](const Uuid& id) { return LaunchApp(id); },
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
    if (m_recoveryThread.joinable()) m_recoveryThread.join();
    // Waits for connections still being handled, while every field they may touch exists.
    m_channels.reset();
}

void Launcher::OnStartup(Context& ctx) {
    {
        std::lock_guard lock(m_mutex);
        m_ctx = &ctx;
    }
    startInstanceServices();
    // A hand-over to this launcher is confirmed once its listeners are up, on a thread of its
    // own so that start-up never waits for it.
    std::lock_guard lock(m_servicesMutex);
    if (!m_handOverThread.joinable()) m_handOverThread = std::thread([this] { resumeHandOver(); });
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
    startRecovery();
    // The deep link is acted on once both listeners are up (or have given up their port), so
    // that a later start meanwhile already finds this launcher.
    if (!m_channels->WaitListenersSettled(std::chrono::seconds(10))) {
        Log(LogLevel::Warning, "the loopback listeners did not start in time");
    }
    if (!m_options.args.empty()) m_channels->ProcessDeepLink(m_options.args.front());
}

void Launcher::startRecovery() {
    std::lock_guard lock(m_recoveryMutex);
    if (m_recovery != Recovery::NotStarted) return;
    m_recovery = Recovery::Running;
    m_recoveryThread = std::thread([this] {
        if (auto folder = launcherDir(); folder) {
            if (auto recovered = RecoverAllAppFolders(*folder); !recovered) {
                Log(LogLevel::Warning, "failed to recover app directories: " + recovered.error().Message());
            }
        }
        std::lock_guard ended(m_recoveryMutex);
        m_recovery = Recovery::Done;
        m_recoveryEnded.notify_all();
    });
}

void Launcher::WaitForRecovery() {
    startRecovery();
    std::unique_lock lock(m_recoveryMutex);
    m_recoveryEnded.wait(lock, [this] { return m_recovery == Recovery::Done; });
}

void Launcher::StartFirstInstance() { m_channels->StartFirstInstance(); }

void Launcher::StartGameClientListener() { m_channels->StartGameClientListener(); }

Context& Launcher::Ctx() const {
    std::lock_guard lock(m_mutex);
    if (m_ctx != nullptr) return *m_ctx;
    return noContext();
}

void Launcher::EmitEvent(const std::string& name, nlohmann::ordered_json values) {
    std::lock_guard emitting(m_emitMutex);
    {
        std::lock_guard lock(m_mutex);
        m_lastEvent = name;
    }
    Ctx().Emit(name, std::move(values));
}

Launcher::ProgressEvents::ProgressEvents(Launcher& launcher, const model::AppV2& app)
    : m_launcher(launcher), m_stream(launcher.Ctx().OpenCountStream("app-update-progress", model::Encode(app))) {}

void Launcher::ProgressEvents::Send(std::uint64_t current, std::uint64_t total) {
    std::lock_guard emitting(m_launcher.m_emitMutex);
    {
        std::lock_guard lock(m_launcher.m_mutex);
        m_launcher.m_lastEvent = "app-update-progress";
    }
    m_stream->Send(current, total);
}

void Launcher::SetAppUpdateStatus(bool updating, const std::string& name, nlohmann::ordered_json values) {
    m_isUpdatingApp.store(updating);
    EmitEvent(name, std::move(values));
}

void Launcher::SetLauncherUpdateStatus(bool updating, const std::string& name, nlohmann::ordered_json values) {
    m_isUpdatingLauncher.store(updating);
    EmitEvent(name, std::move(values));
}

bool Launcher::GetIsUpdatingApp() const { return m_isUpdatingApp.load(); }

bool Launcher::TrySetIsUpdatingApp() {
    bool expected = false;
    return m_isUpdatingApp.compare_exchange_strong(expected, true);
}

Result<std::string> Launcher::GetLastEvent() const {
    std::lock_guard lock(m_mutex);
    return m_lastEvent;
}

std::shared_ptr<const model::LauncherV2> Launcher::Metadata() const {
    std::lock_guard lock(m_mutex);
    return m_metadata;
}

void Launcher::setMetadata(std::shared_ptr<const model::LauncherV2> metadata) {
    std::lock_guard lock(m_mutex);
    m_metadata.swap(metadata);
    // The old record (now in `metadata`) is released after the lock, outside the guard.
}

model::Status Launcher::StatusBlock() const {
    std::lock_guard lock(m_mutex);
    return m_status;
}

Result<std::string> Launcher::launcherDir() const {
    auto exe = m_system.ExecutablePath();
    if (!exe) return Fail(std::move(exe.error()));
    return path::Dir(*exe);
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
