// What the window shell hands to the code below it: a way to emit events to the page, the
// shell's levelled log functions, and the cancellation of requests when the window goes.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/cancel.h"
#include "core/error.h"

namespace launcher {

enum class LogLevel { Debug, Info, Warning, Error };

class Context {
public:
    virtual ~Context() = default;

    // Sends an event with its values (a JSON array, one element per value) to the page.
    virtual void Emit(const std::string& name, nlohmann::json values) = 0;
    // The shell's log functions; the shell decides which levels reach the log sink.
    virtual void Log(LogLevel level, const std::string& text) = 0;
    // Cancelled when the window closes, which aborts requests under way.
    virtual const CancelToken& Cancellation() const = 0;
};

// Logs "<prefix><cause>" as an error and returns the same words as an error that keeps the
// cause: the usual way an operation reports a failed step.
inline std::unexpected<Error> LogAndWrap(Context& ctx, std::string_view prefix, Error cause) {
    ctx.Log(LogLevel::Error, std::string(prefix) + cause.Message());
    return Fail(Error::Wrap(prefix, std::move(cause)));
}

}  // namespace launcher
