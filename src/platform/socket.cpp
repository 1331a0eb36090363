// The parts of the loopback sockets that are the same on every platform: reading lines and
// whole messages within their limits, the wait for the peer's close against its deadline,
// writing everything once, accepting, closing. The system calls are in posix/socket_posix.cpp
// and windows/socket_windows.cpp.
#include "platform/socket.h"

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "platform/backend.h"

namespace launcher::platform {

namespace {

using backend::Receive;

Error readError(int err) { return SystemError("read", "", err); }

Error tooLong(size_t limit) { return Error(fmt::format("message longer than {} bytes", limit)); }

// POSIX lets the two codes differ, so both are tested. The non-waiting reads and TryAccept treat
// either one as a normal state and not as a failure.
bool nothingWaiting(int err) { return err == EAGAIN || err == EWOULDBLOCK; }

}  // namespace

namespace backend {

std::string Endpoint(std::uint16_t port) { return fmt::format("127.0.0.1:{}", port); }

}  // namespace backend

// After Close the descriptor is -1 and nothing is left to do here. An error from closing is
// dropped, since a destructor has no result to return it in.
Connection::~Connection() {
    if (m_fd >= 0) (void)backend::CloseSocket(m_fd);
}

Result<void> Connection::WriteAll(std::string_view data) {
    // The lock is held until the last byte is sent, not per send, because one message may take
    // several sends and another writer could otherwise slip in between them.
    std::lock_guard lock(m_writeMutex);
    // A peer that has already closed its end would swallow the first write without an error;
    // report it now so the link is not lost silently.
    if (backend::PeerHasGone(m_fd)) return Fail(SystemError("write", "", EPIPE));
    while (!data.empty()) {
        const auto sent = backend::SendSome(m_fd, data.data(), data.size());
        if (sent.error != 0) return Fail(SystemError("write", "", sent.error));
        // After a short write the view moves past the bytes already sent: if 4 of 10 go out, the
        // next send starts at the fifth byte and offers 6.
        data.remove_prefix(sent.bytes);
    }
    return {};
}

Result<std::string> Connection::ReadToEnd(size_t limit) {
    std::string out;
    char buffer[4096];
    while (true) {
        const auto got = backend::ReceiveSome(m_fd, buffer, sizeof buffer, Receive::Wait);
        if (got.error != 0) return Fail(readError(got.error));
        if (got.bytes == 0) return out;
        out.append(buffer, got.bytes);
        // Checked after appending, so a message of exactly `limit` bytes passes and one byte more
        // fails. At most one buffer is held beyond the limit.
        if (out.size() > limit) return Fail(tooLong(limit));
    }
}

Result<std::string> Connection::ReadLine(size_t bufferSize, size_t limit) {
    // Peek through the buffer so that nothing after the line feed is consumed: the connection
    // stays usable for whatever the client sends later.
    std::string out;
    std::string buffer(bufferSize, '\0');
    while (true) {
        const auto peeked = backend::ReceiveSome(m_fd, buffer.data(), buffer.size(), Receive::Peek);
        if (peeked.error != 0) return Fail(readError(peeked.error));
        // A peer that closes before sending a line feed ends up here, and the part of the line
        // collected so far is discarded.
        if (peeked.bytes == 0) return Fail(Error("EOF"));
        const std::string_view got(buffer.data(), peeked.bytes);
        const size_t lf = got.find('\n');
        // Only the bytes that belong to the line are consumed. With a buffer of 8 and
        // "hello\nworld" waiting, the peek sees "hello\nwo", the line feed is at 5, 6 bytes are
        // taken and "world" stays in the socket.
        const size_t take = lf == std::string_view::npos ? got.size() : lf + 1;
        const auto consumed = backend::ReceiveSome(m_fd, buffer.data(), take, Receive::Wait);
        if (consumed.error != 0) return Fail(readError(consumed.error));
        out.append(buffer.data(), consumed.bytes);
        if (lf != std::string_view::npos) return out;
        if (out.size() > limit) return Fail(tooLong(limit));
    }
}

Result<void> Connection::Close() {
    const int fd = m_fd;
    // Cleared before closing and even if closing fails, so that neither a second Close nor the
    // destructor closes a number the system may have given to another socket by then. A repeated
    // Close succeeds.
    m_fd = -1;
    if (fd < 0) return {};
    if (const int err = backend::CloseSocket(fd); err != 0) return Fail(SystemError("close", "", err));
    return {};
}

Result<void> Connection::CloseWrite() { return backend::ShutdownSending(m_fd); }

Result<bool> Connection::WaitForPeerClose(std::chrono::milliseconds timeout) {
    // The deadline is fixed once, so a peer that keeps sending cannot extend the wait: with 500 ms
    // allowed and data arriving after 200, the next wait gets about 300.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    char buffer[4096];
    while (true) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        auto readable = backend::WaitReadable(m_fd, left);
        if (!readable) return Fail(std::move(readable.error()));
        if (!*readable) return false;
        const auto got = backend::ReceiveSome(m_fd, buffer, sizeof buffer, Receive::NoWait);
        if (got.error == 0) {
            if (got.bytes == 0) return true;
            continue;
        }
        // A socket reported as readable may still have nothing to read; the loop then waits again
        // for the time that is left.
        if (nothingWaiting(got.error)) continue;
        // A reset is the peer going away too.
        if (got.error == ECONNRESET || got.error == ECONNABORTED) return true;
        return Fail(readError(got.error));
    }
}

Result<void> Connection::SetNonBlocking(bool nonBlocking) { return backend::SetNonBlocking(m_fd, nonBlocking); }

// The limit counts the bytes of this call, not the size of `out`, which may already hold earlier
// data. Bytes appended before a failure stay in `out`.
Result<Connection::Available> Connection::ReadAvailable(std::string& out, size_t limit) {
    Available got;
    char buffer[16384];
    while (got.bytes < limit) {
        // With a limit of 20000 the first read asks for 16384 bytes and, if that is filled, the
        // next for 3616.
        const size_t want = std::min(sizeof buffer, limit - got.bytes);
        const auto n = backend::ReceiveSome(m_fd, buffer, want, Receive::NoWait);
        if (n.error != 0) {
            if (nothingWaiting(n.error)) return got;
            return Fail(readError(n.error));
        }
        if (n.bytes == 0) {
            got.end = true;
            return got;
        }
        out.append(buffer, n.bytes);
        got.bytes += n.bytes;
    }
    // The limit was reached with `end` still false, even if the peer has closed; a later call
    // finds that out.
    return got;
}

Listener::~Listener() {
    if (m_fd >= 0) (void)backend::CloseSocket(m_fd);
}

Result<std::unique_ptr<Connection>> Listener::Accept() {
    while (true) {
        const auto accepted = backend::AcceptOne(m_fd);
        if (accepted.error == 0) return std::make_unique<Connection>(accepted.fd);
        // A signal interrupted the call before a connection was taken, so it is simply tried
        // again.
        if (accepted.error == EINTR) continue;
        return Fail(SystemError("accept tcp", backend::Endpoint(m_port), accepted.error));
    }
}

Result<std::unique_ptr<Connection>> Listener::TryAccept() {
    while (true) {
        const auto accepted = backend::AcceptOne(m_fd);
        if (accepted.error == 0) return std::make_unique<Connection>(accepted.fd);
        if (accepted.error == EINTR) continue;
        // An empty pointer inside a successful result means that no connection waits, so callers
        // must test both the result and the pointer.
        if (nothingWaiting(accepted.error)) return std::unique_ptr<Connection>();
        return Fail(SystemError("accept tcp", backend::Endpoint(m_port), accepted.error));
    }
}

Result<void> Listener::SetNonBlocking() { return backend::SetNonBlocking(m_fd, true); }

Result<void> Listener::Close() {
    const int fd = m_fd;
    m_fd = -1;
    if (fd < 0) return {};
    if (const int err = backend::CloseSocket(fd); err != 0) return Fail(SystemError("close", "", err));
    return {};
}

// The descriptor lives as long as the object, so no thread may still be in Wait or Wake when it is
// destroyed.
Poller::~Poller() { (void)backend::CloseSocket(m_fd); }

}  // namespace launcher::platform
