/*
 * Hands named events to the current context and keeps the last event's name and the two updating
 * flags. Emit and AppProgress::Send hold m_emitMutex throughout, so names are recorded in the
 * order in which events are delivered. m_mutex guards only the brief accesses to the context
 * pointer and the name, and is taken after m_emitMutex, an order that new code must keep.
 */
#include "app/events.h"

#include "log/logger.h"

namespace launcher::app {

namespace {

// Stands in for the shell's context until it is handed over: the page cannot hear events before
// the shell has given its context, and log lines still reach the process's log.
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

void Events::SetContext(Context& ctx) {
    std::lock_guard lock(m_mutex);
    m_ctx = &ctx;
}

// The lock covers only the reading of the pointer, so the context must outlive the use of the
// returned reference.
Context& Events::Ctx() const {
    std::lock_guard lock(m_mutex);
    if (m_ctx != nullptr) return *m_ctx;
    return noContext();
}

void Events::setLastEvent(const std::string& name) {
    std::lock_guard lock(m_mutex);
    m_lastEvent = name;
}

void Events::Emit(const std::string& name, nlohmann::ordered_json values) {
    std::lock_guard emitting(m_emitMutex);
    setLastEvent(name);
    Ctx().Emit(name, std::move(values));
}

// The flag changes before the event goes out, so a listener that checks it on hearing the event
// sees the new state.
void Events::SetAppUpdateStatus(bool updating, const std::string& name, nlohmann::ordered_json values) {
    m_isUpdatingApp.store(updating);
    Emit(name, std::move(values));
}

void Events::SetLauncherUpdateStatus(bool updating, const std::string& name, nlohmann::ordered_json values) {
    m_isUpdatingLauncher.store(updating);
    Emit(name, std::move(values));
}

std::string Events::LastEvent() const {
    std::lock_guard lock(m_mutex);
    return m_lastEvent;
}

// Test and set are one atomic step: of several simultaneous callers only one gets true, and the
// others leave the flag as it was.
bool Events::TrySetIsUpdatingApp() {
    bool expected = false;
    return m_isUpdatingApp.compare_exchange_strong(expected, true);
}

// The record is encoded once, when the stream opens; each Send then passes only two counts.
Events::AppProgress::AppProgress(Events& events, const model::AppV2& app)
    : m_events(events), m_stream(events.Ctx().OpenCountStream("app-update-progress", model::Encode(app))) {}

void Events::AppProgress::Send(std::uint64_t current, std::uint64_t total) {
    std::lock_guard emitting(m_events.m_emitMutex);
    m_events.setLastEvent("app-update-progress");
    m_stream->Send(current, total);
}

// The application comes first: app with 5 and 10 gives [app, 5, 10].
nlohmann::ordered_json Events::AppValues(const nlohmann::ordered_json& app,
                                         std::initializer_list<nlohmann::ordered_json> rest) {
    nlohmann::ordered_json values = nlohmann::ordered_json::array({app});
    for (const auto& value : rest) values.push_back(value);
    return values;
}

}  // namespace launcher::app
