// Feeds arbitrary bytes to the reading of a request head: where the header
// block ends (at once and as reads bring it in pieces), its line ends made
// CRLF, and the parser given the block. Checks the promises they make to
// each other; the parser must only ever accept or refuse.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "http/header_rewrite.h"
#include "http/request.h"
#include "http/request_parser.h"

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

constexpr std::size_t npos = std::string_view::npos;

// Whether every LF in text follows a CR.
bool allCRLF(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) return false;
    }
    return true;
}

void blockEnd(std::string_view have, std::size_t piece) {
    const std::size_t whole = http::headerBlockEnd(have);
    if (whole != npos) {
        check(whole >= 2 && whole <= have.size() && have[whole - 1] == '\n');
        // Nothing before it ends a block.
        check(http::headerBlockEnd(have.substr(0, whole - 1)) == npos);
    }
    // As reads bring it in: each scan resumes two bytes before the last end.
    std::size_t scanned = 0, found = npos;
    for (std::size_t n = piece; found == npos && scanned < have.size(); n += piece) {
        const std::size_t size = n < have.size() ? n : have.size();
        found = http::headerBlockEnd(have.substr(0, size), scanned >= 2 ? scanned - 2 : 0);
        scanned = size;
    }
    check(found == whole);
}

void lineEnds(std::string_view block) {
    auto crlf = http::withCRLFLineEnds(block);
    if (!crlf) {
        check(allCRLF(block));
        return;
    }
    check(!allCRLF(block) && allCRLF(*crlf));
    // Only CRs were put in, each before a bare LF.
    std::string back;
    for (std::size_t i = 0; i < crlf->size(); ++i) {
        const bool added = (*crlf)[i] == '\r' && i + 1 < crlf->size() && (*crlf)[i + 1] == '\n' &&
                           back.size() < block.size() && block[back.size()] == '\n';
        if (!added) back.push_back((*crlf)[i]);
    }
    check(back == block);
}

void parse(std::string_view have) {
    const std::size_t end = http::headerBlockEnd(have);
    if (end == npos) return;
    http::Request req;
    http::RequestParser parser(req, 1 << 20);
    if (parser.parseHead(have.substr(0, end))) check(!req.method.empty() && !req.target.empty());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    // The first byte sets the size of the pieces reads bring.
    const std::size_t piece = 1 + data[0] % 16;
    const std::string_view have(reinterpret_cast<const char*>(data + 1), size - 1);
    blockEnd(have, piece);
    lineEnds(have);
    parse(have);
    return 0;
}
