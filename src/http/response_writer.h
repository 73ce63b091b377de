#pragma once
// Collects one reply: header fields set before the status survive unless a
// reply form removes them; the status is sent once; body bytes follow.
#include <cstdint>
#include <string>
#include <string_view>

#include "http/headers.h"

namespace http {

class ResponseWriter {
public:
    // Fields of the reply; changes after writeHeader() have no effect.
    Headers& header() { return headers_; }

    // Sends the status line. Only the first call counts.
    void writeHeader(int status);

    // Appends body bytes; sends status 200 first if no status was sent yet.
    void write(std::string_view data);

    // For the server: what the handler produced.
    bool wroteHeader() const { return wroteHeader_; }
    int status() const { return status_; }
    const Headers& sentHeaders() const { return sentHeaders_; }
    std::string& body() { return body_; }

private:
    Headers headers_;
    Headers sentHeaders_;
    bool wroteHeader_ = false;
    int status_ = 200;
    std::string body_;
};

}  // namespace http
