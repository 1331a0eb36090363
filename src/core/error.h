// Errors as values: a message, an optional code that callers can test, and the cause it wraps.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

namespace launcher {

// Kinds of failure that callers test for. Sentinel errors carry their own code so that a
// caller can recognise them by identity even after they have been wrapped.
enum class ErrorCode {
    None,
    NotExist,       // a file or folder that is not there
    Exist,          // a file that is already there
    Permission,     // access denied by the file system
    Canceled,       // the request's context was cancelled
    InvalidArgument,
    // Fixed errors of the launcher object.
    NoUpdateAvailable,
    NoMetadata,
    NoReleases,
    NoReleaseFiles,
    NoReleaseFileSize,
    NoReleaseFileUrl,
    LauncherIsUpdating,
    AppInstalled,
    AppIsUpdating,
    LauncherIdNotSet,
    AppIdNotSet,
};

class Error {
public:
    Error() = default;
    explicit Error(std::string message, ErrorCode code = ErrorCode::None)
        : m_message(std::move(message)), m_code(code) {}

    // "prefix" + cause's message, keeping the cause reachable for Is().
    static Error Wrap(std::string_view prefix, Error cause);

    const std::string& Message() const { return m_message; }
    ErrorCode Code() const { return m_code; }
    const Error* Cause() const { return m_cause.get(); }

private:
    std::string m_message;
    ErrorCode m_code = ErrorCode::None;
    std::shared_ptr<const Error> m_cause;
};

// True when the error or any error it wraps carries the code.
bool Is(const Error& err, ErrorCode code);
inline bool IsNotExist(const Error& err) { return Is(err, ErrorCode::NotExist); }
inline bool IsExist(const Error& err) { return Is(err, ErrorCode::Exist); }

// An operating-system failure in the form "<op> <path>: <reason>", with the matching code
// (ENOENT becomes NotExist, EEXIST Exist, EACCES and EPERM Permission).
Error SystemError(std::string_view op, std::string_view path, int errnum);
Error SystemError(std::string_view op, std::string_view path, const std::error_code& ec);

template <typename T>
using Result = std::expected<T, Error>;

// Result of an operation that returns only an error or none.
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(Error err) { return std::unexpected<Error>(std::move(err)); }
inline std::unexpected<Error> Fail(std::string message, ErrorCode code = ErrorCode::None) {
    return std::unexpected<Error>(Error(std::move(message), code));
}

}  // namespace launcher
