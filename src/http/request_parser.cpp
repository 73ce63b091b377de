#include "http/request_parser.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>

#include "http/header_rewrite.h"
#include "http/url.h"

namespace http {

namespace bhttp = boost::beast::http;

RequestParser::RequestParser(Request& req, std::size_t headerLimit) : req_(req), headerLimit_(headerLimit) {
    header_limit(static_cast<std::uint32_t>(headerLimit + 1));
    body_limit(boost::none);
    eager(false);
}

bool RequestParser::parseHead(std::string_view block) {
    std::optional<std::string> crlf = withCRLFLineEnds(block);
    if (crlf) {
        // The limit is the block's as sent; the CRs put in do not count.
        header_limit(static_cast<std::uint32_t>(std::max(crlf->size(), headerLimit_) + 1));
        block = *crlf;
    }
    std::optional<std::string> rewritten = withoutEmptyContentLength(block);
    if (rewritten) block = *rewritten;

    error_code ec;
    std::size_t used = put(boost::asio::buffer(block.data(), block.size()), ec);
    if (ec || used != block.size() || !is_header_done()) return false;
    // A transfer coding other than a final "chunked" leaves the body length unknown.
    if (sawTransferEncoding_ && !chunked()) return false;

    // From here on a read takes in as much of the body as the buffer holds.
    eager(true);
    if (chunked()) {
        req_.contentLength.reset();
    } else {
        auto cl = content_length();
        req_.contentLength = cl ? *cl : 0;
    }

    auto target = parseRequestTarget(req_.target, req_.method == "CONNECT");
    if (!target) return false;
    req_.path = std::move(target->path);
    req_.rawPath = std::move(target->rawPath);
    req_.rawQuery = std::move(target->rawQuery);
    req_.hasQuery = target->hasQuery;
    return true;
}

void RequestParser::on_request_impl(bhttp::verb, boost::beast::string_view method, boost::beast::string_view target,
                                    int version, error_code&) {
    req_.method.assign(method.data(), method.size());
    req_.target.assign(target.data(), target.size());
    req_.versionMajor = version / 10;
    req_.versionMinor = version % 10;
}

void RequestParser::on_field_impl(bhttp::field f, boost::beast::string_view name, boost::beast::string_view value,
                                  error_code&) {
    // Trailer fields of a chunked body arrive while the handler runs and
    // may hold views into the headers; they are not kept.
    if (headerDone_) return;
    if (f == bhttp::field::transfer_encoding) sawTransferEncoding_ = true;
    req_.headers.add(std::string_view(name.data(), name.size()), std::string_view(value.data(), value.size()));
}

std::size_t RequestParser::take(boost::beast::string_view body, error_code& ec) {
    std::size_t n = std::min(body.size(), left_);
    if (n > 0) {
        std::memcpy(out_, body.data(), n);
        out_ += n;
        left_ -= n;
        bodyBytes_ += n;
    }
    // Stops the parser until the next read supplies room.
    if (n < body.size()) ec = bhttp::error::need_buffer;
    return n;
}

}  // namespace http
