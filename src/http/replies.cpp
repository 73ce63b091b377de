/*
 * Writes complete replies through a ResponseWriter, each in the same order: fields, then status,
 * then body. The writeJSON forms all end in the one taking an rvalue string, which adds the line
 * feed in place.
 */
#include "http/replies.h"

#include <string>

#include "http/status.h"
#include "http/url.h"

namespace http {

void writeError(ResponseWriter& w, std::string_view message, int status) {
    Headers& h = w.header();
    // A length set earlier for another body would not fit the error text.
    h.remove("Content-Length");
    h.set("Content-Type", "text/plain; charset=utf-8");
    h.set("X-Content-Type-Options", "nosniff");
    w.writeHeader(status);
    w.write(message);
    w.write("\n");
}

void writeJSON(ResponseWriter& w, int status, std::string_view encodedValue) {
    std::string body;
    body.reserve(encodedValue.size() + 1);
    body.append(encodedValue);
    writeJSON(w, status, std::move(body));
}

// Without this overload a string literal would convert equally well to string_view and to
// std::string, and the call would be ambiguous.
void writeJSON(ResponseWriter& w, int status, const char* encodedValue) {
    writeJSON(w, status, std::string_view(encodedValue));
}

void startJSON(ResponseWriter& w, int status) {
    w.header().set("Content-Type", "application/json");
    w.writeHeader(status);
}

void writeJSON(ResponseWriter& w, int status, std::string&& encodedValue) {
    startJSON(w, status);
    encodedValue.push_back('\n');
    w.write(std::move(encodedValue));
}

void writeEmptyOK(ResponseWriter& w) {
    w.header().set("Content-Length", "0");
    w.writeHeader(200);
}

void writeRedirect(ResponseWriter& w, const Request& r, std::string_view url, int status) {
    Headers& h = w.header();
    // Taken before Content-Type is set below; asked afterwards, it would be true for every GET and
    // the body would be left out.
    const bool hadContentType = h.has("Content-Type");
    h.set("Location", hexEscapeNonASCII(url));
    if (!hadContentType && (r.method == "GET" || r.method == "HEAD")) {
        h.set("Content-Type", "text/html; charset=utf-8");
    }
    w.writeHeader(status);
    if (!hadContentType && r.method == "GET") {
        std::string body = "<a href=\"";
        body.append(escapeHTML(url)).append("\">").append(statusText(status)).append("</a>.\n\n");
        w.write(body);
    }
}

}  // namespace http
