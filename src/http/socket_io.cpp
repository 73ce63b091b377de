#include "http/socket_io.h"

#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

// clang 14 cannot lay out the function sanitizer's prologue data for the
// split parts of a coroutine; see connection.cpp.
#if defined(__clang__) && __clang_major__ < 15
#pragma clang attribute push(__attribute__((no_sanitize("function"))), apply_to = function)
#endif

#include <boost/asio.hpp>

#include "util/stream_copy.h"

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
// Buffers of a streamed body: one being sent, the others made meanwhile;
// more once the client has taken enough to show it keeps up (see sendStream).
constexpr std::size_t kStreamBuffers = 2;
constexpr std::size_t kMostStreamBuffers = 8;
constexpr std::uint64_t kMoreBuffersAfter = 8 * 1024 * 1024;

// "<size in hex>\r\n" written just before at; returns where it begins.
char* putChunkLine(char* at, std::size_t size) {
    char* p = at;
    *--p = '\n';
    *--p = '\r';
    do {
        *--p = "0123456789abcdef"[size % 16];
        size /= 16;
    } while (size != 0);
    return p;
}

// bytes framed as one chunk (nothing when empty), appended to out.
void appendChunk(std::string& out, std::string_view bytes) {
    if (bytes.empty()) return;
    char line[24];
    char* end = line + sizeof line;
    out.append(putChunkLine(end, bytes.size()), end).append(bytes).append("\r\n");
}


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

asio::awaitable<bool> SocketIo::sendReply(std::string head, const ResponseWriter& w, bool chunked) {
    if (chunked) {
        // Plain bytes around one stream: nothing else comes in chunks.
        if (w.parts().size() != 1 || !w.parts().front().stream.source) co_return false;
        std::string pending = std::move(head);
        appendChunk(pending, w.parts().front().bytes);
        co_return co_await sendStream(pending, w.parts().front().stream, w.body(), true);
    }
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
            if (!co_await sendStream(pending, part.stream, last ? std::string_view(w.body()) : std::string_view(), false)) {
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

// A streamed body's buffers, shared by the connection's coroutine (which
// sends them in turn) and the maker task on the pool (which fills free ones
// while the others are sent), so that a connection dropped meanwhile leaves
// the maker nothing to write into that is gone. Filled buffers queue up in
// order; a side that finds nothing to do stops and is woken by the other,
// so while both keep up there are no wake-ups.
struct SocketIo::Pipe {
    // The chunk size line goes in front of a buffer's bytes, its line end
    // after them: a chunk leaves from one piece of memory.
    static constexpr std::size_t kLead = 16;
    static constexpr std::size_t kTrail = 2;
    using Memory = std::unique_ptr<char[]>;

    struct Filled {
        Memory memory;
        util::Result<std::size_t> got{std::size_t{0}};
        bool last = false;  // nothing follows it: the source ended (or failed)
        char* bytes() const { return memory.get() + kLead; }
    };

    Pipe(std::shared_ptr<BodySource> src, std::optional<std::uint64_t> len, std::size_t roomEach)
        : source(std::move(src)), length(len), room(roomEach) {}

    // The staging area: the least room a source is offered, and no more,
    // so that it stays in the core's nearer caches.
    static constexpr std::size_t kStage = BodySource::kMinRoom;
    static char* stagingArea() {
        thread_local const std::unique_ptr<char[]> area = std::make_unique_for_overwrite<char[]>(kStage);
        return area.get();
    }

    const std::shared_ptr<BodySource> source;
    const std::optional<std::uint64_t> length;
    const std::size_t room;  // bytes the source may make into one buffer

    std::mutex m;  // guards what follows, up to bytesMade
    std::deque<Filled> ready;   // filled, in order, not yet taken by the connection
    std::vector<Memory> spare;  // to be filled (again)
    std::size_t buffers = 0;    // buffers in existence
    std::size_t most = kStreamBuffers;  // buffers allowed
    bool making = false;     // a maker task is queued or running
    bool ended = false;      // the source made its last byte or failed
    bool abandoned = false;  // the connection stopped sending
    bool waiting = false;    // the connection waits for buffers
    std::size_t awaited = 1;  // how many it waits for (fewer once the source ended)
    // The maker's own: bytes made so far.
    std::uint64_t bytesMade = 0;
    // The connection's wait for a buffer; touched on its thread only, null
    // once the connection stopped sending.
    asio::steady_timer* wake = nullptr;

    // Fills free buffers until none is free or the source ended. Runs on
    // the pool (`staged`), or on the connection's thread when there is none.
    // On the pool the source writes into a staging area of the thread's own
    // that stays in its cache, and the bytes go on into the buffer with
    // streaming stores: the buffer's lines, last read by the connection's
    // core, are then never fetched back to be written again (writing
    // straight into them made the maker three times slower).
    void fill(const asio::any_io_executor& connection, const std::shared_ptr<Pipe>& self, bool staged) {
        char* const stage = staged ? stagingArea() : nullptr;
        for (;;) {
            Memory memory;
            {
                std::lock_guard lock(m);
                if (abandoned || ended) {
                    making = false;
                    return;
                }
                if (spare.empty()) {
                    making = false;
                    return;
                }
                memory = std::move(spare.back());
                spare.pop_back();
            }
            Filled filled{std::move(memory)};
            // The buffer is filled while it has the room a call must be
            // offered: sources that make little per call still go out in
            // large pieces.
            for (std::size_t at = 0;;) {
                if (length && bytesMade >= *length) {
                    filled.last = true;
                    break;
                }
                const std::size_t offer = stage != nullptr ? std::min(room - at, kStage) : room - at;
                auto more = source->produce(stage != nullptr ? stage : filled.bytes() + at, offer);
                if (!more) {
                    filled.got = std::unexpected(std::move(more.error()));
                    filled.last = true;
                    break;
                }
                if (*more > offer) {
                    filled.got = util::fail("http: a body source made more than it was given room for");
                    filled.last = true;
                    break;
                }
                if (stage != nullptr) util::copyStreaming(filled.bytes() + at, stage, *more);
                at += *more;
                bytesMade += *more;
                filled.got = at;
                if (*more == 0) {
                    filled.last = true;
                    break;
                }
                if (room - at < BodySource::kMinRoom) break;
            }
            bool notify;
            {
                std::lock_guard lock(m);
                ended = filled.last;
                ready.push_back(std::move(filled));
                notify = waiting && (ready.size() >= awaited || ended);
                if (notify) waiting = false;
            }
            if (notify) {
                asio::post(connection, [self] {
                    if (self->wake) self->wake->cancel();
                });
            }
        }
    }
};

// Makes the body buffer by buffer and sends each, until the source has made
// its stated length (or, without one, until it makes nothing more); the
// bytes pending before it leave with its first buffer, and tail (the bytes
// after it) with its last. In chunks, each buffer is a chunk, and the bytes
// around the stream are chunks of their own. With a maker pool the buffers
// are made there, as many ahead as the connection has buffers, while the
// connection sends the ones made before: neither side waits for the other
// while both keep up. A client that does not keep up leaves the connection
// waiting for room (holding no thread) with its buffers made ahead at
// most. Between two buffers that went out without a wait the connection
// lets the thread's others go first.
asio::awaitable<bool> SocketIo::sendStream(std::string& pending, const StreamedBody& body, std::string_view tail,
                                           bool chunked) {
    const std::uint64_t stated = body.length.value_or(kStreamBuffer);
    const std::size_t room = static_cast<std::size_t>(
        std::min<std::uint64_t>(std::max<std::uint64_t>(stated, BodySource::kMinRoom), kStreamBuffer));
    auto pipe = std::make_shared<Pipe>(body.source, body.length, room);
    const asio::any_io_executor ex = socket_.get_executor();
    asio::steady_timer wake(ex);
    pipe->wake = &wake;
    // However the sending ends, the maker stops at its next buffer.
    struct Leave {
        Pipe& pipe;
        ~Leave() {
            pipe.wake = nullptr;
            std::lock_guard lock(pipe.m);
            pipe.abandoned = true;
        }
    } leave{*pipe};

    auto startMaking = [&] {
        // Buffers are made here, on the connection's thread, so that their
        // memory comes from its allocator's arena, not from one of each
        // pool thread's that happened to run the maker.
        std::size_t more = 0;
        {
            std::lock_guard lock(pipe->m);
            if (!pipe->ended) more = pipe->most - pipe->buffers;
            pipe->buffers += more;
        }
        if (more > 0) {
            std::vector<Pipe::Memory> made;
            for (std::size_t i = 0; i < more; ++i) {
                made.push_back(std::make_unique_for_overwrite<char[]>(Pipe::kLead + room + Pipe::kTrail));
            }
            std::lock_guard lock(pipe->m);
            for (auto& memory : made) pipe->spare.push_back(std::move(memory));
        }
        {
            std::lock_guard lock(pipe->m);
            if (pipe->making || pipe->ended) return;
            // The maker comes back once half the buffers are free, not for
            // each one: fewer wake-ups of a pool thread.
            if (pipe->ready.size() > pipe->most / 2) return;
            pipe->making = true;
        }
        if (maker_ == nullptr) {
            pipe->fill(ex, pipe, false);
            return;
        }
        asio::post(*maker_, [pipe, ex] { pipe->fill(ex, pipe, true); });
    };

    bool anyWait = waited_;
    std::uint64_t sent = 0;
    if (body.length && *body.length == 0) {
        // Nothing to make: the bytes around it go out now.
    } else {
        startMaking();
        for (;;) {
            // The next buffer, once made.
            std::optional<Pipe::Filled> next;
            for (;;) {
                {
                    std::lock_guard lock(pipe->m);
                    if (!pipe->ready.empty()) {
                        next.emplace(std::move(pipe->ready.front()));
                        pipe->ready.pop_front();
                    } else {
                        // Woken for half the buffers at once rather than for
                        // each: while making is the slower side, the two
                        // hand over in batches, with a wake-up per batch.
                        pipe->waiting = true;
                        pipe->awaited = std::max<std::size_t>(1, pipe->buffers / 2);
                    }
                }
                if (next) break;
                wake.expires_at(asio::steady_timer::time_point::max());
                error_code ignored;
                co_await wake.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
            }
            const util::Result<std::size_t>& got = next->got;
            if (!got) co_return false;
            sent += *got;
            const bool last = next->last;
            // A source that ends early or runs past its length breaks the framing.
            if (body.length && (sent > *body.length || (last && sent != *body.length))) co_return false;
            if (*got == 0) break;
            waited_ = false;
            std::string_view chunk(next->bytes(), *got);
            if (chunked) {
                char* from = putChunkLine(next->bytes(), *got);
                std::memcpy(next->bytes() + *got, "\r\n", 2);
                chunk = std::string_view(from, static_cast<std::size_t>(next->bytes() + *got + 2 - from));
            }
            // The tail leaves with the last buffer; in chunks, after it with
            // the last chunk.
            const std::string_view after = last && !chunked ? tail : std::string_view();
            // Corked only before the last chunk, which follows at once. A
            // buffer is a large write of its own, and holding back its last
            // partial segment until the next one leaves the client waiting
            // (measured: a body made at memory speed went out about a fifth
            // slower corked).
            const bool more = last && chunked;
            bool ok;
            if (pending.empty()) {
                ok = co_await sendParts(chunk, after, more);
            } else {
                ok = co_await sendParts(pending, chunk, more || !after.empty());
                pending.clear();
                if (ok && !after.empty()) ok = co_await sendParts(after);
            }
            if (!ok) co_return false;
            {
                std::lock_guard lock(pipe->m);
                pipe->spare.push_back(std::move(next->memory));
                // A client that has taken this much keeps up: more buffers
                // made ahead ride out the moments either side is held up.
                // One that stops reading stops long before (its socket
                // holds a few MiB at most), holding only the first few.
                if (sent >= kMoreBuffersAfter) pipe->most = kMostStreamBuffers;
            }
            startMaking();
            const bool waitedNow = waited_;
            anyWait = anyWait || waitedNow;
            waited_ = anyWait;
            if (last) {
                if (!chunked) co_return true;
                break;
            }
            if (!waitedNow) co_await asio::post(ex, asio::use_awaitable);
        }
    }
    // The bytes after the stream (and before it, when it made none), then
    // the last chunk.
    if (chunked) {
        std::string end = std::move(pending);
        appendChunk(end, tail);
        end.append("0\r\n\r\n");
        co_return co_await sendParts(end);
    }
    const bool ok = co_await sendParts(pending, tail);
    pending.clear();
    co_return ok;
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
