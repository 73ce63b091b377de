/*
 * Parses media type values with their parameters, and reads a multipart body into form values and
 * uploaded files. parseMultipartForm takes the boundary from the content type and hands it to a
 * parser, which finds the first delimiter and then alternates between reading a part and reading
 * the delimiter after it until the close delimiter. All steps share one buffered input, and each
 * leaves it exactly where the next expects it: after the blank line for a body, at the delimiter
 * once a body ends. The memory, part and header line counts run across the whole form, so a limit
 * can be reached by many small parts together.
 */
#include "http/multipart.h"

#include <string.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <utility>

#include "http/body_spool.h"
#include "http/percent.h"
#include "util/ascii.h"
#include "util/env.h"

namespace http {

// ---------------------------------------------------------------------------
// Media types

namespace {

// The set holds both the double quote and the backslash, so consumeValue can unescape either. A
// space is not in it; isTokenChar excludes that by range.
bool isTSpecial(char c) {
    return std::string_view("()<>@,;:\\\"/[]?=").find(c) != std::string_view::npos;
}

bool isTokenChar(char c) {
    // With the cast, bytes from 0x80 up fail the range test whether plain char is signed or not.
    auto u = static_cast<unsigned char>(c);
    return u > 0x20 && u < 0x7f && !isTSpecial(c);
}

// A fixed set, so the result does not depend on the locale as std::isspace does, and negative char
// values are fine.
bool isSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::string_view trimLeft(std::string_view v) {
    std::size_t i = 0;
    while (i < v.size() && isSpace(v[i])) ++i;
    return v.substr(i);
}

std::string_view trim(std::string_view v) {
    v = trimLeft(v);
    while (!v.empty() && isSpace(v.back())) v.remove_suffix(1);
    return v;
}

// Splits off the leading token.
std::pair<std::string_view, std::string_view> consumeToken(std::string_view v) {
    // When v does not start with a token character, the first half is empty and the second is all
    // of v. Callers test for the empty token to detect a syntax error.
    std::size_t i = 0;
    while (i < v.size() && isTokenChar(v[i])) ++i;
    return {v.substr(0, i), v.substr(i)};
}

// A token or a quoted string. On failure returns nullopt.
std::optional<std::pair<std::string, std::string_view>> consumeValue(std::string_view v) {
    if (v.empty()) return std::nullopt;
    if (v[0] != '"') {
        auto [tok, rest] = consumeToken(v);
        if (tok.empty()) return std::nullopt;
        return std::pair{std::string(tok), rest};
    }
    // A quoted value is built as a copy because unescaping can make it shorter than its source
    // text.
    std::string out;
    for (std::size_t i = 1; i < v.size(); ++i) {
        char c = v[i];
        if (c == '"') return std::pair{std::move(out), v.substr(i + 1)};
        // Some clients send Windows paths with unescaped backslashes, so a
        // backslash escapes only a special character and is data otherwise.
        if (c == '\\' && i + 1 < v.size() && isTSpecial(v[i + 1])) {
            // Takes the escaped character and steps over it, so an escaped quote never reaches the
            // closing quote test above. In "C:\dir\a.txt" both backslashes stay, since d and a are
            // not special, while \" yields a plain quote.
            out.push_back(v[++i]);
            continue;
        }
        if (c == '\r' || c == '\n') return std::nullopt;
        out.push_back(c);
    }
    return std::nullopt;  // no closing quote
}

// One parsed parameter. The name is lower-cased and the value unquoted, both as copies; rest is a
// view into the text given to consumeParam and is valid only as long as that text.
struct Param {
    std::string name;
    std::string value;
    std::string_view rest;
};

// Reads one "; name = value" and allows white space around each piece. From ; Name = "a b"; x=1 it
// gives the name "name", the value "a b" and the rest "; x=1", which is where the next call
// starts.
std::optional<Param> consumeParam(std::string_view v) {
    std::string_view rest = trimLeft(v);
    if (rest.empty() || rest[0] != ';') return std::nullopt;
    rest = trimLeft(rest.substr(1));
    auto [name, afterName] = consumeToken(rest);
    if (name.empty()) return std::nullopt;
    rest = trimLeft(afterName);
    if (rest.empty() || rest[0] != '=') return std::nullopt;
    rest = trimLeft(rest.substr(1));
    auto value = consumeValue(rest);
    if (!value) return std::nullopt;
    return Param{util::toLowerASCII(name), std::move(value->first), value->second};
}

// A malformed escape drops the whole piece.
std::optional<std::string> percentDecode(std::string_view v) {
    std::string out;
    // Anything but npos counts as failure, and what was decoded up to then is dropped with out.
    if (percentDecodeInto(v, out, PlusMeans::plus) != std::string_view::npos) return std::nullopt;
    return out;
}

// charset'language'percent-encoded; only UTF-8 and US-ASCII are understood.
std::optional<std::string> decodeExtended(std::string_view v) {
    // For utf-8'en'a%20b the quotes are at 5 and 8, so the charset is "utf-8", the language
    // between them is skipped and "a%20b" decodes to "a b".
    std::size_t a = v.find('\'');
    if (a == std::string_view::npos) return std::nullopt;
    std::size_t b = v.find('\'', a + 1);
    if (b == std::string_view::npos) return std::nullopt;
    std::string charset = util::toLowerASCII(v.substr(0, a));
    // US-ASCII is a subset of UTF-8, so the decoded bytes need no conversion for either charset.
    // An empty charset is refused too.
    if (charset != "utf-8" && charset != "us-ascii") return std::nullopt;
    return percentDecode(v.substr(b + 1));
}

}  // namespace

// Takes the type first, then the parameters one by one, and last merges the extended pieces into
// the plain parameters. Also used for Content-Disposition, which is why a single token without a
// slash, such as "form-data", is accepted.
util::Result<MediaType> parseMediaType(std::string_view value) {
    std::size_t semi = value.find(';');
    std::string_view base = value.substr(0, semi == std::string_view::npos ? value.size() : semi);
    MediaType mt;
    mt.type = util::toLowerASCII(trim(base));
    {
        auto [tok, rest] = consumeToken(mt.type);
        if (tok.empty()) return util::fail("mime: no media type");
        if (!rest.empty()) {
            // The rest is not empty here, so skipping its first character is in range even before
            // that character is known to be a slash.
            auto [sub, after] = consumeToken(rest.substr(1));
            if (rest[0] != '/') return util::fail("mime: expected slash after first token");
            if (sub.empty()) return util::fail("mime: expected token after slash");
            if (!after.empty()) return util::fail("mime: unexpected content after media subtype");
        }
    }

    // "name*..." parameters wait until every piece is known.
    std::map<std::string, std::map<std::string, std::string, std::less<>>, std::less<>> extended;
    // base is still untrimmed here, so its size leads exactly to the first semicolon, or to the
    // end when there is none.
    std::string_view v = value.substr(base.size());
    while (!v.empty()) {
        v = trimLeft(v);
        if (v.empty()) break;
        auto param = consumeParam(v);
        if (!param) {
            if (trim(v) == ";") break;  // a trailing semicolon is harmless
            return util::fail("mime: invalid media parameter");
        }
        auto* target = &mt.params;
        // The star is a token character, so it arrives as part of the name. Both "name*" and
        // "name*0*" are grouped under "name", each keeping its full name as the inner key.
        if (std::size_t star = param->name.find('*'); star != std::string::npos) {
            target = &extended[param->name.substr(0, star)];
        }
        // try_emplace keeps an existing entry, so a parameter repeated with the same value passes
        // and one with a different value fails. The value is passed as an lvalue and thus copied,
        // which keeps it intact for the comparison.
        auto [it, inserted] = target->try_emplace(param->name, param->value);
        if (!inserted && it->second != param->value) {
            return util::fail("mime: duplicate parameter name");
        }
        v = param->rest;
    }

    for (auto& [key, pieces] : extended) {
        // The single form "name*" takes precedence over numbered pieces and, when it decodes,
        // replaces a plain "name". When it does not decode, the plain parameter stays as it was.
        if (auto single = pieces.find(key + "*"); single != pieces.end()) {
            if (auto decoded = decodeExtended(single->second)) mt.params[key] = std::move(*decoded);
            continue;
        }
        std::string joined;
        bool valid = false;
        // Pieces are joined by number, not by order of arrival, and the first gap ends the value.
        // With name*0="a", name*1*=%20b and name*3=c the result is "a b": number 2 is absent, so
        // number 3 is not used.
        for (std::size_t n = 0;; ++n) {
            std::string plain = key + "*" + std::to_string(n);
            if (auto it = pieces.find(plain); it != pieces.end()) {
                valid = true;
                joined += it->second;
                continue;
            }
            auto it = pieces.find(plain + "*");
            if (it == pieces.end()) break;
            valid = true;
            // Only piece 0 carries the charset and language prefix; later ones are plain
            // percent-encoding. A piece that fails to decode adds nothing, and the joining goes
            // on.
            auto decoded = n == 0 ? decodeExtended(it->second) : percentDecode(it->second);
            if (decoded) joined += *decoded;
        }
        if (valid) mt.params[key] = std::move(joined);
    }
    return mt;
}

// ---------------------------------------------------------------------------
// Files and forms

FormFile::FormFile(std::string field, std::string filename)
    : field_(std::move(field)), filename_(std::move(filename)) {}

std::optional<FileSpan> FormFile::fileSpan() const {
    if (fd() < 0) return std::nullopt;
    // offset_ stays 0 for a file of the part's own and is the start of the part within a spooled
    // body.
    return FileSpan{fd(), offset_, size_};
}

util::Result<std::string> FormFile::readAll() const {
    if (fd() < 0) return std::string(contents());
    std::string out;
    // The string gets its full size up front because the read fills it in place.
    out.resize(static_cast<std::size_t>(size_));
    if (auto st = util::readExactlyAt(*env_, fd(), offset_, out.data(), out.size(), "uploaded file"); !st) {
        return std::unexpected(st.error());
    }
    return out;
}

const FormFile* MultipartForm::firstFile(std::string_view field) const {
    // Scans in arrival order, so the first of several files with one field name wins; the others
    // are reachable through files(). The pointer refers to an element owned by the form.
    for (const FormFile& f : files_) {
        if (f.field() == field) return &f;
    }
    return nullptr;
}

std::optional<std::string_view> MultipartForm::value(std::string_view field) const {
    for (const FormValue& v : values_) {
        // The view points into the form. An empty value is still returned as a value, so nullopt
        // means only that the field is absent.
        if (v.name == field) return std::string_view(v.value);
    }
    return std::nullopt;
}

// ---------------------------------------------------------------------------
// Parsing

namespace {

// Shared by the memory, part count and header line limits, so the error does not tell which of
// them was hit.
const util::Error kTooLarge{"multipart: message too large"};
const util::Error kTruncated{"multipart: unexpected end of body"};

// Buffered view of the body.
class Input {
public:
    // Counting starts at the reader's offset, not at 0, so position() is an offset into the body
    // even if the reader had already advanced. rangeOfBody depends on this.
    Input(BodyReader& reader, std::size_t capacity)
        : reader_(reader),
          buf_(std::make_unique<char[]>(capacity)),
          cap_(capacity),
          consumed_(reader.offset()) {}

    // The pointer is good only until the next fill() or need(), since both may move the buffered
    // bytes.
    const char* data() const { return buf_.get() + pos_; }
    std::size_t avail() const { return end_ - pos_; }
    // True once the reader has ended, while unread bytes may still be in the buffer. Callers
    // therefore look at avail() before they treat it as the end.
    bool eof() const { return eof_; }
    // Does no check of its own: n must not exceed avail().
    void consume(std::size_t n) {
        pos_ += n;
        consumed_ += n;
    }
    // Where in the body data() is.
    std::uint64_t position() const { return consumed_; }
    const BodySpool* held() const { return reader_.held(); }

    // Reads once more; sets eof() when the body has ended.
    util::Status fill() {
        if (eof_) return {};
        // An empty buffer is rewound without copying. Otherwise the unread bytes move to the front
        // only when less than half the capacity is free behind them, so that small reads do not
        // each cost a move. With 65536 bytes of capacity, pos_ 100 and end_ 40000, 25536 are free,
        // so they move.
        if (pos_ == end_) {
            pos_ = end_ = 0;
        } else if (pos_ > 0 && cap_ - end_ < cap_ / 2) {
            std::memmove(buf_.get(), buf_.get() + pos_, end_ - pos_);
            end_ -= pos_;
            pos_ = 0;
        }
        // Reached only when unread bytes fill the whole buffer: with pos_ above 0 the move above
        // would have made room.
        if (end_ == cap_) return util::fail("multipart: input buffer full");
        auto n = reader_.read(buf_.get() + end_, cap_ - end_);
        if (!n) return std::unexpected(n.error());
        if (*n == 0) {
            eof_ = true;
        } else {
            // Clamped so that end_ cannot pass the capacity, whatever count the reader reports.
            end_ += std::min(*n, cap_ - end_);
        }
        return {};
    }

    // Makes want bytes available unless the body ends first (want <= capacity).
    util::Status need(std::size_t want) {
        // Success does not promise want bytes, as the body may have ended first. Callers check
        // again with avail() or startsWith().
        while (avail() < want && !eof_) {
            if (auto st = fill(); !st) return st;
        }
        return {};
    }

    // Also false when too few bytes are in view, so call need() for the length first, or a match
    // split between two reads is missed.
    bool startsWith(std::string_view s) const {
        return avail() >= s.size() && std::memcmp(data(), s.data(), s.size()) == 0;
    }

private:
    BodyReader& reader_;
    std::unique_ptr<char[]> buf_;
    std::size_t cap_;
    std::size_t pos_ = 0;
    std::size_t end_ = 0;
    std::uint64_t consumed_;
    bool eof_ = false;
};

// The text after the last "/", trailing slashes ignored.
std::string lastPathElement(std::string_view name) {
    while (name.size() > 1 && name.back() == '/') name.remove_suffix(1);
    // A name made only of slashes is cut down to "/" by the loop and returned as such; the search
    // below would give an empty string for it.
    if (name == "/") return "/";
    // Only "/" separates elements, and a backslash is kept as an ordinary character. "a/b/" gives
    // "b".
    std::size_t slash = name.rfind('/');
    return std::string(slash == std::string_view::npos ? name : name.substr(slash + 1));
}

// Fields are in arrival order with their names as sent. lines also counts folded lines, so it can
// be larger than the number of fields.
struct PartHeaders {
    std::vector<std::pair<std::string, std::string>> fields;
    std::size_t lines = 0;
};

}  // namespace

// Reads one form from one body and is used once, because run() moves the form out. It is a friend
// of FormFile and MultipartForm and fills their private members directly.
class MultipartParser {
public:
    MultipartParser(std::string_view boundary, BodyReader& body, const MultipartLimits& limits)
        : limits_(limits),
          dash_("--" + std::string(boundary)),
          nlDash_("\r\n" + dash_),
          in_(body, std::max<std::size_t>(64 * 1024, 4 * (dash_.size() + 16))) {}

    util::Result<MultipartForm> run() {
        auto first = findFirstDelimiter();
        if (!first) return std::unexpected(first.error());
        bool done = *first;
        // Already true when the first delimiter is the close delimiter; the result is then an
        // empty form, not an error.
        while (!done) {
            if (++parts_ > limits_.maxParts) return std::unexpected(kTooLarge);
            // Charged for every part, including ones that are later dropped for having no name, so
            // empty parts also use up the budget.
            if (auto st = charge(limits_.partOverhead); !st) return std::unexpected(st.error());
            auto st = readPart();
            if (!st) return std::unexpected(st.error());
            auto closing = readDelimiter();
            if (!closing) return std::unexpected(closing.error());
            done = *closing;
        }
        return std::move(form_);
    }

private:
    util::Status charge(std::size_t n) {
        // used_ never exceeds maxMemory, so this subtraction cannot wrap, while used_ + n could.
        if (n > limits_.maxMemory - used_) return std::unexpected(kTooLarge);
        used_ += n;
        return {};
    }

    // Skips the preamble up to the first delimiter line. True when that line
    // is already the close delimiter (a form without parts).
    util::Result<bool> findFirstDelimiter() {
        for (;;) {  // at the start of a line
            if (auto st = in_.need(dash_.size()); !st) return std::unexpected(st.error());
            if (in_.startsWith(dash_)) {
                in_.consume(dash_.size());
                auto after = afterBoundary();
                if (!after) return std::unexpected(after.error());
                // A malformed close or text after the boundary is no error before the first part:
                // the line counts as preamble and is skipped below.
                if (*after == After::close) return true;
                if (*after == After::line) {
                    auto lineEnd = paddedLineEnd();
                    if (!lineEnd) return std::unexpected(lineEnd.error());
                    // The first delimiter's line end decides how parts end.
                    if (*lineEnd == 1) nlDash_.erase(0, 1);
                    if (*lineEnd != 0) return false;
                }
            }
            // Not a delimiter: skip the rest of the line.
            for (;;) {
                if (in_.avail() == 0) {
                    if (in_.eof()) return util::fail("multipart: no boundary found");
                    if (auto st = in_.fill(); !st) return std::unexpected(st.error());
                    continue;
                }
                const void* nl = std::memchr(in_.data(), '\n', in_.avail());
                if (nl != nullptr) {
                    // Takes the newline as well, so the outer loop resumes at the start of a line.
                    in_.consume(static_cast<std::size_t>(static_cast<const char*>(nl) - in_.data()) + 1);
                    break;
                }
                // No newline in view, so all of it belongs to the skipped line. Dropping it
                // empties the buffer for the next fill, which lets a preamble line be longer than
                // the buffer.
                in_.consume(in_.avail());
            }
        }
    }

    util::Status skipPadding() {
        // Padding can run past the buffered bytes, so this repeats until another character or the
        // end of the body shows up.
        for (;;) {
            while (in_.avail() > 0 && (in_.data()[0] == ' ' || in_.data()[0] == '\t')) in_.consume(1);
            if (in_.avail() > 0 || in_.eof()) return {};
            if (auto st = in_.fill(); !st) return st;
        }
    }

    // What follows a boundary: "--" and a proper end (consumed) closes the
    // form; "--" and anything else is a malformed close; else a line goes on.
    enum class After { line, close, badClose };
    util::Result<After> afterBoundary() {
        // If the body ends here, fewer than 2 bytes are in view and the answer is line. The caller
        // then finds no line end and decides what that means.
        if (auto st = in_.need(2); !st) return std::unexpected(st.error());
        if (!in_.startsWith("--")) return After::line;
        in_.consume(2);
        auto end = atCloseEnd();
        if (!end) return std::unexpected(end.error());
        return *end ? After::close : After::badClose;
    }

    // Skips padding and then a line end if one follows: its length (2 for
    // CRLF, 1 for LF), or 0 when none does.
    util::Result<std::size_t> paddedLineEnd() {
        if (auto st = skipPadding(); !st) return std::unexpected(st.error());
        if (auto st = in_.need(2); !st) return std::unexpected(st.error());
        for (std::string_view end : {"\r\n", "\n"}) {
            if (in_.startsWith(end)) {
                in_.consume(end.size());
                return end.size();
            }
        }
        // Only the padding has been consumed in this case. A CR without LF also ends up here.
        return 0;
    }

    // After "--boundary--": padding, then a line end or the end of the body.
    util::Result<bool> atCloseEnd() {
        if (auto st = skipPadding(); !st) return std::unexpected(st.error());
        if (auto st = in_.need(2); !st) return std::unexpected(st.error());
        // The line end is only looked at, not consumed; nothing after the close delimiter is read.
        return in_.avail() == 0 || in_.startsWith("\n") || in_.startsWith("\r\n");
    }

    // At the line break (or, for an empty first body, the "--boundary") that
    // ended a part. True when it was the close delimiter.
    util::Result<bool> readDelimiter() {
        // The size difference is the length of the line break, 2 for CRLF or 1 for LF. scanBody
        // must have succeeded just before, since the delimiter text is consumed without being
        // compared again.
        if (!in_.startsWith(dash_)) in_.consume(nlDash_.size() - dash_.size());
        in_.consume(dash_.size());
        auto after = afterBoundary();
        if (!after) return std::unexpected(after.error());
        if (*after == After::badClose) return util::fail("multipart: malformed close delimiter");
        if (*after == After::close) return true;  // the epilogue is ignored
        auto lineEnd = paddedLineEnd();
        if (!lineEnd) return std::unexpected(lineEnd.error());
        // matchAfter looks at the first characters only, so "--boundary x" passes there as the end
        // of a part and is turned down here, once the padding is skipped and no line end follows.
        if (*lineEnd != 0) return false;
        if (in_.avail() == 0) return std::unexpected(kTruncated);
        return util::fail("multipart: malformed delimiter line");
    }

    // Reads lines up to and including the blank one, which leaves the input at the first byte of
    // the part's body. The blank line is neither counted nor charged.
    util::Result<PartHeaders> readHeaders(std::size_t maxLines) {
        PartHeaders h;
        std::string line;
        for (;;) {
            line.clear();
            for (;;) {
                // A line may span several reads, so it is gathered piece by piece until its
                // newline is found.
                if (in_.avail() == 0) {
                    if (in_.eof()) return std::unexpected(kTruncated);
                    if (auto st = in_.fill(); !st) return std::unexpected(st.error());
                    continue;
                }
                const char* p = in_.data();
                const void* nl = std::memchr(p, '\n', in_.avail());
                std::size_t len = nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - p) : in_.avail();
                // The line is held in memory, so it counts against the budget now.
                if (line.size() + len > limits_.maxMemory - used_) return std::unexpected(kTooLarge);
                line.append(p, len);
                in_.consume(len);
                if (nl) {
                    in_.consume(1);
                    break;
                }
            }
            // A CR before the newline is dropped whatever line end the first delimiter had, so
            // headers may use either.
            if (!line.empty() && line.back() == '\r') line.pop_back();
            if (line.empty()) return h;
            if (++h.lines > maxLines) return std::unexpected(kTooLarge);
            // The charge is permanent: used_ is not lowered when the part's headers are discarded.
            if (auto st = charge(line.size()); !st) return std::unexpected(st.error());
            if (line[0] == ' ' || line[0] == '\t') {
                // Folded continuation of the previous field.
                if (h.fields.empty()) return util::fail("multipart: malformed part header");
                std::string& value = h.fields.back().second;
                std::string_view more = trim(line);
                // A folded line is joined with one space in place of its indentation: "form-data;"
                // followed by an indented name="f" becomes form-data; name="f".
                if (!more.empty()) {
                    if (!value.empty()) value.push_back(' ');
                    value.append(more);
                }
                continue;
            }
            std::size_t colon = line.find(':');
            if (colon == std::string::npos || colon == 0) return util::fail("multipart: malformed part header");
            std::string_view name(line.data(), colon);
            // A space before the colon fails this test, as a space is not a token character.
            if (!std::all_of(name.begin(), name.end(), isTokenChar)) {
                return util::fail("multipart: malformed part header");
            }
            std::string_view value = std::string_view(line).substr(colon + 1);
            while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
            while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
            h.fields.emplace_back(std::string(name), std::string(value));
        }
    }

    // Hands the part's body to sink(ptr, n) -> util::Status, leaving the
    // input at the delimiter that ends it.
    template <class Sink>
    util::Status scanBody(Sink&& sink) {
        const std::size_t m = nlDash_.size();
        // With this much in view, each scan moves past more than it rescans.
        const std::size_t window = 2 * m + 4;

        // Two bytes beyond the boundary text, because matchAfter may have to see both dashes of a
        // close delimiter.
        if (auto st = in_.need(dash_.size() + 2); !st) return st;
        // A part may end right after its headers, without a line break.
        if (in_.startsWith(dash_)) {
            int match = matchAfter(dash_.size());
            if (match > 0) return {};
            // The boundary text is followed by something else, as in "--boundaryX", so it is part
            // of the body and is passed on.
            if (auto st = sink(in_.data(), dash_.size()); !st) return st;
            in_.consume(dash_.size());
        }

        for (;;) {
            if (auto st = in_.need(window); !st) return st;
            const char* p = in_.data();
            std::size_t n = in_.avail();
            // memmem takes lengths, so null bytes in binary uploads do not stop the search.
            const void* hit = ::memmem(p, n, nlDash_.data(), m);
            if (hit != nullptr) {
                std::size_t at = static_cast<std::size_t>(static_cast<const char*>(hit) - p);
                if (at > 0) {
                    if (auto st = sink(p, at); !st) return st;
                    in_.consume(at);
                }
                // This may refill and move the buffer, after which p and hit no longer point at
                // the right bytes; the code below uses in_.data() again.
                if (auto st = in_.need(m + 2); !st) return st;
                if (matchAfter(m) > 0) return {};
                // "--boundaryX": data, not a delimiter.
                if (auto st = sink(in_.data(), m); !st) return st;
                in_.consume(m);
                continue;
            }
            // Keep a tail that could be the start of a delimiter.
            std::size_t keep = 0;
            // At most the last m bytes are checked, from the end backwards to the nearest
            // character that starts a line break. If the bytes from there on match the start of
            // nlDash_ they are held back. With the boundary b, the bytes abc CR LF - give keep =
            // 3: abc is passed on and the rest waits for more input.
            std::size_t from = n > m ? n - m : 0;
            for (std::size_t i = n; i > from; --i) {
                if (p[i - 1] == nlDash_[0]) {
                    if (std::memcmp(p + i - 1, nlDash_.data(), n - (i - 1)) == 0) keep = n - (i - 1);
                    break;
                }
            }
            if (n - keep > 0) {
                if (auto st = sink(p, n - keep); !st) return st;
                in_.consume(n - keep);
            }
            // Checked only after a full search of what was left, so a delimiter in the last bytes
            // of the body is still found.
            if (in_.eof()) return std::unexpected(kTruncated);
            if (auto st = in_.fill(); !st) return st;
        }
    }

    // Whether the delimiter text just matched at the front of the input (of
    // length len) really ends the part: padding, a line end, "--" or the end
    // of the body must follow. Needs len + 2 bytes in view unless at the end.
    int matchAfter(std::size_t len) const {
        const char* p = in_.data();
        std::size_t n = in_.avail();
        // Callers have asked for len + 2 bytes, so an exact fit means that the body ended here.
        // readDelimiter then reports it as truncated.
        if (n == len) return 1;
        char c = p[len];
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n') return 1;
        // A single dash is not enough: "--boundary-x" is data.
        if (c == '-' && n > len + 1 && p[len + 1] == '-') return 1;
        return -1;
    }

    util::Status readPart() {
        auto headers = readHeaders(limits_.maxHeaderLines);
        if (!headers) return std::unexpected(headers.error());

        std::string name;
        std::string filename;
        for (const auto& [key, value] : headers->fields) {
            // Only the first Content-Disposition counts; the loop stops after it even when it does
            // not parse.
            if (!util::equalsIgnoreCase(key, "Content-Disposition")) continue;
            // A disposition that does not parse leaves the part unnamed.
            auto disp = parseMediaType(value);
            if (disp && disp->type == "form-data") {
                if (auto it = disp->params.find("name"); it != disp->params.end()) name = it->second;
                if (auto it = disp->params.find("filename"); it != disp->params.end()) filename = it->second;
            }
            break;
        }

        // An unnamed part must still be scanned to bring the input to the next delimiter. Its body
        // is dropped and not charged.
        if (name.empty()) {
            return scanBody([](const char*, std::size_t) -> util::Status { return {}; });
        }
        // An empty filename parameter is treated like an absent one, so such a part becomes a
        // plain value.
        if (filename.empty()) {
            std::string value;
            auto st = scanBody([&](const char* p, std::size_t n) -> util::Status {
                // Charged before the append, so a value that is too long stops at the limit
                // instead of growing past it.
                if (auto c = charge(n); !c) return c;
                value.append(p, n);
                return {};
            });
            if (!st) return st;
            form_.values_.push_back(FormValue{std::move(name), std::move(value)});
            return {};
        }

        // The sum is kept within maxHeaderLines, so the subtraction cannot wrap. With a limit of
        // 10000 and 9990 lines used, a file part with 11 header lines fails before its body is
        // read.
        if (headers->lines > limits_.maxHeaderLines - fileHeaderLines_) return std::unexpected(kTooLarge);
        fileHeaderLines_ += headers->lines;

        FormFile file(std::move(name), lastPathElement(filename));
        // The file keeps this pointer for readAll(), which can be called long after the parser is
        // gone.
        file.env_ = limits_.env;
        auto st = in_.held() != nullptr ? rangeOfBody(file) : copyPart(file);
        if (!st) return st;
        form_.files_.push_back(std::move(file));
        return {};
    }

    // A file part of a body held whole is where it lies: no copy.
    util::Status rangeOfBody(FormFile& file) {
        const BodySpool& body = *in_.held();
        // Must be taken before the scan, while the input is at the first byte of the part's body.
        const std::uint64_t start = in_.position();
        auto st = scanBody([](const char*, std::size_t) -> util::Status { return {}; });
        if (!st) return st;
        // scanBody stops in front of the delimiter, so the difference is the exact content length
        // without the final line break. A body from 200 to 1200 has size 1000.
        file.size_ = in_.position() - start;
        if (body.onDisk()) {
            // A borrowed descriptor in a plain int: destroying the FormFile does not close it.
            file.bodyFile_ = body.fd();
            file.offset_ = start;
        } else {
            file.bodyBytes_ = body.memory().substr(static_cast<std::size_t>(start), static_cast<std::size_t>(file.size_));
            // Tells contents() to use the range even when it is empty, instead of owned_.
            file.inBody_ = true;
        }
        return {};
    }

    // A file part of a body that streams: kept in memory while it fits the
    // budget, else the whole part goes to the file's own unnamed file.
    util::Status copyPart(FormFile& file) {
        // What earlier in-memory files have left of the file budget. fileMemory_ never exceeds
        // maxFileMemory, so this cannot wrap.
        const std::size_t fits = limits_.maxFileMemory - fileMemory_;
        auto st = scanBody([&](const char* p, std::size_t n) -> util::Status {
            file.size_ += n;
            // Happens at most once per file, as ownFile_ is set from then on. With fits = 100, 80
            // bytes held and 30 arriving, the 80 go to the new file first and the 30 follow below,
            // so the order is kept.
            if (!file.ownFile_ && file.owned_.size() + n > fits) {
                util::Env& env = *limits_.env;
                auto fd = env.openUnnamedFile(env.temporaryDirectory(limits_.tempDir));
                if (!fd) return std::unexpected(fd.error());
                // Must be set before the write, since file.fd() gets the descriptor from it.
                file.ownFile_ = std::move(*fd);
                if (auto w = util::writeAll(env, file.fd(), file.owned_.data(), file.owned_.size(), "uploaded file");
                    !w) {
                    return w;
                }
                // Swapping with an empty string releases the memory; clear() could keep the
                // capacity.
                std::string().swap(file.owned_);
            }
            if (file.ownFile_) return util::writeAll(*limits_.env, file.fd(), p, n, "uploaded file");
            file.owned_.append(p, n);
            return {};
        });
        if (!st) return st;
        // A file on disk counts against neither fileMemory_ nor used_.
        if (file.ownFile_) return {};
        // owned_ is no larger than fits, which keeps fileMemory_ within its limit. The bytes count
        // against the overall budget as well, so this charge can still fail.
        fileMemory_ += file.owned_.size();
        return charge(file.owned_.size());
    }

    // Held by reference, so the limits must outlive the parser. The default argument of
    // parseMultipartForm lives until that call ends, which is long enough.
    const MultipartLimits& limits_;
    // Must stay declared before nlDash_ and in_: members are initialized in declaration order, and
    // both are built from it.
    std::string dash_;    // "--boundary"
    // Starts out with CRLF and loses the CR when the first delimiter line ends in a bare LF.
    std::string nlDash_;  // line break + "--boundary"
    Input in_;
    MultipartForm form_;
    std::size_t parts_ = 0;
    // Only grows, and only through charge(), which keeps it at or below maxMemory.
    std::size_t used_ = 0;
    std::size_t fileMemory_ = 0;
    std::size_t fileHeaderLines_ = 0;
};

util::Result<MultipartForm> parseMultipartForm(std::string_view contentType, BodyReader& body,
                                               const MultipartLimits& limits) {
    auto mt = parseMediaType(contentType);
    // The type is already lower-cased, so an exact comparison accepts any letter case. A value
    // that does not parse gets the same error as a different type.
    if (!mt || mt->type != "multipart/form-data") return util::fail("request Content-Type isn't multipart/form-data");
    auto boundary = mt->params.find("boundary");
    // An empty boundary would make every line that starts with two dashes a candidate delimiter.
    if (boundary == mt->params.end() || boundary->second.empty()) {
        return util::fail("no multipart boundary param in Content-Type");
    }
    MultipartParser parser(boundary->second, body, limits);
    return parser.run();
}

}  // namespace http
