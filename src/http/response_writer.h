#pragma once
// Collects one reply: header fields set before the status survive unless a
// reply form removes them; the status is sent once; body bytes follow.
// Nothing reaches the network until the handler returns; the server then
// sends the status line, the fields, "Content-Length" and "Date", and the
// body (a streamed part of it made only as the client takes it).
//
// Thread-safety: a writer belongs to one handler run; it is not shared.
// Lifetimes: what it is given (file handles, shared texts' owners) it keeps
// until the reply has been sent, after the handler returned. Failures: none
// here; a status outside 100-999 is sent as 500, and a body written for a
// status that carries none is dropped.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/body_source.h"
#include "http/headers.h"
#include "util/fd.h"

namespace http {

// length bytes of an open file from offset on; the server reads them while
// it sends the reply, so large files are never held in memory. The file is
// closed when the last reference to it goes.
struct FileRange {
    std::shared_ptr<const util::Fd> file;
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
};

// Texts a reply refers to instead of copying them, sent in order with
// separator between each two. owner keeps every text and the separator
// valid until the reply has been sent, so a reply to a client that reads
// slowly holds a reference to shared texts, not a copy of its own.
struct SharedTexts {
    std::shared_ptr<const void> owner;
    std::vector<std::string_view> texts;
    std::string_view separator;

    // Bytes of the texts and separators together.
    std::uint64_t size() const;
};

// A piece of a reply body that precedes the bytes of body(): the bytes
// written before a file range, shared texts or a streamed body, then that
// (one of the three; the others are empty).
struct BodyPart {
    std::string bytes;
    FileRange file;
    SharedTexts shared;
    StreamedBody stream;
};

class ResponseWriter {
public:
    // Room for the fields of a usual reply, taken at once rather than
    // grown one field at a time.
    ResponseWriter() { headers_.reserve(8); }

    // Fields of the reply. Changes after writeHeader() have no effect.
    Headers& header() { return wroteHeader_ ? lateHeaders() : headers_; }

    // Sends the status line. Only the first call counts.
    void writeHeader(int status);

    // Appends body bytes; sends status 200 first if no status was sent yet.
    // Statuses that carry no body (1xx, 204, 304) drop the bytes.
    void write(std::string_view data);
    void write(const char* data) { write(std::string_view(data)); }
    // The same for bytes the caller hands over: the first body bytes are
    // kept as they come, without a copy.
    void write(std::string&& data);

    // Appends a file range to the body (after the bytes written so far);
    // sends status 200 first if no status was sent yet.
    void writeFile(FileRange range);

    // Appends shared texts to the body (after the bytes written so far);
    // sends status 200 first if no status was sent yet.
    void writeShared(SharedTexts texts);

    // Appends a body made while it is sent (after the bytes written so
    // far); sends status 200 first if no status was sent yet. The source
    // must make exactly body.length bytes; without a length the reply's
    // length is not known before it is sent (see StreamedBody), and the
    // body may hold plain bytes around the stream but no other piece.
    void writeStream(StreamedBody body);

    // For the server: what the handler produced.
    bool wroteHeader() const { return wroteHeader_; }
    int status() const { return status_; }
    const Headers& sentHeaders() const { return headers_; }
    // The body bytes after the last file range (all of them when there is none).
    std::string& body() { return body_; }
    const std::string& body() const { return body_; }
    // Pieces that come before body(); empty unless a file range, shared
    // texts or a streamed body were written.
    const std::vector<BodyPart>& parts() const { return parts_; }
    // Bytes in the whole body; of its pieces of known length only when
    // lengthKnown() is false.
    std::uint64_t bodySize() const;
    // False when the body holds a stream without a length.
    bool lengthKnown() const;

private:
    Headers& lateHeaders();
    // Sends status 200 unless a status was sent; whether body bytes count.
    bool startBody();

    Headers headers_;
    std::unique_ptr<Headers> late_;  // what header() hands out once the status is sent
    bool wroteHeader_ = false;
    int status_ = 200;
    std::vector<BodyPart> parts_;
    std::string body_;
};

// Whether a reply with this status may carry a body.
constexpr bool bodyAllowedForStatus(int status) {
    if (status >= 100 && status <= 199) return false;
    return status != 204 && status != 304;
}

}  // namespace http
