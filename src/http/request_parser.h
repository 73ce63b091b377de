#pragma once
// Reads requests with Beast's parser straight into an http::Request: no
// intermediate field container and no cap on one field's size. Body bytes
// go to whatever buffer the current read supplies.
// One parser per request; it refers to its Request, which must outlive it.
// Not thread-safe: used by one connection at a time.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <boost/beast/http/basic_parser.hpp>

#include "http/request.h"

namespace http {

class RequestParser final : public boost::beast::http::basic_parser<true> {
public:
    // headerLimit: the most bytes a header block may hold.
    RequestParser(Request& req, std::size_t headerLimit);

    // Parses a whole header block (through its empty line) into the
    // request: method, target with its path and query, version, fields and
    // the body's framing. False when the block is malformed, uses a transfer
    // coding other than a final "chunked", or names no valid target: the
    // request is then answered 400 and its connection closed. Afterwards
    // the parser takes body bytes as eagerly as reads bring them.
    bool parseHead(std::string_view block);

    // Where body bytes go until the next call; 0 bytes: nowhere (the parser
    // then stops with need_buffer when body bytes arrive).
    void setOutput(char* out, std::size_t n) {
        out_ = out;
        left_ = n;
    }
    std::size_t outputLeft() const { return left_; }
    // Body bytes handed out so far.
    std::uint64_t bodyBytes() const { return bodyBytes_; }
    bool sawTransferEncoding() const { return sawTransferEncoding_; }

private:
    using error_code = boost::system::error_code;
    void on_request_impl(boost::beast::http::verb, boost::beast::string_view method, boost::beast::string_view target,
                         int version, error_code&) override;
    void on_response_impl(int, boost::beast::string_view, int, error_code&) override {}
    void on_field_impl(boost::beast::http::field f, boost::beast::string_view name, boost::beast::string_view value,
                       error_code&) override;
    void on_header_impl(error_code&) override { headerDone_ = true; }
    void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
    std::size_t on_body_impl(boost::beast::string_view body, error_code& ec) override { return take(body, ec); }
    void on_chunk_header_impl(std::uint64_t, boost::beast::string_view, error_code&) override {}
    std::size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view body, error_code& ec) override {
        return take(body, ec);
    }
    void on_finish_impl(error_code&) override {}

    std::size_t take(boost::beast::string_view body, error_code& ec);

    Request& req_;
    std::size_t headerLimit_;
    char* out_ = nullptr;
    std::size_t left_ = 0;
    std::uint64_t bodyBytes_ = 0;
    bool sawTransferEncoding_ = false;
    bool headerDone_ = false;
};

}  // namespace http
