#include "http/socket_io.h"

#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <memory>

// clang 14 cannot lay out the function sanitizer's prologue data for the
// split parts of a coroutine; see connection.cpp.
#if defined(__clang__) && __clang_major__ < 15
#pragma clang attribute push(__attribute__((no_sanitize("function"))), apply_to = function)
#endif

#include <boost/asio.hpp>

namespace http {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

// Files that sendfile cannot take are read and sent in pieces of this size.
constexpr std::size_t kFileChunk = 64 * 1024;
// File ranges up to this size are read into the reply's buffer and leave in
// one write with the head; larger ones go out with sendfile after the head
// (measured: a 20 KB file through the buffer ran at about half of sendfile's
// rate, the copy in and out costing more than the extra call).
constexpr std::uint64_t kCopyFileLimit = 4 * 1024;
constexpr std::size_t kMaxPending = 256 * 1024;
// A streamed body is made this much at a time: large enough that making and
// sending cost few calls per megabyte, small enough that thousands of
// slow clients hold little. One buffer per connection, reused.
constexpr std::size_t kStreamBuffer = 256 * 1024;

}  // namespace

// Reads what the client has sent straight from the descriptor into the
// buffer; only when nothing has arrived yet does it wait, holding no
// thread. A read that came up short emptied the socket, so the next one
// is left to the reactor's read: it tries once, then waits for the
// client's next bytes without re-arming the descriptor, where a bare wait
// for readiness costs one system call more per request. 0 once the client
// has closed or the connection failed.
asio::awaitable<std::size_t> SocketIo::receiveSome(boost::beast::flat_buffer& buffer, std::size_t want) {
    auto room = buffer.prepare(want);
    if (!drained_) {
        for (;;) {
            const ssize_t n = ::recv(socket_.native_handle(), room.data(), room.size(), 0);
            if (n > 0) co_return received(buffer, static_cast<std::size_t>(n), room.size());
            if (n == 0) co_return 0;
            if (errno == EINTR) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK) co_return 0;
            break;
        }
    }
    waited_ = true;
    error_code ec;
    const std::size_t n =
        co_await socket_.async_receive(room, asio::redirect_error(asio::use_awaitable, ec));
    if (ec || n == 0) co_return 0;
    co_return received(buffer, n, room.size());
}

std::size_t SocketIo::received(boost::beast::flat_buffer& buffer, std::size_t n, std::size_t room) {
    buffer.commit(n);
    drained_ = n < room;
    return n;
}

asio::awaitable<bool> SocketIo::sendReply(std::string head, const ResponseWriter& w) {
    if (w.parts().empty()) co_return co_await sendParts(head, w.body());

    // Bytes, file ranges and shared texts in order. Small ranges are copied
    // in with the bytes around them; large ones go from the file to the
    // socket. Shared texts go out from where they are, with the bytes
    // around them.
    std::string pending = std::move(head);
    for (const BodyPart& part : w.parts()) {
        pending.append(part.bytes);
        if (!part.shared.texts.empty()) {
            const bool last = &part == &w.parts().back();
            if (!co_await sendTexts(pending, part.shared, last ? std::string_view(w.body()) : std::string_view(), !last)) {
                co_return false;
            }
            if (last) co_return true;
            pending.clear();
            continue;
        }
        if (part.stream.source) {
            const bool last = &part == &w.parts().back();
            if (!co_await sendStream(pending, part.stream, last ? std::string_view(w.body()) : std::string_view())) {
                co_return false;
            }
            if (last) co_return true;
            continue;
        }
        const FileRange& file = part.file;
        if (!file.file || file.length == 0) continue;
        if (file.length <= kCopyFileLimit) {
            if (pending.size() + file.length > kMaxPending) {
                if (!co_await sendParts(pending, {}, true)) co_return false;
                pending.clear();
            }
            bool whole = true;
            const std::size_t at = pending.size();
            const std::size_t length = static_cast<std::size_t>(file.length);
            // Read straight into the reply's buffer, without zeroing it first.
            pending.resize_and_overwrite(at + length, [&](char* p, std::size_t) {
                std::size_t done = 0;
                while (done < length) {
                    ssize_t got = ::pread(file.file->get(), p + at + done, length - done,
                                          static_cast<off_t>(file.offset + done));
                    if (got < 0 && errno == EINTR) continue;
                    if (got <= 0) break;
                    done += static_cast<std::size_t>(got);
                }
                whole = done == length;
                return at + done;
            });
            // A file that shrank cannot fill the promised length: drop the connection.
            if (!whole) co_return false;
            continue;
        }
        if (!co_await sendParts(pending, {}, true)) co_return false;
        pending.clear();
        if (!co_await sendFileRange(file)) co_return false;
    }
    co_return co_await sendParts(pending, w.body());
}

// After a non-blocking write failed with err: true to try again (it was
// interrupted, or the socket has room now), false when the connection is
// gone. Waiting for room holds no thread.
asio::awaitable<bool> SocketIo::retryAfter(int err) {
    if (err == EINTR) co_return true;
    if (err != EAGAIN && err != EWOULDBLOCK) co_return false;
    waited_ = true;
    error_code ec;
    co_await socket_.async_wait(tcp::socket::wait_write, asio::redirect_error(asio::use_awaitable, ec));
    co_return !ec;
}

// Sends a and then b straight on the descriptor, in one system call while
// the socket takes them (a reply's head and body); with more, bytes to
// follow may join them in one segment. The socket is non-blocking: a full
// send buffer waits for room without holding a thread.
asio::awaitable<bool> SocketIo::sendParts(std::string_view a, std::string_view b, bool more) {
    const int fd = socket_.native_handle();
    while (!a.empty() || !b.empty()) {
        iovec parts[2] = {{const_cast<char*>(a.data()), a.size()}, {const_cast<char*>(b.data()), b.size()}};
        msghdr msg{};
        msg.msg_iov = a.empty() ? parts + 1 : parts;
        msg.msg_iovlen = a.empty() || b.empty() ? 1 : 2;
        const ssize_t n = ::sendmsg(fd, &msg, MSG_NOSIGNAL | (more ? MSG_MORE : 0));
        if (n >= 0) {
            auto sent = static_cast<std::size_t>(n);
            const std::size_t fromA = std::min(sent, a.size());
            a.remove_prefix(fromA);
            b.remove_prefix(sent - fromA);
            continue;
        }
        if (!co_await retryAfter(errno)) co_return false;
    }
    co_return true;
}

// Sends lead, the shared texts with their separators, and tail straight on
// the descriptor, many pieces to a system call; with more, bytes to follow
// may join them in one segment. Nothing is copied.
asio::awaitable<bool> SocketIo::sendTexts(std::string_view lead, const SharedTexts& shared, std::string_view tail,
                                          bool more) {
    const int fd = socket_.native_handle();
    // Pieces in order: lead, text, separator, text, ..., text, tail.
    const std::size_t pieces = 2 * shared.texts.size() + 1;
    auto piece = [&](std::size_t k) -> std::string_view {
        if (k == 0) return lead;
        if (k == pieces - 1) return tail;
        return k % 2 == 1 ? shared.texts[k / 2] : shared.separator;
    };
    constexpr std::size_t kBatch = 256;
    std::array<iovec, kBatch> iov;
    std::size_t next = 0;    // the first piece not wholly sent
    std::size_t offset = 0;  // bytes of it already sent
    // Steps past sent bytes, and past pieces with nothing (left) to send.
    auto advance = [&](std::size_t sent) {
        while (next < pieces) {
            const std::size_t left = piece(next).size() - offset;
            if (sent < left) {
                offset += sent;
                return;
            }
            sent -= left;
            ++next;
            offset = 0;
        }
    };
    advance(0);
    while (next < pieces) {
        std::size_t n = 0;
        std::size_t k = next;
        for (; k < pieces && n < kBatch; ++k) {
            std::string_view p = piece(k);
            if (k == next) p.remove_prefix(offset);
            if (!p.empty()) iov[n++] = {const_cast<char*>(p.data()), p.size()};
        }
        msghdr msg{};
        msg.msg_iov = iov.data();
        msg.msg_iovlen = n;
        const ssize_t sent = ::sendmsg(fd, &msg, MSG_NOSIGNAL | (more || k < pieces ? MSG_MORE : 0));
        if (sent >= 0) {
            advance(static_cast<std::size_t>(sent));
            continue;
        }
        if (!co_await retryAfter(errno)) co_return false;
    }
    co_return true;
}

// A buffer made on the maker pool, and the word that it is done.
struct SocketIo::Making {
    Making(const asio::any_io_executor& ex, std::size_t size)
        : buffer(std::make_unique_for_overwrite<char[]>(size)), wake(ex) {}
    std::unique_ptr<char[]> buffer;
    util::Result<std::size_t> got;
    bool done = false;  // set and read on the connection's thread
    asio::steady_timer wake;
};

// Makes the body buffer by buffer and sends each, until the source has made
// its stated length; the bytes pending before it leave with its first
// buffer, and tail (the bytes after it) with its last. The first buffer is
// made here; with a maker pool each next one is made there while this one
// is sent, so making and sending overlap, and neither runs ahead of the
// other by more than a buffer. A client that does not keep up leaves the
// connection waiting for room (holding no thread) with one buffer made
// ahead at most. Between two buffers that went out without a wait the
// connection lets the thread's others go first.
asio::awaitable<bool> SocketIo::sendStream(std::string& pending, const StreamedBody& body, std::string_view tail) {
    const std::size_t size = static_cast<std::size_t>(
        std::min<std::uint64_t>(std::max<std::uint64_t>(body.length, BodySource::kMinRoom), kStreamBuffer));
    auto current = std::make_unique_for_overwrite<char[]>(size);
    std::shared_ptr<Making> next;
    bool anyWait = waited_;
    std::uint64_t made = 0;
    util::Result<std::size_t> got = body.source->produce(current.get(), size);
    for (;;) {
        if (!got || *got > size) co_return false;
        made += *got;
        // A source that ends early or runs past its length breaks the framing.
        if (made > body.length || (*got == 0 && made != body.length)) co_return false;
        const bool last = made == body.length;
        const std::string_view chunk(current.get(), *got);
        const std::string_view after = last ? tail : std::string_view();
        waited_ = false;
        // The next buffer is made here after this one is sent, or on the
        // pool while it is sent.
        const bool overlap = !last && maker_ != nullptr;
        if (overlap) {
            // What the making touches is shared with it, so that a connection
            // dropped meanwhile leaves it nothing to write into that is gone.
            if (!next) next = std::make_shared<Making>(socket_.get_executor(), size);
            next->done = false;
            next->wake.expires_at(asio::steady_timer::time_point::max());
            asio::post(*maker_, [making = next, source = body.source, size, ex = socket_.get_executor()] {
                making->got = source->produce(making->buffer.get(), size);
                asio::post(ex, [making] {
                    making->done = true;
                    making->wake.cancel();
                });
            });
        }
        bool sent;
        if (pending.empty()) {
            sent = co_await sendParts(chunk, after, !last);
        } else {
            sent = co_await sendParts(pending, chunk, !last || !after.empty());
            pending.clear();
            if (sent && !after.empty()) sent = co_await sendParts(after);
        }
        if (overlap) {
            error_code ignored;
            while (!next->done) co_await next->wake.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
            if (!sent) co_return false;
            got = std::move(next->got);
            std::swap(current, next->buffer);
        } else {
            if (!sent) co_return false;
            if (!last) got = body.source->produce(current.get(), size);
        }
        const bool waitedNow = waited_;
        anyWait = anyWait || waitedNow;
        waited_ = anyWait;
        if (last) break;
        if (!waitedNow) co_await asio::post(socket_.get_executor(), asio::use_awaitable);
    }
    co_return true;
}

asio::awaitable<bool> SocketIo::sendFileRange(const FileRange& range) {
    const int fd = socket_.native_handle();
    off_t offset = static_cast<off_t>(range.offset);
    std::uint64_t left = range.length;
    std::unique_ptr<char[]> chunk;  // for files sendfile cannot take
    while (left > 0) {
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, 1u << 30));
        ssize_t n;
        if (!chunk) {
            n = ::sendfile(fd, range.file->get(), &offset, want);
            if (n < 0 && (errno == EINVAL || errno == ENOSYS) && offset == static_cast<off_t>(range.offset)) {
                chunk = std::make_unique<char[]>(kFileChunk);
                continue;
            }
        } else {
            ssize_t got = ::pread(range.file->get(), chunk.get(), std::min<std::size_t>(want, kFileChunk), offset);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) co_return false;
            const bool last = static_cast<std::uint64_t>(got) >= left;
            if (!co_await sendParts(std::string_view(chunk.get(), static_cast<std::size_t>(got)), {}, !last)) co_return false;
            n = got;
            offset += got;
        }
        if (n > 0) {
            left -= static_cast<std::uint64_t>(n);
            continue;
        }
        // A file that shrank cannot fill the promised length: drop the connection.
        if (n == 0) co_return false;
        if (!co_await retryAfter(errno)) co_return false;
    }
    co_return true;
}

}  // namespace http

#if defined(__clang__) && __clang_major__ < 15
#pragma clang attribute pop
#endif
