// Errors as values: a message, an optional code that callers can test, and the cause it wraps.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

namespace launcher {

// General kinds of failure that callers test for. An area's own fixed errors are sentinels
// declared beside the code that raises them (Error::Sentinel), recognised by identity.
enum class ErrorCode {
    None,
    NotExist,       // a file or folder that is not there
    Exist,          // a file that is already there
    Permission,     // access denied by the file system
    Canceled,       // the request's context was cancelled
    InvalidArgument,
    Unreachable,    // no answer came from the server (it could not be reached or trusted)
    TimedOut,       // a request's connection or transfer went past its time bound
    Tls,            // the secure connection failed (the server's certificate, the handshake)
    HttpStatus,     // the server answered with a failure status
    Malformed,      // the server's answer could not be read as what was asked for
};

class Error {
public:
    Error() = default;
    explicit Error(std::string message, ErrorCode code = ErrorCode::None)
        : m_message(std::move(message)), m_code(code) {}

    // A fixed error with an identity of its own: Is(err, sentinel) finds it even after it has
    // been wrapped. Declare each one once, as a constant beside the code that returns it.
    static Error Sentinel(std::string message);

    // "prefix" + cause's message, keeping the cause reachable for Is(); `code` tags the
    // wrapping error itself.
    static Error Wrap(std::string_view prefix, Error cause, ErrorCode code = ErrorCode::None);
    // `message` as it is, with `cause` reachable behind it: for an error whose words already
    // say everything and whose cause only tells callers more (a reason of its own, a code).
    static Error WithCause(std::string message, Error cause, ErrorCode code = ErrorCode::None);

    const std::string& Message() const { return m_message; }
    ErrorCode Code() const { return m_code; }
    const Error* Cause() const { return m_cause.get(); }
    bool SameSentinel(const Error& other) const { return m_sentinel != 0 && m_sentinel == other.m_sentinel; }

private:
    std::string m_message;
    ErrorCode m_code = ErrorCode::None;
    unsigned m_sentinel = 0;  // 0 for an error that is not a sentinel
    std::shared_ptr<const Error> m_cause;
};

// True when the error or any error it wraps carries the code.
bool Is(const Error& err, ErrorCode code);
// The outermost error in the chain that carries the code, or null.
const Error* Find(const Error& err, ErrorCode code);
// True when the error or any error it wraps is the sentinel.
bool Is(const Error& err, const Error& sentinel);
inline bool IsNotExist(const Error& err) { return Is(err, ErrorCode::NotExist); }
inline bool IsExist(const Error& err) { return Is(err, ErrorCode::Exist); }

// An operating-system failure in the form "<op> <path>: <reason>", with the matching code
// (ENOENT becomes NotExist, EEXIST Exist, EACCES and EPERM Permission).
Error SystemError(std::string_view op, std::string_view path, int errnum);
Error SystemError(std::string_view op, std::string_view path, const std::error_code& ec);

// A value or the error that prevented it; Result<void> is an operation that returns only an
// error or none.
template <typename T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> Fail(Error err) { return std::unexpected<Error>(std::move(err)); }
inline std::unexpected<Error> Fail(std::string message, ErrorCode code = ErrorCode::None) {
    return std::unexpected<Error>(Error(std::move(message), code));
}

}  // namespace launcher
