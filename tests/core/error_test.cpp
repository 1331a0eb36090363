/*
 * Checks how errors are built, chained and searched. SystemError turns an errno value or a
 * std::error_code into text of the form "operation subject: reason" together with a code, and Wrap
 * and WithCause put an outer error around a cause. Is, IsNotExist and Find then search from the
 * outermost error inwards. Messages are compared whole, so a change of wording fails here as
 * surely as a broken chain.
 */
#include <gtest/gtest.h>

#include <cerrno>

#include "core/error.h"

namespace launcher {
namespace {

TEST(ErrorTest, WrappingKeepsTheCauseReachable) {
    const Error cause = SystemError("open", "/x/y", ENOENT);
    EXPECT_EQ(cause.Message(), "open /x/y: no such file or directory");
    EXPECT_TRUE(IsNotExist(cause));

    // Wrap joins the prefix to the cause's message as it stands, so the prefix has to bring its
    // own ": ".
    const Error inner = Error::Wrap("failed to read: ", cause);
    const Error outer = Error::Wrap("failed to install: ", inner);
    EXPECT_EQ(outer.Message(), "failed to install: failed to read: open /x/y: no such file or directory");
    EXPECT_TRUE(IsNotExist(outer));
    EXPECT_FALSE(Is(outer, ErrorCode::Permission));
    // An ASSERT, since the next line dereferences the pointer. Cause() goes one level down, to
    // inner and not to the first error.
    ASSERT_NE(outer.Cause(), nullptr);
    EXPECT_EQ(outer.Cause()->Message(), inner.Message());
}

TEST(ErrorTest, AnErrorWithItsOwnWordsKeepsACauseThatIsFoundByItsCode) {
    const Error status("the server answered 503", ErrorCode::HttpStatus);
    // WithCause takes the message as complete and adds nothing from the cause, so the status
    // error's own words are reached through Find alone.
    const Error request = Error::WithCause("failed to get app metadata from u, status code: 503, content: x", status);
    const Error outer = Error::Wrap("failed to get app: ", request, ErrorCode::Unreachable);
    EXPECT_EQ(request.Message(), "failed to get app metadata from u, status code: 503, content: x");
    EXPECT_EQ(outer.Message(), "failed to get app: failed to get app metadata from u, status code: 503, content: x");
    ASSERT_NE(Find(outer, ErrorCode::HttpStatus), nullptr);
    EXPECT_EQ(Find(outer, ErrorCode::HttpStatus)->Message(), "the server answered 503");
    // The outermost error with the code is the one found.
    EXPECT_EQ(Find(outer, ErrorCode::Unreachable), &outer);
    EXPECT_EQ(Find(outer, ErrorCode::Tls), nullptr);
    EXPECT_FALSE(Is(outer, ErrorCode::Tls));
}

// The socket errors read in the same words on both systems (the Windows backend maps Winsock's
// codes to these values, which the Windows C runtime does not word itself).
TEST(ErrorTest, SocketErrorsReadInWords) {
    const struct {
        int errnum;
        const char* reason;
    } cases[] = {
        {EADDRINUSE, "address already in use"},
        {ECONNREFUSED, "connection refused"},
        {ECONNRESET, "connection reset by peer"},
        {ECONNABORTED, "software caused connection abort"},
        {ETIMEDOUT, "connection timed out"},
        {ENOTCONN, "transport endpoint is not connected"},
        {ENOBUFS, "no buffer space available"},
        {EPIPE, "broken pipe"},
        {EAGAIN, "resource temporarily unavailable"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(SystemError("listen tcp", "127.0.0.1:13730", c.errnum).Message(),
                  std::string("listen tcp 127.0.0.1:13730: ") + c.reason);
    }
}

TEST(ErrorTest, SystemErrorsCarryTheirKind) {
    EXPECT_TRUE(IsExist(SystemError("open", "f", EEXIST)));
    EXPECT_TRUE(Is(SystemError("open", "f", EACCES), ErrorCode::Permission));
    EXPECT_FALSE(IsNotExist(SystemError("open", "f", EIO)));
    // The std::error_code overload has to give the same kind as the errno one does for ENOENT.
    EXPECT_EQ(SystemError("open", "f", std::make_error_code(std::errc::no_such_file_or_directory)).Code(),
              ErrorCode::NotExist);
}

}  // namespace
}  // namespace launcher
