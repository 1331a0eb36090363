// The scripted replies and the pattern body, the same whether the server runs in this process
// or, for the Windows suites, on the Linux side.
#include <string>

#include "support/test_server.h"

namespace launcher::testing {

Reply Reply::Json(std::string body, int status) {
    Reply reply;
    reply.status = status;
    reply.body = std::move(body);
    return reply;
}

Reply Reply::Text(std::string body, int status) {
    Reply reply;
    reply.status = status;
    reply.contentType = "text/plain";
    reply.body = std::move(body);
    return reply;
}

Reply Reply::Redirect(std::string location, int status) {
    Reply reply;
    reply.status = status;
    reply.contentType = "text/plain";
    reply.headers.emplace_back("Location", std::move(location));
    return reply;
}

Reply Reply::Large(std::uint64_t size) {
    Reply reply;
    reply.contentType = "application/octet-stream";
    reply.generatedSize = size;
    return reply;
}

char PatternByte(std::uint64_t offset) {
    // Not periodic on any power of two, so a chunk written at the wrong place shows.
    return static_cast<char>((offset * 7 + offset / 251) % 251);
}

std::string PatternBody(std::uint64_t size) {
    std::string body(size, '\0');
    for (std::uint64_t i = 0; i < size; ++i) body[i] = PatternByte(i);
    return body;
}

}  // namespace launcher::testing
