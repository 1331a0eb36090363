// What the window shell hands to the code below it: a way to emit events to the page, the
// shell's levelled log functions, and the cancellation of requests when the window goes.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/cancel.h"
#include "core/error.h"

namespace launcher {

enum class LogLevel { Debug, Info, Warning, Error };

// One event sent again and again with the same first value and two counts after it, such as a
// download's progress: the first value is encoded once when the stream opens, so that each
// Send costs next to nothing on the thread that reports.
class CountStream {
public:
    virtual ~CountStream() = default;
    // Sends the event with the values [first, a, b].
    virtual void Send(std::uint64_t a, std::uint64_t b) = 0;
};

class Context {
public:
    virtual ~Context() = default;

    // Sends an event with its values (a JSON array, one element per value) to the page. The
    // values are ordered documents, so that a record reaches the page with its keys in field
    // order rather than sorted.
    virtual void Emit(const std::string& name, nlohmann::ordered_json values) = 0;
    // Opens a stream of the named event whose first value is the JSON text firstValue. This
    // plain form parses the text once and sends each event through Emit; a shell with a
    // cheaper road overrides it.
    virtual std::unique_ptr<CountStream> OpenCountStream(const std::string& name, const std::string& firstValue);
    // The shell's log functions; the shell decides which levels reach the log sink.
    virtual void Log(LogLevel level, const std::string& text) = 0;
    // Cancelled when the window closes, which aborts requests under way.
    virtual const CancelToken& Cancellation() const = 0;
};

class EmitCountStream final : public CountStream {
public:
    EmitCountStream(Context& ctx, std::string name, nlohmann::ordered_json first)
        : m_ctx(ctx), m_name(std::move(name)), m_first(std::move(first)) {}
    void Send(std::uint64_t a, std::uint64_t b) override {
        m_ctx.Emit(m_name, nlohmann::ordered_json::array({m_first, a, b}));
    }

private:
    Context& m_ctx;
    std::string m_name;
    nlohmann::ordered_json m_first;
};

inline std::unique_ptr<CountStream> Context::OpenCountStream(const std::string& name, const std::string& firstValue) {
    return std::make_unique<EmitCountStream>(*this, name, nlohmann::ordered_json::parse(firstValue, nullptr, false));
}

// Logs "<prefix><cause>" as an error and returns the same words as an error that keeps the
// cause: the usual way an operation reports a failed step.
inline std::unexpected<Error> LogAndWrap(Context& ctx, std::string_view prefix, Error cause) {
    ctx.Log(LogLevel::Error, std::string(prefix) + cause.Message());
    return Fail(Error::Wrap(prefix, std::move(cause)));
}

}  // namespace launcher
