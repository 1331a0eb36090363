// What the window shell hands to the launcher object: a way to emit events to the page, the
// shell's levelled log functions, and the cancellation of requests when the window goes.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "core/cancel.h"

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

}  // namespace launcher
