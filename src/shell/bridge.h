// The back end's side of the bridge, without any window: calls from the page are dispatched
// through the bindings, each on a thread of its own, and their results share one ordered queue
// with the events, so that a result never overtakes the events its call emitted. The window
// drains the queue in batches; tests drain it directly.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/context.h"
#include "shell/bindings.h"

namespace launcher::shell {

// The texts that travel between the page's scripts and the bridge:
//   page to bridge:  {"id": <number>, "name": "<operation>", "args": [<values>]}
//   bridge to page:  a JSON array of items, each one of
//                    {"id": <number>, "result": <value>}
//                    {"id": <number>, "error": "<text>"}
//                    {"event": "<name>", "values": [<values>]}
//                    {"shared": <number>, "value": <value>}
//                    {"event": "<name>", "shared": <number>, "counts": [a1, b1, a2, b2, ...]}
//                    the last two for count streams: a run of the stream's events that
//                    follow each other in the queue, one event per pair of counts, whose
//                    values are the shared value, given earlier in the same batch, and the
//                    pair. A run is a flat array of numbers, which the page decodes for a
//                    fraction of the cost of one object per event.
class Bridge {
public:
    // Called from any thread when output starts waiting in an empty queue; the window answers
    // by draining soon on its own thread. Not called again until TakeBatch has run.
    using Wake = std::function<void()>;
    using Log = std::function<void(LogLevel, const std::string&)>;

    Bridge(Bindings bindings, Wake wake, Log log = {});
    // Closes and waits for the calls under way.
    ~Bridge();
    Bridge(const Bridge&) = delete;
    Bridge& operator=(const Bridge&) = delete;

    // One message posted by the page. A well-formed call starts a thread that runs the
    // operation and queues its reply; a message without a usable id cannot be answered and
    // is logged and dropped.
    void Receive(std::string_view message);

    // Queues an event with its values (a JSON array; any other value counts as one value).
    // Objects are written in the order of their keys in the document.
    void Emit(std::string_view name, Json values);

    // Opens a stream of the named event whose first value is the JSON text firstValue (a text
    // that does not parse counts as null). Each Send queues one event with the values
    // [first, a, b], in order with every other item, for the cost of a short append; the first
    // value travels once per batch however many of the stream's events the batch holds.
    std::unique_ptr<CountStream> OpenCountStream(std::string_view name, const std::string& firstValue);

    // Everything queued so far, in order, as the text of one JSON array; empty when nothing
    // waits.
    std::string TakeBatch();

    // The page is gone: whatever is queued and whatever comes later is dropped.
    void Close();
    bool IsClosed() const;

    // Blocks until every call thread has finished.
    void WaitForCalls();
    std::size_t CallsInFlight() const;

    struct State;

private:
    std::shared_ptr<State> m_state;
};

}  // namespace launcher::shell
