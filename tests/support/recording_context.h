// An Context for tests: keeps every event and log line in the order they came, lets a
// test wait for a condition with a deadline, and cancels on demand.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/context.h"

namespace launcher::testing {

class RecordingContext : public Context {
public:
    struct Event {
        std::string name;
        // A JSON array, one element per value. Kept as a plain document, whose objects compare
        // equal whatever their key order; orderedValues keeps the order in which they came.
        nlohmann::json values;
        nlohmann::ordered_json orderedValues;
    };
    struct LogLine {
        LogLevel level;
        std::string text;
    };
    // Events and log lines interleaved as they happened.
    struct Entry {
        bool isEvent;
        Event event;      // when isEvent
        LogLine logLine;  // otherwise
    };

    void Emit(const std::string& name, nlohmann::ordered_json values) override {
        Event event{name, nlohmann::json(values), std::move(values)};
        std::function<void(const Event&)> hook;
        {
            std::lock_guard lock(m_mutex);
            m_entries.push_back(Entry{true, event, {}});
            hook = m_onEmit;
        }
        m_changed.notify_all();
        if (hook) hook(event);
    }

    void Log(LogLevel level, const std::string& text) override {
        {
            std::lock_guard lock(m_mutex);
            m_entries.push_back(Entry{false, {}, LogLine{level, text}});
        }
        m_changed.notify_all();
    }

    const CancelToken& Cancellation() const override { return m_cancel; }

    // Ends the requests bound to this context, as closing the window does.
    void Cancel() { m_cancel.Cancel(); }

    // Called on the emitting thread after each event is recorded (for example to cancel
    // when the first progress event arrives).
    void SetOnEmit(std::function<void(const Event&)> hook) {
        std::lock_guard lock(m_mutex);
        m_onEmit = std::move(hook);
    }

    std::vector<Entry> Entries() const {
        std::lock_guard lock(m_mutex);
        return m_entries;
    }

    std::vector<Event> Events() const {
        std::lock_guard lock(m_mutex);
        std::vector<Event> out;
        for (const auto& entry : m_entries) {
            if (entry.isEvent) out.push_back(entry.event);
        }
        return out;
    }

    std::vector<std::string> EventNames() const {
        std::vector<std::string> out;
        for (const auto& event : Events()) out.push_back(event.name);
        return out;
    }

    std::vector<Event> EventsNamed(const std::string& name) const {
        std::vector<Event> out;
        for (auto& event : Events()) {
            if (event.name == name) out.push_back(std::move(event));
        }
        return out;
    }

    std::vector<LogLine> Logs() const {
        std::lock_guard lock(m_mutex);
        std::vector<LogLine> out;
        for (const auto& entry : m_entries) {
            if (!entry.isEvent) out.push_back(entry.logLine);
        }
        return out;
    }

    // The texts of the log lines at one level, in order.
    std::vector<std::string> LogTexts(LogLevel level) const {
        std::vector<std::string> out;
        for (const auto& line : Logs()) {
            if (line.level == level) out.push_back(line.text);
        }
        return out;
    }

    // Waits until `condition` (called with the entries so far, under the context's lock)
    // holds; false when the deadline passed first.
    bool WaitFor(const std::function<bool(const std::vector<Entry>&)>& condition,
                 std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, timeout, [&] { return condition(m_entries); });
    }

    // Waits until at least `count` events named `name` have been emitted.
    bool WaitForEvent(const std::string& name, std::size_t count = 1,
                      std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
        return WaitFor(
            [&](const std::vector<Entry>& entries) {
                std::size_t seen = 0;
                for (const auto& entry : entries) {
                    if (entry.isEvent && entry.event.name == name) ++seen;
                }
                return seen >= count;
            },
            timeout);
    }

    void Clear() {
        std::lock_guard lock(m_mutex);
        m_entries.clear();
    }

private:
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    std::vector<Entry> m_entries;
    std::function<void(const Event&)> m_onEmit;
    CancelToken m_cancel;
};

}  // namespace launcher::testing
