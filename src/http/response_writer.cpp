/*
 * Gathers a reply in memory as one growing string plus a list of earlier pieces. Each body call
 * goes through startBody(), which fixes the status at 200 if none was set and tells whether the
 * bytes count. A file, shared texts or stream closes the current string into a piece, so the
 * reply's order is parts_ first and then body_.
 */
#include "http/response_writer.h"

#include <utility>

namespace http {

Headers& ResponseWriter::lateHeaders() {
    // Copied once, so late changes can be read back while headers_ stays as it was when the status
    // was set.
    if (!late_) late_ = std::make_unique<Headers>(headers_);
    return *late_;
}

void ResponseWriter::writeHeader(int status) {
    if (wroteHeader_) return;
    wroteHeader_ = true;
    status_ = status;
}

bool ResponseWriter::startBody() {
    if (!wroteHeader_) writeHeader(200);
    return bodyAllowedForStatus(status_);
}

void ResponseWriter::write(std::string_view data) {
    if (startBody()) body_.append(data);
}

void ResponseWriter::write(std::string&& data) {
    if (!startBody()) return;
    if (body_.empty()) {
        body_ = std::move(data);
    } else {
        body_.append(data);
    }
}

void ResponseWriter::writeFile(FileRange range) {
    if (!startBody() || !range.file) return;
    parts_.push_back(BodyPart{std::move(body_), std::move(range), {}, {}});
    // A moved-from string has unspecified content; clearing makes the following bytes start from
    // empty.
    body_.clear();
}

void ResponseWriter::writeShared(SharedTexts texts) {
    if (!startBody() || texts.texts.empty()) return;
    parts_.push_back(BodyPart{std::move(body_), FileRange{}, std::move(texts), {}});
    body_.clear();
}

void ResponseWriter::writeStream(StreamedBody body) {
    if (!startBody() || !body.source) return;
    parts_.push_back(BodyPart{std::move(body_), FileRange{}, {}, std::move(body)});
    body_.clear();
}

std::uint64_t ResponseWriter::bodySize() const {
    std::uint64_t n = body_.size();
    for (const auto& p : parts_) n += p.bytes.size() + p.file.length + p.shared.size() + p.stream.length.value_or(0);
    return n;
}

bool ResponseWriter::lengthKnown() const {
    for (const auto& p : parts_) {
        if (p.stream.source && !p.stream.length) return false;
    }
    return true;
}

std::uint64_t SharedTexts::size() const {
    if (texts.empty()) return 0;
    // The early return matters: with no texts, size() - 1 would wrap around.
    std::uint64_t n = separator.size() * (texts.size() - 1);
    for (std::string_view t : texts) n += t.size();
    return n;
}

}  // namespace http
