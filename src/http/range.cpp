/*
 * Decides from header text whether a file is sent and which parts of it. The check functions each
 * reduce one conditional field to a Cond, where none means that the field is absent or cannot be
 * judged and so has no say. evaluatePreconditions combines them and hands out the Range value
 * still in force, in the form parseRange reads. parseRange turns that value into non-empty ranges
 * inside the file, the form contentRange depends on.
 */
#include "http/range.h"

#include <algorithm>
#include <limits>
#include <span>
#include <utility>

#include "http/http_date.h"

namespace http {

namespace {

// ---- conditional requests -------------------------------------------------

enum class Cond { none, yes, no };

std::string_view trimSpace(std::string_view s) {
    auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!s.empty() && space(s.front())) s.remove_prefix(1);
    while (!s.empty() && space(s.back())) s.remove_suffix(1);
    return s;
}

// The entity tag at the start of s (`"x"` or `W/"x"`) and the rest after
// it; an empty tag when s does not start with one.
std::pair<std::string_view, std::string_view> scanETag(std::string_view s) {
    s = trimSpace(s);
    std::size_t start = s.starts_with("W/") ? 2 : 0;
    // The subtraction cannot wrap, since start is 2 only when "W/" was found. The two bytes asked
    // for are the opening and closing quotes, so `""` is still a tag.
    if (s.size() - start < 2 || s[start] != '"') return {};
    for (std::size_t i = start + 1; i < s.size(); ++i) {
        auto c = static_cast<unsigned char>(s[i]);
        if (c == '"') return {s.substr(0, i + 1), s.substr(i + 1)};
        // A space, a control byte or 0x7f between the quotes makes the tag unreadable; the quote
        // itself, 0x22, was dealt with above.
        if (!(c == 0x21 || (c >= 0x23 && c <= 0x7e) || c >= 0x80)) return {};
    }
    return {};
}

// Two equal weak tags do not match: they begin with "W", not a quote. Testing a alone is enough
// because b equals it by then.
bool strongMatch(std::string_view a, std::string_view b) { return a == b && !a.empty() && a.front() == '"'; }

// Only the quoted parts count, so `W/"x"` matches `"x"`.
bool weakMatch(std::string_view a, std::string_view b) {
    if (a.starts_with("W/")) a.remove_prefix(2);
    if (b.starts_with("W/")) b.remove_prefix(2);
    return a == b;
}

// Walks a list of entity tags: true when one matches (or "*" is given).
template <class Match>
bool anyTagMatches(std::string_view list, std::string_view ours, Match match) {
    for (;;) {
        list = trimSpace(list);
        if (list.empty()) return false;
        if (list.front() == ',') {
            list.remove_prefix(1);
            continue;
        }
        // Tested before ours is looked at, so "*" matches even a resource without an entity tag.
        if (list.front() == '*') return true;
        auto [tag, rest] = scanETag(list);
        // After a malformed tag there is no telling where the next one starts, so the walk ends
        // without a match; a match earlier in the list has already returned.
        if (tag.empty()) return false;
        if (!ours.empty() && match(tag, ours)) return true;
        list = rest;
    }
}

// An absent field and an empty one both come back as "", which the checks below read as no
// condition.
std::string_view headerOr(const Headers& h, std::string_view name) { return h.get(name).value_or(""); }

bool isGetOrHead(std::string_view method) { return method == "GET" || method == "HEAD"; }

Cond checkIfMatch(const Headers& fields, std::string_view etag) {
    std::string_view im = headerOr(fields, "If-Match");
    if (im.empty()) return Cond::none;
    return anyTagMatches(im, etag, strongMatch) ? Cond::yes : Cond::no;
}

Cond checkIfNoneMatch(const Headers& fields, std::string_view etag) {
    std::string_view inm = headerOr(fields, "If-None-Match");
    if (inm.empty()) return Cond::none;
    // The sense is turned round here: a matching tag means the client already has this content, so
    // it gives no.
    return anyTagMatches(inm, etag, weakMatch) ? Cond::no : Cond::yes;
}

Cond checkIfUnmodifiedSince(const Headers& fields, std::optional<std::int64_t> mod) {
    std::string_view ius = headerOr(fields, "If-Unmodified-Since");
    if (ius.empty() || !mod) return Cond::none;
    auto t = parseHTTPDate(ius);
    // A date that cannot be read drops the condition instead of failing the request.
    if (!t) return Cond::none;
    return *mod <= *t ? Cond::yes : Cond::no;
}

Cond checkIfModifiedSince(std::string_view method, const Headers& fields, std::optional<std::int64_t> mod) {
    if (!isGetOrHead(method)) return Cond::none;
    std::string_view ims = headerOr(fields, "If-Modified-Since");
    if (ims.empty() || !mod) return Cond::none;
    auto t = parseHTTPDate(ims);
    if (!t) return Cond::none;
    return *mod <= *t ? Cond::no : Cond::yes;
}

Cond checkIfRange(std::string_view method, const Headers& fields, std::string_view etag,
                  std::optional<std::int64_t> mod) {
    if (!isGetOrHead(method)) return Cond::none;
    std::string_view ir = headerOr(fields, "If-Range");
    if (ir.empty()) return Cond::none;
    auto [tag, rest] = scanETag(ir);
    if (!tag.empty()) return strongMatch(tag, etag) ? Cond::yes : Cond::no;
    // Without a leading tag the value is taken as a date, which must equal mod exactly. An unknown
    // mod or an unreadable date gives no, so the range is dropped and the whole file goes out.
    if (!mod) return Cond::no;
    auto t = parseHTTPDate(ir);
    return t && *t == *mod ? Cond::yes : Cond::no;
}

// Whether two of the ranges share a byte.
bool anyOverlap(std::span<const ByteRange> ranges) {
    std::vector<ByteRange> sorted(ranges.begin(), ranges.end());
    // Once sorted by start, comparing neighbours is enough: if two ranges overlap, some adjacent
    // pair does too. Bytes 0-4 and 4-6 share one (4 < 0 + 5), while 0-4 and 5-6 do not.
    std::sort(sorted.begin(), sorted.end(), [](const ByteRange& a, const ByteRange& b) { return a.start < b.start; });
    for (std::size_t i = 1; i < sorted.size(); ++i) {
        // Ranges lie inside the file, so start + length cannot wrap.
        if (sorted[i].start < sorted[i - 1].start + sorted[i - 1].length) return true;
    }
    return false;
}

// Decimal digits only; values too large for 64 bits saturate.
std::optional<std::uint64_t> parseCount(std::string_view s) {
    if (s.empty()) return std::nullopt;
    std::uint64_t v = 0;
    constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        unsigned d = static_cast<unsigned>(c - '0');
        // The division asks whether v * 10 + d would pass kMax without computing it. Once v is
        // kMax the test holds for each further digit, so it stays there, while a later non-digit
        // is still refused.
        v = v > (kMax - d) / 10 ? kMax : v * 10 + d;
    }
    return v;
}

}  // namespace

Precondition evaluatePreconditions(std::string_view method, const Headers& fields, std::string_view etag,
                                   std::optional<std::int64_t> mod, std::string_view& rangeHeader) {
    // Cleared first, so that the early returns leave no range in force.
    rangeHeader = {};
    Cond c = checkIfMatch(fields, etag);
    // A date field counts only when its tag field gave none: If-Unmodified-Since yields to
    // If-Match here, and If-Modified-Since to If-None-Match below.
    if (c == Cond::none) c = checkIfUnmodifiedSince(fields, mod);
    if (c == Cond::no) return Precondition::failed;
    switch (checkIfNoneMatch(fields, etag)) {
        case Cond::no:
            return isGetOrHead(method) ? Precondition::notModified : Precondition::failed;
        case Cond::none:
            if (checkIfModifiedSince(method, fields, mod) == Cond::no) return Precondition::notModified;
            break;
        case Cond::yes:
            break;
    }
    rangeHeader = headerOr(fields, "Range");
    if (!rangeHeader.empty() && checkIfRange(method, fields, etag, mod) == Cond::no) rangeHeader = {};
    return Precondition::proceed;
}

bool notModifiedSince(std::string_view method, const Headers& fields, std::optional<std::int64_t> mod) {
    return checkIfModifiedSince(method, fields, mod) == Cond::no;
}

RangeOutcome parseRange(std::string_view rangeHeader, std::uint64_t size, std::vector<ByteRange>& out) {
    if (rangeHeader.empty()) return RangeOutcome::whole;
    constexpr std::string_view kUnit = "bytes=";
    if (rangeHeader.size() < kUnit.size() || !equalsIgnoreCase(rangeHeader.substr(0, kUnit.size()), kUnit)) {
        // A unit we do not know is ignored, as HTTP asks.
        return RangeOutcome::whole;
    }
    rangeHeader.remove_prefix(kUnit.size());
    // The caller's vector may already hold ranges; the overlap check and the final resize touch
    // only those from this index on. Inside the loop the name is hidden by the text before the
    // dash.
    const std::size_t first = out.size();
    bool noOverlap = false;
    // Past kMaxRanges the rest is still checked, so that a malformed list is
    // refused as before, but no longer kept.
    std::size_t satisfiable = 0;
    while (!rangeHeader.empty()) {
        std::size_t comma = rangeHeader.find(',');
        std::string_view item = trimSpace(rangeHeader.substr(0, comma));
        rangeHeader = comma == std::string_view::npos ? std::string_view{} : rangeHeader.substr(comma + 1);
        if (item.empty()) continue;
        std::size_t dash = item.find('-');
        if (dash == std::string_view::npos) return RangeOutcome::invalid;
        std::string_view first = trimSpace(item.substr(0, dash));
        std::string_view last = trimSpace(item.substr(dash + 1));
        ByteRange br;
        if (first.empty()) {
            // The last N bytes.
            auto n = parseCount(last);
            if (!n) return RangeOutcome::invalid;
            if (*n == 0 || size == 0) {  // no byte can satisfy it
                noOverlap = true;
                continue;
            }
            // A suffix longer than the file means all of it: "-500" on 200 bytes gives length 200
            // and start 0.
            br.length = std::min(*n, size);
            br.start = size - br.length;
        } else {
            auto start = parseCount(first);
            if (!start) return RangeOutcome::invalid;
            // The empty file is set apart because size - 1 would wrap. Any start is then at or
            // past size, so the item ends as noOverlap below.
            std::uint64_t end = size == 0 ? 0 : size - 1;
            if (!last.empty()) {
                auto e = parseCount(last);
                if (!e || *e < *start) return RangeOutcome::invalid;
                // The end is cut to the last byte: "5-99" on 20 bytes gives end 19 and length 19 -
                // 5 + 1 = 15.
                end = std::min(end, *e);
            }
            if (*start >= size) {
                noOverlap = true;
                continue;
            }
            br.start = *start;
            br.length = end - br.start + 1;
        }
        if (++satisfiable <= kMaxRanges) out.push_back(br);
    }
    // One satisfiable range outweighs any number that miss the file. A list with no items at all,
    // such as "bytes=,", sets no flag and reads as whole.
    if (satisfiable == 0) return noOverlap ? RangeOutcome::noOverlap : RangeOutcome::whole;
    // Many parts or overlapping ones only multiply the reply or cut it into
    // crumbs; HTTP lets a server ignore a Range, and the whole file is sent.
    if (satisfiable > kMaxRanges || anyOverlap(std::span(out).subspan(first))) {
        out.resize(first);
        return RangeOutcome::whole;
    }
    return RangeOutcome::ranges;
}

bool rangesExceedSize(const std::vector<ByteRange>& ranges, std::uint64_t size) {
    // Counted down from size: a running sum could wrap for files near 2^63
    // and 2^64 bytes and let a many-times-the-file request through.
    std::uint64_t left = size;
    for (const auto& br : ranges) {
        // A total equal to size passes. For size 20, lengths 15 and 6 leave 5 after the first, and
        // 6 > 5 gives true.
        if (br.length > left) return true;
        left -= br.length;
    }
    return false;
}

std::string contentRange(const ByteRange& br, std::uint64_t size) {
    // The last position is inclusive: start 5 and length 15 end at 19. The length must be at least
    // 1, or the subtraction names a byte before the start.
    return "bytes " + std::to_string(br.start) + "-" + std::to_string(br.start + br.length - 1) + "/" +
           std::to_string(size);
}

}  // namespace http
