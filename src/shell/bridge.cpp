#include "shell/bridge.h"

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <iterator>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>

namespace launcher::shell {

namespace {

// Results can hold text that is not valid UTF-8 (file names, server messages); the page must
// still get the reply, so such bytes become U+FFFD instead of failing the whole batch.
std::string dumpItem(const Json& item) {
    return item.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace

struct Bridge::State {
    Bindings bindings;
    Wake wake;
    Log log;

    mutable std::mutex mutex;
    // The serialised items queued so far, in order, separated by commas: a batch in the making.
    std::string queue;
    // Counts the batches taken, so that a stream knows whether its first value has gone into
    // the batch in the making already.
    std::uint64_t batchNumber = 1;
    std::uint64_t nextStreamId = 1;
    // The count stream whose run of counts ends the batch in the making, still open for
    // more pairs; 0 when none is. Anything else queued closes it first.
    std::uint64_t openRun = 0;
    bool wakePending = false;
    bool closed = false;

    mutable std::mutex callsMutex;
    std::condition_variable callsDone;
    std::size_t calls = 0;

    // Under the lock: ends the open run of counts, if any.
    void closeRun() {
        if (openRun == 0) return;
        queue += "]}";
        openRun = 0;
    }

    // Under the lock: makes room for a new item, closing the open run and separating the
    // item from those before it.
    void beginItem() {
        closeRun();
        if (!queue.empty()) queue += ',';
    }

    // Appends to the batch in the making under the lock, through append(queue), and wakes the
    // window when the batch was empty. append starts each whole item with beginItem; a count
    // stream's append may instead add to its own open run.
    template <class Append>
    void pushWith(Append&& append) {
        bool wakeNow = false;
        {
            std::lock_guard lock(mutex);
            if (closed) return;
            append(queue);
            if (!wakePending) {
                wakePending = true;
                wakeNow = true;
            }
        }
        if (wakeNow && wake) wake();
    }

    void push(const std::string& item) {
        pushWith([&](std::string& out) {
            beginItem();
            out += item;
        });
    }

    void reply(const Json& id, const Result<Json>& result) {
        Json item = {{"id", id}};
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
    Json parsed = Json::parse(message, nullptr, false);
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
    Json args = Json::array();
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

void Bridge::Emit(std::string_view name, Json values) {
    if (!values.is_array()) values = Json::array({std::move(values)});
    // Written out directly rather than through a wrapping object: events can come by the
    // tens of thousands a second, and the values need not be copied once more.
    std::string item = R"({"event":)";
    item += dumpItem(Json(name));
    item += R"(,"values":)";
    item += dumpItem(values);
    item += '}';
    m_state->push(item);
}

namespace {

// A stream's events go into the batch as runs, {"event": <name>, "shared": <id>,
// "counts": [a1, b1, a2, b2, ...]}: events that follow each other in the queue share one run,
// and anything else queued between them starts a new one, so the order holds. Its first value
// goes once per batch, before the first run, as {"shared": <id>, "value": <first value>}. The
// page's bridge script hands each pair to the listeners behind the value, so they receive
// (first, a, b) as with any other event.
class BridgeCountStream final : public CountStream {
public:
    BridgeCountStream(std::shared_ptr<Bridge::State> state, std::uint64_t id, std::string_view name,
                      const std::string& first)
        : m_state(std::move(state)), m_id(id) {
        m_definition = fmt::format(R"({{"shared":{},"value":{}}})", id, first);
        m_prefix = fmt::format(R"({{"event":{},"shared":{},"counts":[)", dumpItem(Json(name)), id);
    }

    void Send(std::uint64_t a, std::uint64_t b) override;

private:
    std::shared_ptr<Bridge::State> m_state;
    std::uint64_t m_id = 0;
    std::string m_definition;
    std::string m_prefix;
    // The number of the batch that holds the definition; 0 before the first event.
    std::uint64_t m_definedIn = 0;
};

}  // namespace

void BridgeCountStream::Send(std::uint64_t a, std::uint64_t b) {
    m_state->pushWith([&](std::string& out) {
        // The open run is always of this batch: taking a batch closes it.
        if (m_state->openRun == m_id) {
            fmt::format_to(std::back_inserter(out), ",{},{}", a, b);
            return;
        }
        m_state->beginItem();
        // Batch numbers start at 1, so the first event always brings the definition.
        if (m_definedIn != m_state->batchNumber) {
            out += m_definition;
            out += ',';
            m_definedIn = m_state->batchNumber;
        }
        out += m_prefix;
        fmt::format_to(std::back_inserter(out), "{},{}", a, b);
        m_state->openRun = m_id;
    });
}

std::unique_ptr<CountStream> Bridge::OpenCountStream(std::string_view name, const std::string& firstValue) {
    std::uint64_t id = 0;
    {
        std::lock_guard lock(m_state->mutex);
        id = m_state->nextStreamId++;
    }
    // The value is stored as valid JSON text whatever it holds: a text that does not parse
    // becomes null rather than breaking every batch it goes into.
    const Json parsed = Json::parse(firstValue, nullptr, false);
    const std::string first = parsed.is_discarded() ? std::string("null") : firstValue;
    return std::make_unique<BridgeCountStream>(m_state, id, name, first);
}

std::string Bridge::TakeBatch() {
    std::string items;
    {
        std::lock_guard lock(m_state->mutex);
        m_state->closeRun();
        items.swap(m_state->queue);
        m_state->wakePending = false;
        ++m_state->batchNumber;
    }
    if (items.empty()) return {};
    std::string batch;
    batch.reserve(items.size() + 2);
    batch += '[';
    batch += items;
    batch += ']';
    return batch;
}

void Bridge::Close() {
    std::lock_guard lock(m_state->mutex);
    m_state->closed = true;
    m_state->queue.clear();
    m_state->openRun = 0;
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
