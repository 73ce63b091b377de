#pragma once
// Raw reads and writes on a connection's non-blocking socket: straight
// system calls while the peer keeps up, and a wait on the reactor (holding
// no thread) when it does not. Replies leave with as few system calls as
// their pieces allow: head and body in one sendmsg, shared texts many to a
// call, large file ranges with sendfile, streamed bodies made one buffer at
// a time as the socket takes them.
// Used by one connection's coroutine at a time; not thread-safe. A failed
// call means the connection is gone (closed, reset, or the file behind a
// range shrank): the caller closes it.
#include <cstddef>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "http/response_writer.h"

namespace http {

class SocketIo {
public:
    explicit SocketIo(boost::asio::ip::tcp::socket socket) : socket_(std::move(socket)) {}

    boost::asio::ip::tcp::socket& socket() { return socket_; }

    // Where streamed bodies are made while the connection sends what was
    // made before (the server's worker pool); none: on the connection's own
    // thread, between sends. The pool must outlive the replies sent.
    void makeStreamsOn(boost::asio::thread_pool* pool) { maker_ = pool; }

    // Reads what the client has sent, up to want bytes, into buffer; waits
    // only when nothing has arrived yet. 0 once the client has closed or the
    // connection failed.
    boost::asio::awaitable<std::size_t> receiveSome(boost::beast::flat_buffer& buffer, std::size_t want);

    // Sends a and then b; with more, bytes to follow may join them in one
    // segment.
    boost::asio::awaitable<bool> sendParts(std::string_view a, std::string_view b = {}, bool more = false);

    // Sends a reply: its head, then the body the handler produced (bytes,
    // file ranges, shared texts and streamed bodies in order). Large ranges
    // go from the file to the socket; small ones are copied in with the
    // bytes around them. A streamed body is made into a few buffers of this
    // connection's, made while the ones before are sent, and each made again
    // only once the socket took it: its memory stays those buffers however
    // slow the client, and nothing is made ahead of it beyond them. With
    // chunked, the body goes in chunks: it must then be one stream with
    // plain bytes around it (anything else fails).
    boost::asio::awaitable<bool> sendReply(std::string head, const ResponseWriter& w, bool chunked = false);

    // Whether a call had to wait for the client since the last time this
    // was asked.
    bool takeWaited() {
        const bool waited = waited_;
        waited_ = false;
        return waited;
    }

private:
    std::size_t received(boost::beast::flat_buffer& buffer, std::size_t n, std::size_t room);
    boost::asio::awaitable<bool> sendTexts(std::string_view lead, const SharedTexts& shared, std::string_view tail,
                                           bool more);
    boost::asio::awaitable<bool> sendFileRange(const FileRange& range);
    boost::asio::awaitable<bool> sendStream(std::string& pending, const StreamedBody& body, std::string_view tail,
                                            bool chunked);
    struct Pipe;
    boost::asio::awaitable<bool> retryAfter(int err);

    boost::asio::ip::tcp::socket socket_;
    boost::asio::thread_pool* maker_ = nullptr;
    // The last read took less than it had room for: the socket held no more
    // at that moment.
    bool drained_ = false;
    bool waited_ = false;
};

}  // namespace http
