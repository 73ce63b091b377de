/*
 * Rewrites header blocks as text and finds where a block ends. Both rewriting functions return
 * nullopt when nothing has to change, so the usual block is not copied. withoutEmptyContentLength
 * splits lines at CRLF alone, so a block with bare line feeds has to pass through withCRLFLineEnds
 * first.
 */
#include "http/header_rewrite.h"

#include "http/headers.h"

namespace http {

namespace {

bool isEmptyContentLengthLine(std::string_view line) {
    constexpr std::string_view kName = "content-length";
    if (line.size() < kName.size() + 1 || !equalsIgnoreCase(line.substr(0, kName.size()), kName)) return false;
    if (line[kName.size()] != ':') return false;
    for (char c : line.substr(kName.size() + 1)) {
        if (c != ' ' && c != '\t') return false;
    }
    return true;
}

}  // namespace

std::optional<std::string> withoutEmptyContentLength(std::string_view block) {
    // Header blocks holding "Content-Length:" with an empty value are rare;
    // the line-by-line check runs only when the block mentions the field.
    bool mentioned = false;
    // 14 is the length of the name. A mention inside a value also counts here; the second pass
    // decides by whole lines.
    for (std::size_t i = 0; i + 14 <= block.size(); ++i) {
        if ((block[i] == 'c' || block[i] == 'C') && equalsIgnoreCase(block.substr(i, 14), "content-length")) {
            mentioned = true;
            break;
        }
    }
    if (!mentioned) return std::nullopt;
    std::string out;
    bool dropped = false;
    std::size_t pos = 0;
    while (pos < block.size()) {
        std::size_t eol = block.find("\r\n", pos);
        std::size_t next = eol == std::string_view::npos ? block.size() : eol + 2;
        std::string_view line = block.substr(pos, (eol == std::string_view::npos ? block.size() : eol) - pos);
        // A folded continuation line would give the field a value after all.
        const bool folded = next < block.size() && (block[next] == ' ' || block[next] == '\t');
        // The first line, at pos 0, is kept whatever it holds.
        if (pos != 0 && !folded && isEmptyContentLengthLine(line)) {
            dropped = true;
        } else {
            out.append(block.substr(pos, next - pos));
        }
        pos = next;
    }
    if (!dropped) return std::nullopt;
    return out;
}

std::optional<std::string> withCRLFLineEnds(std::string_view block) {
    std::size_t lf = block.find('\n');
    while (lf != std::string_view::npos && lf > 0 && block[lf - 1] == '\r') lf = block.find('\n', lf + 1);
    if (lf == std::string_view::npos) return std::nullopt;
    std::string out;
    out.reserve(block.size() + 16);
    out.append(block.substr(0, lf));
    // Everything before the first bare line feed is already copied. "a\nb\r\n" becomes
    // "a\r\nb\r\n".
    for (std::size_t i = lf; i < block.size(); ++i) {
        if (block[i] == '\n' && (i == 0 || block[i - 1] != '\r')) out.push_back('\r');
        out.push_back(block[i]);
    }
    return out;
}

// Returns the offset just past the blank line: in "A: b\r\n\r\n" the line feed at 5 is followed by
// CR LF, giving 8. To resume after n bytes without a match, from must be at most n - 2, as a line
// feed there may still lack its successors.
std::size_t headerBlockEnd(std::string_view have, std::size_t from) {
    for (std::size_t lf = have.find('\n', from); lf != std::string_view::npos; lf = have.find('\n', lf + 1)) {
        if (lf + 1 < have.size() && have[lf + 1] == '\n') return lf + 2;
        if (lf + 2 < have.size() && have[lf + 1] == '\r' && have[lf + 2] == '\n') return lf + 3;
    }
    return std::string_view::npos;
}

}  // namespace http
