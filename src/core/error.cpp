#include "core/error.h"

#include <atomic>
#include <cerrno>
#include <cctype>
#include <cstring>

namespace launcher {

Error Error::Wrap(std::string_view prefix, Error cause, ErrorCode code) {
    Error wrapped(std::string(prefix) + cause.m_message, code);
    wrapped.m_cause = std::make_shared<const Error>(std::move(cause));
    return wrapped;
}

Error Error::WithCause(std::string message, Error cause, ErrorCode code) {
    Error error(std::move(message), code);
    error.m_cause = std::make_shared<const Error>(std::move(cause));
    return error;
}

Error Error::Sentinel(std::string message) {
    static std::atomic<unsigned> last{0};
    Error sentinel(std::move(message));
    sentinel.m_sentinel = ++last;
    return sentinel;
}

bool Is(const Error& err, const Error& sentinel) {
    for (const Error* e = &err; e != nullptr; e = e->Cause()) {
        if (e->SameSentinel(sentinel)) return true;
    }
    return false;
}

bool Is(const Error& err, ErrorCode code) { return Find(err, code) != nullptr; }

const Error* Find(const Error& err, ErrorCode code) {
    for (const Error* e = &err; e != nullptr; e = e->Cause()) {
        if (e->Code() == code) return e;
    }
    return nullptr;
}

static ErrorCode codeForErrno(int errnum) {
    switch (errnum) {
        case ENOENT: return ErrorCode::NotExist;
        case EEXIST: return ErrorCode::Exist;
        case EACCES:
        case EPERM: return ErrorCode::Permission;
        default: return ErrorCode::None;
    }
}

// The system's words for an errno value, in lower case as the launcher's messages are.
static std::string reasonFor(int errnum) {
#ifdef _WIN32
    // The Windows C runtime words only the classic errno values: the socket errors, to which the
    // Windows backend maps Winsock's codes, would all read "unknown error". They read here as
    // they do on Linux, so that a socket's message is the same on both systems.
    switch (errnum) {
        case EADDRINUSE: return "address already in use";
        case ECONNREFUSED: return "connection refused";
        case ECONNRESET: return "connection reset by peer";
        case ECONNABORTED: return "software caused connection abort";
        case ETIMEDOUT: return "connection timed out";
        case ENOTCONN: return "transport endpoint is not connected";
        case ENOBUFS: return "no buffer space available";
        default: break;
    }
#endif
    // strerror's texts start with a capital.
    std::string reason = std::strerror(errnum);
    if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
    return reason;
}

Error SystemError(std::string_view op, std::string_view path, int errnum) {
    std::string message(op);
    if (!path.empty()) {
        message += ' ';
        message += path;
    }
    message += ": " + reasonFor(errnum);
    return Error(std::move(message), codeForErrno(errnum));
}

Error SystemError(std::string_view op, std::string_view path, const std::error_code& ec) {
    if (ec.category() == std::generic_category() || ec.category() == std::system_category()) {
        return SystemError(op, path, ec.value());
    }
    std::string message(op);
    if (!path.empty()) {
        message += ' ';
        message += path;
    }
    message += ": " + ec.message();
    return Error(std::move(message));
}

}  // namespace launcher
