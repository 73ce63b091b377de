/*
 * Builds the head of a reply as one string: status line, the handler's fields, then the fields the
 * server decides. The loop over the handler's fields filters them and notes which were seen, and
 * the steps after it add only what is still lacking. The framing written into the head and the
 * flags returned with it come from the same values, so the sender can follow the flags.
 */
#include "http/reply_head.h"

#include <optional>

#include "http/response_writer.h"
#include "http/status.h"

namespace http {

using namespace std::string_view_literals;

namespace {

void appendSanitized(std::string& out, std::string_view value) {
    // Most values are appended whole; in the others a line break must go, or the rest of the value
    // would read as a field of its own.
    if (util::findEither(value, '\r', '\n') == std::string_view::npos) {
        out.append(value);
        return;
    }
    for (char c : value) out.push_back(c == '\r' || c == '\n' ? ' ' : c);
}

}  // namespace

ReplyHead buildReplyHead(const ReplyDescription& reply) {
    int status = reply.status;
    // The code is written as exactly three digits below: 404 gives 404 / 100 = 4, 404 / 10 % 10 =
    // 0 and 404 % 10 = 4.
    if (status < 100 || status > 999) status = 500;
    const bool bodyAllowed = bodyAllowedForStatus(status);
    const std::uint64_t size = bodyAllowed ? reply.bodySize : 0;

    std::string head;
    head.reserve(256);
    head.append("HTTP/1.1 "sv);
    char code[4] = {static_cast<char>('0' + status / 100), static_cast<char>('0' + status / 10 % 10),
                    static_cast<char>('0' + status % 10), 0};
    head.append(code, 3).push_back(' ');
    std::string_view text = statusText(status);
    if (text.empty()) {
        head.append("status code "sv).append(code, 3);
    } else {
        head.append(text);
    }
    head.append("\r\n"sv);

    bool hasDate = false;
    bool hasConnection = false;
    std::optional<std::string_view> handlerLength;
    if (reply.fields != nullptr) {
        for (const auto& [name, value] : reply.fields->fields()) {
            if (equalsIgnoreCase(name, "Content-Length")) {
                // The first value is kept aside, for use only in a HEAD reply with an empty body.
                if (!handlerLength) handlerLength = value;
                continue;
            }
            if (equalsIgnoreCase(name, "Transfer-Encoding")) continue;
            if (equalsIgnoreCase(name, "Connection")) {
                // Closing overrides whatever the handler asked for.
                if (!reply.keepAlive && !hasToken(value, "close")) continue;
                hasConnection = true;
            }
            if (equalsIgnoreCase(name, "Date")) hasDate = true;
            head.append(name).append(": "sv);
            appendSanitized(head, value);
            head.append("\r\n"sv);
        }
    }
    const bool chunked = bodyAllowed && reply.lengthUnknown && reply.http11;
    if (chunked) {
        head.append("Transfer-Encoding: chunked\r\n"sv);
    } else if (bodyAllowed && reply.lengthUnknown) {
        // HTTP/1.0: the body ends where the connection closes.
    } else if (bodyAllowed) {
        // A HEAD handler may write no body at all, so a size of 0 proves nothing and is not
        // stated; for other methods it is sent as 0.
        if (!reply.headRequest || size > 0) {
            head.append("Content-Length: "sv).append(std::to_string(size)).append("\r\n"sv);
        } else if (handlerLength) {
            head.append("Content-Length: "sv);
            appendSanitized(head, *handlerLength);
            head.append("\r\n"sv);
        }
    }
    if (!hasDate) head.append("Date: "sv).append(reply.date).append("\r\n"sv);
    if (!hasConnection) {
        // Only a departure from the version's default is spelled out: HTTP/1.1 stays open unless
        // told otherwise, HTTP/1.0 closes.
        if (!reply.keepAlive && reply.http11) {
            head.append("Connection: close\r\n"sv);
        } else if (reply.keepAlive && !reply.http11) {
            head.append("Connection: keep-alive\r\n"sv);
        }
    }
    head.append("\r\n"sv);
    const bool bodyFollows = !reply.headRequest && bodyAllowed && (size > 0 || reply.lengthUnknown);
    // For HEAD the fields may say chunked while this flag is false, since no chunks follow.
    return {std::move(head), bodyFollows, bodyFollows && chunked};
}

// statusLine and date go in as given, so neither may hold a line break.
std::string fixedReply(std::string_view statusLine, std::string_view body, std::string_view date) {
    std::string out;
    out.reserve(200 + body.size());
    out.append("HTTP/1.1 "sv).append(statusLine).append("\r\n"sv);
    out.append("Content-Type: text/plain; charset=utf-8\r\nConnection: close\r\n"sv);
    out.append("Content-Length: "sv).append(std::to_string(body.size())).append("\r\n"sv);
    out.append("Date: "sv).append(date).append("\r\n\r\n"sv);
    out.append(body);
    return out;
}

}  // namespace http
