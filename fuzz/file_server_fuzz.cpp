// Feeds arbitrary Range and conditional header text, file sizes (0, small,
// near 2^63 and 2^64) and modification times to the range parser and the
// precondition evaluation of the file server, and checks that every range
// they hand out lies inside the file, that no two share a byte and that
// there are never more than the bound.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/headers.h"
#include "http/range.h"

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// Takes n bytes off the front (fewer when the input runs short).
std::uint64_t take(std::string_view& in, std::size_t n) {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < n && !in.empty(); ++i) {
        v = v << 8 | static_cast<unsigned char>(in.front());
        in.remove_prefix(1);
    }
    return v;
}

std::uint64_t pickSize(unsigned mode, std::uint64_t raw) {
    switch (mode % 8) {
        case 0: return 0;
        case 1: return raw % 64;
        case 2: return kMax - raw % 4;
        case 3: return (kMax >> 1) - raw % 4;  // the largest off_t and just below
        case 4: return (kMax >> 1) + raw % 4;
        case 5: return 1;
        default: return raw;
    }
}

void ranges(std::string_view header, std::uint64_t size) {
    std::vector<http::ByteRange> out;
    auto outcome = http::parseRange(header, size, out);
    if (outcome != http::RangeOutcome::ranges) {
        // invalid may leave the ranges read before the bad one; nobody uses them
        if (outcome != http::RangeOutcome::invalid) check(out.empty());
        return;
    }
    check(!out.empty());
    unsigned __int128 total = 0;
    for (const auto& br : out) {
        check(br.length > 0);
        check(br.start < size);
        check(br.length <= size - br.start);  // end inside the file, no wrap
        total += br.length;
        std::string cr = http::contentRange(br, size);
        check(cr == "bytes " + std::to_string(br.start) + "-" + std::to_string(br.start + br.length - 1) + "/" +
                        std::to_string(size));
    }
    check(http::rangesExceedSize(out, size) == (total > size));
    // Handed-out ranges are few and share no byte, so together they never
    // exceed the file.
    check(out.size() <= http::kMaxRanges);
    check(total <= size);
    std::vector<http::ByteRange> sorted = out;
    std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.start < b.start; });
    for (std::size_t i = 1; i < sorted.size(); ++i) check(sorted[i - 1].start + sorted[i - 1].length <= sorted[i].start);

    std::vector<http::ByteRange> again;
    check(http::parseRange(header, size, again) == outcome);
    check(again.size() == out.size());
    for (std::size_t i = 0; i < out.size(); ++i) {
        check(again[i].start == out[i].start && again[i].length == out[i].length);
    }
}

constexpr const char* kFields[] = {"Range", "If-Range", "If-Match", "If-None-Match", "If-Modified-Since",
                                   "If-Unmodified-Since"};

void preconditions(std::string_view in, std::uint64_t size, unsigned selector, std::int64_t modRaw) {
    // Pieces separated by '\n': method, ETag, then one value per field above
    // (a field whose bit in selector is clear is left out).
    std::vector<std::string_view> pieces;
    while (pieces.size() < 8) {
        std::size_t nl = in.find('\n');
        pieces.push_back(in.substr(0, nl));
        if (nl == std::string_view::npos) break;
        in.remove_prefix(nl + 1);
    }
    pieces.resize(8);
    static constexpr std::string_view kMethods[] = {"GET", "HEAD", "POST", "PUT"};
    std::string_view method = (selector & 0x100) ? pieces[0] : kMethods[selector >> 9 & 3];
    std::string_view etag = pieces[1];
    http::Headers fields;
    for (std::size_t i = 0; i < std::size(kFields); ++i) {
        if (selector & (1u << i)) fields.add(kFields[i], pieces[2 + i]);
    }
    std::optional<std::int64_t> mod;
    if (selector & 0x40) mod = modRaw;

    std::string_view rangeHeader = "stale";
    auto result = http::evaluatePreconditions(method, fields, etag, mod, rangeHeader);
    const bool getOrHead = method == "GET" || method == "HEAD";
    if (!getOrHead) check(result != http::Precondition::notModified);
    if (result == http::Precondition::proceed) {
        if (!rangeHeader.empty()) check(rangeHeader == fields.get("Range").value_or(""));
        if (!getOrHead) check(rangeHeader == fields.get("Range").value_or(""));
        ranges(rangeHeader, size);
    }
    const bool modifiedSince = http::notModifiedSince(method, fields, mod);
    if (modifiedSince) check(getOrHead);
    // With no other precondition, If-Modified-Since alone decides.
    if (!fields.has("If-Match") && !fields.has("If-Unmodified-Since") && !fields.has("If-None-Match")) {
        check((result == http::Precondition::notModified) == modifiedSince);
        check(result != http::Precondition::failed);
    }
    if (fields.empty()) {
        check(result == http::Precondition::proceed && rangeHeader.empty());
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view in(reinterpret_cast<const char*>(data), size);
    const unsigned mode = static_cast<unsigned>(take(in, 1));
    const std::uint64_t fileSize = pickSize(mode, take(in, 8));
    if (mode & 0x80) {
        const unsigned selector = static_cast<unsigned>(take(in, 2));
        const auto modRaw = static_cast<std::int64_t>(take(in, 8));
        preconditions(in, fileSize, selector, modRaw);
    } else {
        ranges(in, fileSize);
    }
    return 0;
}
