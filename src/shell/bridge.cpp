#include "shell/bridge.h"

#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>

namespace launcher::shell {

namespace {

// Results can hold text that is not valid UTF-8 (file names, server messages); the page must
// still get the reply, so such bytes become U+FFFD instead of failing the whole batch.
std::string dumpItem(const nlohmann::json& item) {
    return item.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

struct Bridge::State {
    Bindings bindings;
    Wake wake;
    Log log;

    mutable std::mutex mutex;
    std::vector<std::string> queue;  // serialised items, in the order they were queued
    bool wakePending = false;
    bool closed = false;

    mutable std::mutex callsMutex;
    std::condition_variable callsDone;
    std::size_t calls = 0;

    void push(std::string item) {
        bool wakeNow = false;
        {
            std::lock_guard lock(mutex);
            if (closed) return;
            queue.push_back(std::move(item));
            if (!wakePending) {
                wakePending = true;
                wakeNow = true;
            }
        }
        if (wakeNow && wake) wake();
    }

    void reply(const nlohmann::json& id, const Result<nlohmann::json>& result) {
        nlohmann::json item = {{"id", id}};
        if (result) item["result"] = *result;
        else item["error"] = result.error().Message();
        push(dumpItem(item));
    }

    void warn(const std::string& text) {
        if (log) log(LogLevel::Warning, text);
    }
};

Bridge::Bridge(Bindings bindings, Wake wake, Log log) : m_state(std::make_shared<State>()) {
    m_state->bindings = std::move(bindings);
    m_state->wake = std::move(wake);
    m_state->log = std::move(log);
}

Bridge::~Bridge() {
    Close();
    WaitForCalls();
}

void Bridge::Receive(std::string_view message) {
    if (IsClosed()) return;
    nlohmann::json parsed = nlohmann::json::parse(message, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object()) {
        m_state->warn("bridge: dropped a message that is not a JSON object");
        return;
    }
    const auto id = parsed.find("id");
    if (id == parsed.end() || !id->is_number()) {
        m_state->warn("bridge: dropped a call without a numeric id");
        return;
    }
    const auto name = parsed.find("name");
    if (name == parsed.end() || !name->is_string()) {
        m_state->reply(*id, Fail(Error("invalid call: the operation name must be a string", ErrorCode::InvalidArgument)));
        return;
    }
    nlohmann::json args = nlohmann::json::array();
    if (const auto a = parsed.find("args"); a != parsed.end()) args = std::move(*a);

    {
        std::lock_guard lock(m_state->callsMutex);
        ++m_state->calls;
    }
    // The thread keeps the state alive, so a call that outlives the window still finds its
    // queue (closed, so its reply goes nowhere).
    auto state = m_state;
    auto finish = [state] {
        std::lock_guard lock(state->callsMutex);
        if (--state->calls == 0) state->callsDone.notify_all();
    };
    try {
        std::thread([state, finish, id = *id, name = name->get<std::string>(), args = std::move(args)] {
            state->reply(id, state->bindings.Invoke(name, args));
            finish();
        }).detach();
    } catch (const std::exception& e) {
        finish();
        m_state->reply(*id, Fail(fmt::format("failed to start {}: {}", name->get<std::string>(), e.what())));
    }
}

void Bridge::Emit(std::string_view name, nlohmann::json values) {
    if (!values.is_array()) values = nlohmann::json::array({std::move(values)});
    // Written out directly rather than through a wrapping object: events can come by the
    // tens of thousands a second, and the values need not be copied once more.
    std::string item = R"({"event":)";
    item += dumpItem(nlohmann::json(name));
    item += R"(,"values":)";
    item += dumpItem(values);
    item += '}';
    m_state->push(std::move(item));
}

std::string Bridge::TakeBatch() {
    std::vector<std::string> items;
    {
        std::lock_guard lock(m_state->mutex);
        items.swap(m_state->queue);
        m_state->wakePending = false;
    }
    if (items.empty()) return {};
    std::size_t size = items.size() + 1;
    for (const auto& item : items) size += item.size();
    std::string batch;
    batch.reserve(size);
    batch += '[';
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0) batch += ',';
        batch += items[i];
    }
    batch += ']';
    return batch;
}

void Bridge::Close() {
    std::lock_guard lock(m_state->mutex);
    m_state->closed = true;
    m_state->queue.clear();
}

bool Bridge::IsClosed() const {
    std::lock_guard lock(m_state->mutex);
    return m_state->closed;
}

void Bridge::WaitForCalls() {
    std::unique_lock lock(m_state->callsMutex);
    m_state->callsDone.wait(lock, [this] { return m_state->calls == 0; });
}

std::size_t Bridge::CallsInFlight() const {
    std::lock_guard lock(m_state->callsMutex);
    return m_state->calls;
}

}  // namespace launcher::shell
