// The launcher's events and its two update flags: the context that the shell hands over (or a
// stand-in before it), the name of the last event sent, and the order in which concurrent
// emits reach the page. Every service sends through one Events; none holds the context itself.
#pragma once

#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "core/context.h"
#include "model/model.h"

namespace launcher::app {

class Events {
public:
    Events() = default;
    Events(const Events&) = delete;
    Events& operator=(const Events&) = delete;

    // Keeps the shell's context: events, log lines and requests go through it from now on.
    void SetContext(Context& ctx);
    // The context given to SetContext, or a stand-in before it: events are dropped, log lines
    // go to the process's log and requests are never cancelled.
    Context& Ctx() const;
    void Log(LogLevel level, const std::string& text) const { Ctx().Log(level, text); }

    // Records `name` as the last event, then sends it with its values (a JSON array, one
    // element per value) to the page. Concurrent emits are ordered, and LastEvent always
    // names the one the page received last.
    void Emit(const std::string& name, nlohmann::ordered_json values = nlohmann::ordered_json::array());
    // The same after setting the application's, or the launcher's, update flag to `updating`.
    void SetAppUpdateStatus(bool updating, const std::string& name,
                            nlohmann::ordered_json values = nlohmann::ordered_json::array());
    void SetLauncherUpdateStatus(bool updating, const std::string& name,
                                 nlohmann::ordered_json values = nlohmann::ordered_json::array());
    std::string LastEvent() const;

    bool IsUpdatingApp() const { return m_isUpdatingApp.load(); }
    bool IsUpdatingLauncher() const { return m_isUpdatingLauncher.load(); }
    // Sets the application flag only when it was off; true when this call set it. A check
    // followed by a separate set would let two installs start together.
    bool TrySetIsUpdatingApp();

    // The "app-update-progress" events of one install: the record is encoded once, and each
    // report is recorded as the last event and sent like any other event.
    class AppProgress {
    public:
        AppProgress(Events& events, const model::AppV2& app);
        void Send(std::uint64_t current, std::uint64_t total);

    private:
        Events& m_events;
        std::unique_ptr<CountStream> m_stream;
    };

    // The values of an event about one application: its record first, then the rest.
    static nlohmann::ordered_json AppValues(const nlohmann::ordered_json& app,
                                            std::initializer_list<nlohmann::ordered_json> rest = {});

private:
    void setLastEvent(const std::string& name);

    // Guards the context and the last event's name.
    mutable std::mutex m_mutex;
    Context* m_ctx = nullptr;
    std::string m_lastEvent;

    std::atomic<bool> m_isUpdatingLauncher{false};
    std::atomic<bool> m_isUpdatingApp{false};

    // Held while an event's name is recorded and the event handed to the context, so the two
    // happen in the same order for every thread. Recursive, because a context may answer an
    // event by emitting another on the same thread.
    std::recursive_mutex m_emitMutex;
};

}  // namespace launcher::app
