/*
 * Drives the queue between the launcher and its page without a window. Receive takes a call as
 * JSON text and the handler runs on another thread; its reply, emitted events and count streams go
 * into one queue, which TakeBatch empties as a JSON array. The bridge calls the wake function when
 * a batch is waiting, and Drain answers it as a window would. The tests hold the bridge to its
 * promises on order, on one wake-up per batch and on what still happens after Close.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "shell/bridge.h"

namespace launcher::shell {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Plays the window's part: counts wake-ups and drains the queue into a list of items.
class Drain {
public:
    // The returned function keeps a pointer to this object and may run on a call's thread, so a
    // Drain has to outlive its bridge. The tests declare it first for that reason.
    Bridge::Wake Wake() {
        return [this] {
            std::lock_guard lock(m_mutex);
            ++m_wakes;
            // The flag stays set until Until clears it, so a wake-up that comes before anyone
            // waits is not lost.
            m_woken = true;
            m_cv.notify_all();
        };
    }

    // Takes batches as the wake-ups come until done(items) holds or the deadline passes.
    template <typename Done>
    bool Until(Bridge& bridge, Done done, std::chrono::seconds deadline = 30s) {
        // One deadline covers the whole wait; it does not start again with each batch.
        const auto until = std::chrono::steady_clock::now() + deadline;
        for (;;) {
            // Tested before waiting, because items taken by earlier rounds may already be enough
            // and no further wake-up would come.
            if (done(items)) return true;
            {
                std::unique_lock lock(m_mutex);
                if (!m_cv.wait_until(lock, until, [this] { return m_woken; })) return false;
                // Cleared before the batch is taken. Something queued after the take then sets it
                // again; clearing it afterwards could wipe out that wake-up and leave the loop
                // waiting until the deadline.
                m_woken = false;
            }
            // Taken with m_mutex released, since a wake-up from another thread needs that mutex.
            const std::string batch = bridge.TakeBatch();
            if (batch.empty()) continue;
            const json parsed = json::parse(batch);
            EXPECT_TRUE(parsed.is_array());
            for (const auto& item : parsed) items.push_back(item);
        }
    }

    int Wakes() {
        std::lock_guard lock(m_mutex);
        return m_wakes;
    }

    // Touched just by the thread that runs Until and then checks the results, so it needs no lock.
    std::vector<json> items;

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_woken = false;
    int m_wakes = 0;
};

// Replies are looked up by id because calls run side by side and may finish in any order. The
// pointer leads into the vector and holds until items grows; it is null when no reply has that id.
const json* findId(const std::vector<json>& items, int id) {
    for (const auto& item : items) {
        // Events have no id, and reading a missing key of a const json is undefined, so contains
        // must come first.
        if (item.contains("id") && item["id"] == id) return &item;
    }
    return nullptr;
}

TEST(BridgeTest, AnswersCallsWithResultsAndErrorTexts) {
    Bindings bindings;
    // With no declared kinds every argument is optional, and Rest(0) is the whole list.
    bindings.BindVariadic("Echo", {}, [](const Args& a) -> Result<json> { return a.Rest(0); });
    bindings.Bind("Fail", {ArgKind::Text}, [](const Args& a) -> Result<json> { return Fail(a.Text(0)); });
    Drain drain;
    Bridge bridge(std::move(bindings), drain.Wake());

    bridge.Receive(R"({"id": 1, "name": "Echo", "args": [1, "two", {"three": 3}]})");
    bridge.Receive(R"({"id": 2, "name": "Fail", "args": ["no update available"]})");
    bridge.Receive(R"({"id": 3, "name": "Missing", "args": []})");
    // Args may be left out and then count as an empty list. The next call has a name that is not a
    // string, but its id can be read, so it gets an error reply instead of being dropped.
    bridge.Receive(R"({"id": 4, "name": "Echo"})");
    bridge.Receive(R"({"id": 5, "name": 7, "args": []})");
    ASSERT_TRUE(drain.Until(bridge, [](const auto& items) { return items.size() == 5; }));

    EXPECT_EQ(*findId(drain.items, 1), json::parse(R"({"id": 1, "result": [1, "two", {"three": 3}]})"));
    EXPECT_EQ(*findId(drain.items, 2), json::parse(R"({"id": 2, "error": "no update available"})"));
    EXPECT_EQ(*findId(drain.items, 3), json::parse(R"({"id": 3, "error": "unknown operation \"Missing\""})"));
    EXPECT_EQ(*findId(drain.items, 4), json::parse(R"({"id": 4, "result": []})"));
    EXPECT_EQ(*findId(drain.items, 5),
              json::parse(R"({"id": 5, "error": "invalid call: the operation name must be a string"})"));
}

// A reply can be matched to its call by the id alone. Without a numeric one there is nobody to
// answer, so the message is dropped and a warning logged; the string "1" does not count as a
// number.
TEST(BridgeTest, DropsMessagesThatCannotBeAnsweredAndSaysSo) {
    Drain drain;
    std::vector<std::string> warnings;
    std::mutex mutex;
    Bridge bridge(Bindings{}, drain.Wake(), [&](LogLevel level, const std::string& text) {
        std::lock_guard lock(mutex);
        if (level == LogLevel::Warning) warnings.push_back(text);
    });
    bridge.Receive("not json");
    bridge.Receive("[1, 2]");
    bridge.Receive(R"({"name": "Echo", "args": []})");
    bridge.Receive(R"({"id": "1", "name": "Echo", "args": []})");
    // This can be checked at once, without waiting, because such messages are dropped inside
    // Receive and never become calls.
    EXPECT_EQ(bridge.CallsInFlight(), 0u);
    EXPECT_TRUE(bridge.TakeBatch().empty());
    EXPECT_EQ(drain.Wakes(), 0);
    std::lock_guard lock(mutex);
    EXPECT_EQ(warnings, (std::vector<std::string>{"bridge: dropped a message that is not a JSON object",
                                                  "bridge: dropped a message that is not a JSON object",
                                                  "bridge: dropped a call without a numeric id",
                                                  "bridge: dropped a call without a numeric id"}));
}

// Each call emits its own run of events and then returns: its result must come after every
// one of its events, and each call's events keep their order, however the threads interleave.
TEST(BridgeTest, ResultFollowsTheEventsItsCallEmitted) {
    constexpr int calls = 16;
    constexpr int eventsPerCall = 200;
    Drain drain;
    // The handler needs the bridge, but the bridge is built from the handlers. The pointer closes
    // the circle: it is set after construction and before the first Receive, so no handler sees it
    // null.
    Bridge* self = nullptr;
    Bindings bindings;
    bindings.Bind("Work", {ArgKind::Integer}, [&self](const Args& a) -> Result<json> {
        for (int i = 0; i < eventsPerCall; ++i) self->Emit("progress", json::array({a.Integer(0), i}));
        return a.Integer(0);
    });
    Bridge bridge(std::move(bindings), drain.Wake());
    self = &bridge;

    for (int c = 0; c < calls; ++c) {
        bridge.Receive(json{{"id", c}, {"name", "Work"}, {"args", json::array({c})}}.dump());
    }
    // 16 calls with 200 events and one result each make 16 * 201 = 3216 items.
    ASSERT_TRUE(drain.Until(bridge, [](const auto& items) {
        return items.size() == static_cast<size_t>(calls * (eventsPerCall + 1));
    }));

    // A call not met yet starts at 0 events and unanswered, as the maps create their entries on
    // first use.
    std::map<int, int> seen;  // call -> events seen so far
    std::map<int, bool> answered;
    for (const auto& item : drain.items) {
        if (item.contains("event")) {
            ASSERT_EQ(item["event"], "progress");
            const int call = item["values"][0];
            ASSERT_FALSE(answered[call]) << "an event of call " << call << " came after its result";
            // Events of one call are numbered from 0, so the next number must equal the count seen
            // so far. Events of other calls may stand in between.
            ASSERT_EQ(item["values"][1], seen[call]) << "events of call " << call << " out of order";
            ++seen[call];
        } else {
            const int call = item["id"];
            EXPECT_EQ(item["result"], call);
            EXPECT_EQ(seen[call], eventsPerCall) << "the result of call " << call << " overtook its events";
            answered[call] = true;
        }
    }
    for (int c = 0; c < calls; ++c) EXPECT_TRUE(answered[c]) << c;
}

// The wake-up goes with the queue turning from empty to filled: three events give one, and the
// next comes with the first event after a take.
TEST(BridgeTest, WakesOnceUntilTheQueueIsTaken) {
    Drain drain;
    Bridge bridge(Bindings{}, drain.Wake());
    bridge.Emit("a", json::array({1}));
    bridge.Emit("b", json::array());
    // A value that is not an array is sent as a list of one, so the page finds an array in
    // "values" either way.
    bridge.Emit("c", "single");
    EXPECT_EQ(drain.Wakes(), 1);
    EXPECT_EQ(json::parse(bridge.TakeBatch()),
              json::parse(R"([{"event": "a", "values": [1]}, {"event": "b", "values": []},
                              {"event": "c", "values": ["single"]}])"));
    EXPECT_TRUE(bridge.TakeBatch().empty());
    bridge.Emit("d", json::array());
    EXPECT_EQ(drain.Wakes(), 2);
}

// What the page's bridge script does with a batch: each pair of counts of a count stream's run
// is one event, with the stream's shared value in front of the pair.
std::vector<json> expandShared(const json& batch) {
    // Begins empty for every batch, so a batch has to bring the values its runs refer to; a
    // missing one makes at() throw.
    std::map<std::int64_t, json> shared;
    std::vector<json> events;
    for (const auto& item : batch) {
        // Runs are tested for first because they also have "event" and "shared", and would
        // otherwise be taken for a plain event.
        if (item.contains("event") && item.contains("counts")) {
            const json& counts = item["counts"];
            EXPECT_EQ(counts.size() % 2, 0u) << item.dump();
            // Counts [7, 8, 9, 8] give two events, (7, 8) and (9, 8).
            for (std::size_t i = 0; i + 1 < counts.size(); i += 2) {
                events.push_back({{"event", item["event"]},
                                  {"values", {shared.at(item["shared"].get<std::int64_t>()), counts[i], counts[i + 1]}}});
            }
        } else if (item.contains("event")) {
            events.push_back({{"event", item["event"]}, {"values", item["values"]}});
        } else if (item.contains("shared")) {
            shared[item["shared"].get<std::int64_t>()] = item["value"];
        }
    }
    return events;
}

// Two streams and a plain event share the queue. The event in the middle splits the first stream's
// counts into two runs, but both use the one copy of the record in that batch.
TEST(BridgeTest, ACountStreamSendsItsValueOncePerBatchAndKeepsTheOrder) {
    Drain drain;
    Bridge bridge(Bindings{}, drain.Wake());
    const std::string record = R"({"id":"a1","name":"Starfall","releases":{"entities":[{"version":"1.0.0"}]}})";
    auto progress = bridge.OpenCountStream("app-update-progress", record);
    // Text that is not JSON does not fail the stream; its value is sent as null, as the expected
    // events show.
    auto other = bridge.OpenCountStream("other", "not json");
    const json app = json::parse(record);

    progress->Send(1, 10);
    bridge.Emit("between", json::array({"x"}));
    progress->Send(2, 10);
    other->Send(7, 8);
    const json first = json::parse(bridge.TakeBatch());
    progress->Send(3, 10);
    const json second = json::parse(bridge.TakeBatch());
    EXPECT_EQ(drain.Wakes(), 2);

    // The record travels once in each batch, ahead of the events that use it.
    auto definitions = [](const json& batch) {
        return std::count_if(batch.begin(), batch.end(), [](const json& i) { return i.contains("value"); });
    };
    // One for each stream used in the first batch. The second batch has just the first stream's
    // value and one run, so the value is repeated for a new batch but not for a new run.
    EXPECT_EQ(definitions(first), 2);
    EXPECT_EQ(definitions(second), 1);
    EXPECT_EQ(second.size(), 2u);
    EXPECT_EQ(second[0]["value"], app);

    std::vector<json> events = expandShared(first);
    const std::vector<json> later = expandShared(second);
    events.insert(events.end(), later.begin(), later.end());
    const std::vector<json> expected = {
        {{"event", "app-update-progress"}, {"values", {app, 1, 10}}},
        {{"event", "between"}, {"values", {"x"}}},
        {{"event", "app-update-progress"}, {"values", {app, 2, 10}}},
        {{"event", "other"}, {"values", {nullptr, 7, 8}}},
        {{"event", "app-update-progress"}, {"values", {app, 3, 10}}},
    };
    EXPECT_EQ(events, expected);

    // A stream object may outlive the closing of its bridge: sending is still allowed and queues
    // nothing.
    bridge.Close();
    progress->Send(4, 10);
    EXPECT_TRUE(bridge.TakeBatch().empty());
}

// A download's events come by the thousand between two batches: they travel as one flat run
// of numbers behind one copy of the record, and a run is closed by anything queued after it
// and by the end of the batch.
TEST(BridgeTest, ACountStreamsEventsInARowTravelAsOneRun) {
    Drain drain;
    Bridge bridge(Bindings{}, drain.Wake());
    auto progress = bridge.OpenCountStream("app-update-progress", R"({"id":"a1"})");
    // Both counts go beyond 16 bits, the last pair being 32768000 and 32768000.
    for (std::uint64_t i = 1; i <= 1000; ++i) progress->Send(i * 32768, 1000 * 32768);
    const json batch = json::parse(bridge.TakeBatch());
    // One value and one run, however many sends. The failure text is cut at 300 characters, since
    // a batch that failed to merge could hold a thousand items.
    ASSERT_EQ(batch.size(), 2u) << batch.dump().substr(0, 300);
    EXPECT_EQ(batch[0]["value"], json::parse(R"({"id":"a1"})"));
    ASSERT_EQ(batch[1]["counts"].size(), 2000u);
    const std::vector<json> events = expandShared(batch);
    ASSERT_EQ(events.size(), 1000u);
    for (std::uint64_t i = 0; i < 1000; ++i) {
        ASSERT_EQ(events[i]["values"][1], (i + 1) * 32768) << i;
        ASSERT_EQ(events[i]["values"][2], 1000 * 32768) << i;
    }

    // The next batch opens a new run, after the record again.
    progress->Send(7, 8);
    bridge.Emit("between", json::array());
    progress->Send(8, 8);
    const json next = json::parse(bridge.TakeBatch());
    EXPECT_EQ(next, json::parse(R"([{"shared": 1, "value": {"id": "a1"}},
                                    {"event": "app-update-progress", "shared": 1, "counts": [7, 8]},
                                    {"event": "between", "values": []},
                                    {"event": "app-update-progress", "shared": 1, "counts": [8, 8]}])"));
}

// The lone byte e9 is not valid UTF-8, and the JSON library throws on such text by default. It
// must become U+FFFD, the bytes ef bf bd, so that the rest of the batch still arrives.
TEST(BridgeTest, ReplacesBytesThatAreNotUtf8InsteadOfLosingTheReply) {
    Drain drain;
    Bridge bridge(Bindings{}, drain.Wake());
    bridge.Emit("name", json::array({std::string("caf\xe9")}));
    const json batch = json::parse(bridge.TakeBatch());
    EXPECT_EQ(batch[0]["values"][0], "caf\xef\xbf\xbd");
}

TEST(BridgeTest, AfterCloseNothingIsQueuedAndCallsAreWaitedFor) {
    // These are declared before the bridge because the handler uses them by reference from its own
    // thread.
    std::mutex mutex;
    std::condition_variable cv;
    bool release = false;
    bool started = false;
    Bindings bindings;
    bindings.Bind("Slow", {}, [&](const Args&) -> Result<json> {
        std::unique_lock lock(mutex);
        started = true;
        cv.notify_all();
        cv.wait(lock, [&] { return release; });
        return true;
    });
    Drain drain;
    Bridge bridge(std::move(bindings), drain.Wake());
    bridge.Emit("before", json::array());
    bridge.Receive(R"({"id": 1, "name": "Slow", "args": []})");
    {
        // Waits until the handler is really running, so that Close below meets a call in progress
        // and not one that has yet to start.
        std::unique_lock lock(mutex);
        ASSERT_TRUE(cv.wait_for(lock, 30s, [&] { return started; }));
    }
    EXPECT_EQ(bridge.CallsInFlight(), 1u);

    // Close discards what is queued, so "before" is gone, but it does not wait for the running
    // call.
    bridge.Close();
    EXPECT_TRUE(bridge.IsClosed());
    EXPECT_TRUE(bridge.TakeBatch().empty());
    bridge.Emit("after", json::array());
    bridge.Receive(R"({"id": 2, "name": "Slow", "args": []})");
    {
        // Set under the handler's mutex, so the change cannot fall between its test of the flag
        // and its going to sleep.
        std::lock_guard lock(mutex);
        release = true;
    }
    cv.notify_all();
    // Has to come after the release, or it would wait forever for the blocked handler. The result
    // returned after Close is not queued, as the last check shows.
    bridge.WaitForCalls();
    EXPECT_EQ(bridge.CallsInFlight(), 0u);
    EXPECT_TRUE(bridge.TakeBatch().empty());
}

}  // namespace
}  // namespace launcher::shell
