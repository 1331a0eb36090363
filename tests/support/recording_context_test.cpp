/*
 * Checks that RecordingContext keeps one ordered record of events and log lines, and that its
 * filtered views agree with it. It also checks both stored forms of an event's values, and
 * waiting, the emit hook and cancelling while another thread emits.
 */
#include <gtest/gtest.h>

#include <thread>

#include "support/recording_context.h"

namespace launcher::testing {
namespace {

TEST(RecordingContext, KeepsEventsAndLogLinesInOrder) {
    RecordingContext ctx;
    ctx.Log(LogLevel::Info, "first");
    ctx.Emit("one", nlohmann::json::array({1, "a"}));
    ctx.Log(LogLevel::Error, "second");
    ctx.Emit("two", nlohmann::json::array());

    const auto entries = ctx.Entries();
    ASSERT_EQ(entries.size(), 4u);
    EXPECT_FALSE(entries[0].isEvent);
    EXPECT_EQ(entries[0].logLine.text, "first");
    EXPECT_TRUE(entries[1].isEvent);
    EXPECT_EQ(entries[1].event.values, nlohmann::json::array({1, "a"}));
    EXPECT_EQ(ctx.EventNames(), (std::vector<std::string>{"one", "two"}));
    EXPECT_EQ(ctx.LogTexts(LogLevel::Error), std::vector<std::string>{"second"});
    EXPECT_EQ(ctx.EventsNamed("two").size(), 1u);
}

TEST(RecordingContext, KeepsTheKeyOrderOfTheValuesBesideTheirPlainForm) {
    RecordingContext ctx;
    nlohmann::ordered_json record = nlohmann::ordered_json::object();
    // The keys go in against alphabetical order, so a form that sorts its keys would fail the dump
    // comparison.
    record["zeta"] = 1;
    record["alpha"] = 2;
    ctx.Emit("record", nlohmann::ordered_json::array({record}));

    const auto events = ctx.Events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].orderedValues.dump(), R"([{"zeta":1,"alpha":2}])");
    EXPECT_EQ(events[0].values, nlohmann::json::parse(R"([{"alpha":2,"zeta":1}])"));
}

TEST(RecordingContext, WaitsForEventsFromAnotherThreadAndCancels) {
    RecordingContext ctx;
    // A plain int is enough: only the emitting thread runs the hook, and the count is read after
    // the join.
    int hookCalls = 0;
    ctx.SetOnEmit([&](const RecordingContext::Event& event) {
        if (event.name == "go") ++hookCalls;
    });
    std::thread emitter([&] {
        for (int i = 0; i < 3; ++i) ctx.Emit("go", nlohmann::json::array({i}));
    });
    EXPECT_TRUE(ctx.WaitForEvent("go", 3));
    // The wait can end before the third hook call, because Emit records and notifies first and
    // calls the hook afterwards. The join makes the count final.
    emitter.join();
    EXPECT_EQ(hookCalls, 3);
    // The deadline is short because this wait is meant to run out.
    EXPECT_FALSE(ctx.WaitForEvent("never", 1, std::chrono::milliseconds(1)));

    EXPECT_FALSE(ctx.Cancellation().IsCancelled());
    ctx.Cancel();
    EXPECT_TRUE(ctx.Cancellation().IsCancelled());
}

}  // namespace
}  // namespace launcher::testing
