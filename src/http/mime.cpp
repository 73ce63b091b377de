/*
 * Picks a media type in two independent ways: from a file name's extension, by binary search in a
 * sorted table, or from the first bytes of the content. The content check runs from specific to
 * general: byte-order marks, markup, fixed signatures, then a scan for bytes that text does not
 * hold. The first match wins, so the order of these steps is part of the result. The views
 * returned refer to string literals and stay valid for the life of the program.
 */
#include "http/mime.h"

#include <algorithm>
#include <array>
#include <utility>

#include "util/ascii.h"

namespace http {

namespace {

using Entry = std::pair<std::string_view, std::string_view>;

// Sorted by extension (lower case) for binary search.
constexpr auto kTypes = std::to_array<Entry>({
    {".avif", "image/avif"},
    {".bin", "application/octet-stream"},
    {".bmp", "image/bmp"},
    {".css", "text/css; charset=utf-8"},
    {".csv", "text/csv; charset=utf-8"},
    {".exe", "application/octet-stream"},
    {".gif", "image/gif"},
    {".gz", "application/gzip"},
    {".htm", "text/html; charset=utf-8"},
    {".html", "text/html; charset=utf-8"},
    {".ico", "image/x-icon"},
    {".iso", "application/octet-stream"},
    {".jpeg", "image/jpeg"},
    {".jpg", "image/jpeg"},
    {".js", "text/javascript; charset=utf-8"},
    {".json", "application/json"},
    {".map", "application/json"},
    {".md", "text/markdown; charset=utf-8"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".mp3", "audio/mpeg"},
    {".mp4", "video/mp4"},
    {".otf", "font/otf"},
    {".pdf", "application/pdf"},
    {".png", "image/png"},
    {".svg", "image/svg+xml"},
    {".tar", "application/x-tar"},
    {".ttf", "font/ttf"},
    {".txt", "text/plain; charset=utf-8"},
    {".wasm", "application/wasm"},
    {".wav", "audio/wav"},
    {".webm", "video/webm"},
    {".webmanifest", "application/manifest+json"},
    {".webp", "image/webp"},
    {".woff", "font/woff"},
    {".woff2", "font/woff2"},
    {".xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
    {".xml", "text/xml; charset=utf-8"},
    {".zip", "application/zip"},
});

// Binary search misses entries that are out of order, so a misplaced one stops the build here.
static_assert(std::is_sorted(kTypes.begin(), kTypes.end(),
                             [](const Entry& a, const Entry& b) { return a.first < b.first; }));

bool isWhitespace(unsigned char c) { return c == '\t' || c == '\n' || c == '\x0c' || c == '\r' || c == ' '; }

// Bytes that never occur in text.
bool isBinaryByte(unsigned char c) {
    // The gaps leave tab, LF, form feed, CR and ESC (0x1b) as text; so is everything from 0x20 up,
    // including the high bytes of UTF-8.
    return c <= 0x08 || c == 0x0b || (c >= 0x0e && c <= 0x1a) || (c >= 0x1c && c <= 0x1f);
}

// An HTML tag at the start: the tag name, then a space or ">".
bool startsWithTag(std::string_view data, std::string_view tag) {
    // The size test guarantees that a byte follows the tag, so the index below stays in range;
    // data ending right after the tag is no match.
    if (!util::startsWithIgnoreCase(data, tag) || data.size() == tag.size()) return false;
    char next = data[tag.size()];
    // This keeps "<B" from matching "<BODY>", where the next byte is "O", so the order of the tag
    // list does not matter.
    return next == ' ' || next == '>';
}

constexpr std::string_view kHTML = "text/html; charset=utf-8";
constexpr std::string_view kText = "text/plain; charset=utf-8";

}  // namespace

std::string_view typeByExtension(std::string_view name) {
    // The directory part goes first, so that a dot in it is not taken for an extension:
    // "v1.2/README" gives none.
    std::size_t slash = name.rfind('/');
    if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
    std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos) return {};
    // The dot stays in, as in the table's keys, and only the last extension counts: "a.tar.gz"
    // looks up ".gz".
    std::string_view ext = name.substr(dot);
    // Bounds the copy into buf. The longest key, ".webmanifest", has 12 characters, so nothing in
    // the table is lost.
    if (ext.size() > 16) return {};
    char buf[16];
    for (std::size_t i = 0; i < ext.size(); ++i) buf[i] = util::toLowerASCII(ext[i]);
    std::string_view key(buf, ext.size());
    auto it = std::lower_bound(kTypes.begin(), kTypes.end(), key,
                               [](const Entry& e, std::string_view k) { return e.first < k; });
    // lower_bound gives the first key not below the one sought, which need not be equal: ".jp"
    // lands on ".jpeg".
    if (it == kTypes.end() || it->first != key) return {};
    return it->second;
}

std::string_view detectContentType(std::string_view data) {
    if (data.size() > kSniffLength) data = data.substr(0, kSniffLength);

    // Byte-order marks name the text encoding outright.
    if (data.starts_with("\xFE\xFF")) return "text/plain; charset=utf-16be";
    // UTF-16 text usually holds zero bytes, which the final scan would call binary, so the marks
    // are checked before it.
    if (data.starts_with("\xFF\xFE")) return "text/plain; charset=utf-16le";
    if (data.starts_with("\xEF\xBB\xBF")) return kText;

    // Markup may follow leading white space.
    std::string_view trimmed = data;
    while (!trimmed.empty() && isWhitespace(static_cast<unsigned char>(trimmed.front()))) trimmed.remove_prefix(1);
    static constexpr std::string_view kTags[] = {"<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<IFRAME", "<H1",
                                                 "<DIV",           "<FONT", "<TABLE", "<A",      "<STYLE",  "<TITLE",
                                                 "<B",             "<BODY", "<BR",    "<P",      "<!--"};
    for (std::string_view tag : kTags) {
        if (startsWithTag(trimmed, tag)) return kHTML;
    }
    // Unlike the tags above, this match is case-sensitive.
    if (trimmed.starts_with("<?xml")) return "text/xml; charset=utf-8";

    struct Signature {
        std::string_view prefix;
        std::string_view type;
    };
    // Matched against data, not trimmed, so a signature must start at the very first byte. Entries
    // with a zero byte give their length, as a view built from a bare literal would end at that
    // zero.
    static constexpr Signature kSignatures[] = {
        {"%PDF-", "application/pdf"},
        {"%!PS-Adobe-", "application/postscript"},
        {"GIF87a", "image/gif"},
        {"GIF89a", "image/gif"},
        {"\x89PNG\r\n\x1a\n", "image/png"},
        {"\xFF\xD8\xFF", "image/jpeg"},
        {"BM", "image/bmp"},
        {std::string_view("\x00\x00\x01\x00", 4), "image/x-icon"},
        {std::string_view("\x00" "asm", 4), "application/wasm"},
        {"wOFF", "font/woff"},
        {"wOF2", "font/woff2"},
        {"PK\x03\x04", "application/zip"},
        {"\x1F\x8B\x08", "application/x-gzip"},
        {"OggS", "application/ogg"},
    };
    for (const auto& s : kSignatures) {
        if (data.starts_with(s.prefix)) return s.type;
    }
    // Bytes 4 to 7 hold the RIFF chunk size, which varies, so a plain prefix cannot match this.
    // The size test also keeps substr from throwing on data shorter than 8 bytes.
    if (data.size() >= 14 && data.starts_with("RIFF") && data.substr(8, 6) == "WEBPVP") return "image/webp";

    for (char c : data) {
        if (isBinaryByte(static_cast<unsigned char>(c))) return "application/octet-stream";
    }
    // Empty data reaches this point too and counts as text.
    return kText;
}

}  // namespace http
