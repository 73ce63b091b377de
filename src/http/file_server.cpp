#include "http/file_server.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <expected>
#include <limits>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "http/mime.h"
#include "http/replies.h"
#include "http/status.h"
#include "http/url.h"
#include "util/error.h"
#include "util/log.h"

namespace http {

namespace {

constexpr std::string_view kIndexPage = "/index.html";

struct OpenFile {
    std::shared_ptr<const FileHandle> handle;
    struct stat st {};
};

// Opens without blocking, so a FIFO in the tree cannot stall the request.
std::expected<OpenFile, int> openFile(const std::string& path) {
    // A NUL would silently cut the name short.
    if (path.find('\0') != std::string::npos) return std::unexpected(EINVAL);
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return std::unexpected(errno);
    OpenFile f;
    f.handle = std::make_shared<const FileHandle>(fd);
    if (::fstat(fd, &f.st) != 0) return std::unexpected(errno);
    return f;
}

void writeOpenError(ResponseWriter& w, int err) {
    switch (err) {
        case ENOENT:
        case ENOTDIR:  // a path element is a file: nothing by that name
            writeError(w, "404 page not found", 404);
            return;
        case EACCES:
        case EPERM:
            writeError(w, "403 Forbidden", 403);
            return;
        default:
            writeError(w, "500 Internal Server Error", 500);
    }
}

// Modification time in whole seconds; nullopt for the Unix epoch itself,
// which stands for "unknown" and is neither sent nor compared.
std::optional<std::int64_t> modTime(const struct stat& st) {
    if (st.st_mtim.tv_sec == 0 && st.st_mtim.tv_nsec == 0) return std::nullopt;
    return static_cast<std::int64_t>(st.st_mtim.tv_sec);
}

void setLastModified(ResponseWriter& w, std::optional<std::int64_t> mod) {
    if (mod) w.header().set("Last-Modified", formatHTTPDate(*mod));
}

// A redirect relative to the request, keeping its query; no body.
void localRedirect(ResponseWriter& w, const Request& r, std::string target) {
    if (!r.rawQuery.empty()) target.append("?").append(r.rawQuery);
    w.header().set("Location", target);
    w.writeHeader(301);
}

// The last element of a URL path ("/a/b/" -> "b", "/" -> "/").
std::string_view baseName(std::string_view path) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    if (path.empty()) return ".";
    if (path == "/") return path;
    std::size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// A name as a relative link: escaped, and with "./" in front when its first
// element holds a ":" that would otherwise read as a URL scheme.
std::string relativeLink(std::string_view name) {
    std::string link = escapePath(name);
    std::size_t colon = link.find(':');
    if (colon != std::string::npos && colon < link.find('/')) link.insert(0, "./");
    return link;
}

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
    if (s.size() - start < 2 || s[start] != '"') return {};
    for (std::size_t i = start + 1; i < s.size(); ++i) {
        auto c = static_cast<unsigned char>(s[i]);
        if (c == '"') return {s.substr(0, i + 1), s.substr(i + 1)};
        if (!(c == 0x21 || (c >= 0x23 && c <= 0x7e) || c >= 0x80)) return {};
    }
    return {};
}

bool strongMatch(std::string_view a, std::string_view b) { return a == b && !a.empty() && a.front() == '"'; }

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
        if (list.front() == '*') return true;
        auto [tag, rest] = scanETag(list);
        if (tag.empty()) return false;
        if (!ours.empty() && match(tag, ours)) return true;
        list = rest;
    }
}

std::string_view headerOr(const Headers& h, std::string_view name) { return h.get(name).value_or(""); }

bool isGetOrHead(const Request& r) { return r.method == "GET" || r.method == "HEAD"; }

Cond checkIfMatch(const ResponseWriter& w, const Request& r) {
    std::string_view im = headerOr(r.headers, "If-Match");
    if (im.empty()) return Cond::none;
    return anyTagMatches(im, headerOr(w.sentHeaders(), "ETag"), strongMatch) ? Cond::yes : Cond::no;
}

Cond checkIfNoneMatch(const ResponseWriter& w, const Request& r) {
    std::string_view inm = headerOr(r.headers, "If-None-Match");
    if (inm.empty()) return Cond::none;
    return anyTagMatches(inm, headerOr(w.sentHeaders(), "ETag"), weakMatch) ? Cond::no : Cond::yes;
}

Cond checkIfUnmodifiedSince(const Request& r, std::optional<std::int64_t> mod) {
    std::string_view ius = headerOr(r.headers, "If-Unmodified-Since");
    if (ius.empty() || !mod) return Cond::none;
    auto t = parseHTTPDate(ius);
    if (!t) return Cond::none;
    return *mod <= *t ? Cond::yes : Cond::no;
}

Cond checkIfModifiedSince(const Request& r, std::optional<std::int64_t> mod) {
    if (!isGetOrHead(r)) return Cond::none;
    std::string_view ims = headerOr(r.headers, "If-Modified-Since");
    if (ims.empty() || !mod) return Cond::none;
    auto t = parseHTTPDate(ims);
    if (!t) return Cond::none;
    return *mod <= *t ? Cond::no : Cond::yes;
}

Cond checkIfRange(const ResponseWriter& w, const Request& r, std::optional<std::int64_t> mod) {
    if (!isGetOrHead(r)) return Cond::none;
    std::string_view ir = headerOr(r.headers, "If-Range");
    if (ir.empty()) return Cond::none;
    auto [tag, rest] = scanETag(ir);
    if (!tag.empty()) return strongMatch(tag, headerOr(w.sentHeaders(), "ETag")) ? Cond::yes : Cond::no;
    if (!mod) return Cond::no;
    auto t = parseHTTPDate(ir);
    return t && *t == *mod ? Cond::yes : Cond::no;
}

void writeNotModified(ResponseWriter& w) {
    Headers& h = w.header();
    h.remove("Content-Type");
    h.remove("Content-Length");
    h.remove("Content-Encoding");
    if (h.has("ETag")) h.remove("Last-Modified");
    w.writeHeader(304);
}

// Evaluates the preconditions in the order HTTP prescribes. Returns true
// when a reply (304 or 412) has been written; otherwise rangeHeader holds
// the Range value still in force (empty when If-Range rules it out).
bool checkPreconditions(ResponseWriter& w, const Request& r, std::optional<std::int64_t> mod,
                        std::string_view& rangeHeader) {
    Cond c = checkIfMatch(w, r);
    if (c == Cond::none) c = checkIfUnmodifiedSince(r, mod);
    if (c == Cond::no) {
        w.writeHeader(412);
        return true;
    }
    switch (checkIfNoneMatch(w, r)) {
        case Cond::no:
            if (isGetOrHead(r)) {
                writeNotModified(w);
            } else {
                w.writeHeader(412);
            }
            return true;
        case Cond::none:
            if (checkIfModifiedSince(r, mod) == Cond::no) {
                writeNotModified(w);
                return true;
            }
            break;
        case Cond::yes:
            break;
    }
    rangeHeader = headerOr(r.headers, "Range");
    if (!rangeHeader.empty() && checkIfRange(w, r, mod) == Cond::no) rangeHeader = {};
    return false;
}

// ---- byte ranges ----------------------------------------------------------

struct ByteRange {
    std::uint64_t start = 0;
    std::uint64_t length = 0;
};

enum class RangeOutcome { whole, ranges, invalid, noOverlap };

// Decimal digits only; values too large for 64 bits saturate.
std::optional<std::uint64_t> parseCount(std::string_view s) {
    if (s.empty()) return std::nullopt;
    std::uint64_t v = 0;
    constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        unsigned d = static_cast<unsigned>(c - '0');
        v = v > (kMax - d) / 10 ? kMax : v * 10 + d;
    }
    return v;
}

RangeOutcome parseRange(std::string_view rangeHeader, std::uint64_t size, std::vector<ByteRange>& out) {
    if (rangeHeader.empty()) return RangeOutcome::whole;
    constexpr std::string_view kUnit = "bytes=";
    if (rangeHeader.size() < kUnit.size() || !equalsIgnoreCase(rangeHeader.substr(0, kUnit.size()), kUnit)) {
        // A unit we do not know is ignored, as HTTP asks.
        return RangeOutcome::whole;
    }
    rangeHeader.remove_prefix(kUnit.size());
    bool noOverlap = false;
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
            br.length = std::min(*n, size);
            br.start = size - br.length;
        } else {
            auto start = parseCount(first);
            if (!start) return RangeOutcome::invalid;
            std::uint64_t end = size == 0 ? 0 : size - 1;
            if (!last.empty()) {
                auto e = parseCount(last);
                if (!e || *e < *start) return RangeOutcome::invalid;
                end = std::min(end, *e);
            }
            if (*start >= size) {
                noOverlap = true;
                continue;
            }
            br.start = *start;
            br.length = end - br.start + 1;
        }
        out.push_back(br);
    }
    if (out.empty()) return noOverlap ? RangeOutcome::noOverlap : RangeOutcome::whole;
    return RangeOutcome::ranges;
}

std::string contentRange(const ByteRange& br, std::uint64_t size) {
    return "bytes " + std::to_string(br.start) + "-" + std::to_string(br.start + br.length - 1) + "/" +
           std::to_string(size);
}

std::string randomBoundary() {
    unsigned char bytes[30];
    std::size_t got = 0;
    while (got < sizeof bytes) {
        ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    if (got < sizeof bytes) {
        // Without a random source a clock-derived boundary still does.
        auto t = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
        for (std::size_t i = got; i < sizeof bytes; ++i) bytes[i] = static_cast<unsigned char>(t >> (i % 8 * 8));
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(2 * sizeof bytes);
    for (unsigned char b : bytes) {
        out.push_back(kHex[b >> 4]);
        out.push_back(kHex[b & 15]);
    }
    return out;
}

// ---- replies ----------------------------------------------------------------

std::string sniff(int fd) {
    char buf[kSniffLength];
    std::size_t got = 0;
    while (got < sizeof buf) {
        ssize_t n = ::pread(fd, buf + got, sizeof buf - got, static_cast<off_t>(got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    return std::string(detectContentType(std::string_view(buf, got)));
}

void serveContent(ResponseWriter& w, const Request& r, std::string_view name, const OpenFile& f) {
    const auto mod = modTime(f.st);
    setLastModified(w, mod);
    std::string_view rangeHeader;
    if (checkPreconditions(w, r, mod, rangeHeader)) return;

    Headers& h = w.header();
    std::string ctype;
    if (auto given = h.get("Content-Type")) {
        ctype = *given;
    } else {
        ctype = typeByExtension(name);
        if (ctype.empty()) ctype = sniff(f.handle->fd());
        h.set("Content-Type", ctype);
    }

    const std::uint64_t size = S_ISREG(f.st.st_mode) ? static_cast<std::uint64_t>(f.st.st_size) : 0;
    std::vector<ByteRange> ranges;
    switch (parseRange(rangeHeader, size, ranges)) {
        case RangeOutcome::whole:
        case RangeOutcome::ranges:
            break;
        case RangeOutcome::noOverlap:
            if (size == 0) break;  // an empty file is sent whole rather than refused
            h.set("Content-Range", "bytes */" + std::to_string(size));
            writeError(w, "invalid range: failed to overlap", 416);
            return;
        case RangeOutcome::invalid:
            writeError(w, "invalid range", 416);
            return;
    }
    // Ranges adding up to more than the file are a client's mistake or an
    // attempt to multiply the reply; the whole file is sent instead.
    std::uint64_t total = 0;
    for (const auto& br : ranges) total += br.length;
    if (total > size) ranges.clear();

    h.set("Accept-Ranges", "bytes");
    if (ranges.empty()) {
        h.set("Content-Length", std::to_string(size));
        w.writeHeader(200);
        w.writeFile(FileRange{f.handle, 0, size});
        return;
    }
    if (ranges.size() == 1) {
        h.set("Content-Range", contentRange(ranges.front(), size));
        h.set("Content-Length", std::to_string(ranges.front().length));
        w.writeHeader(206);
        w.writeFile(FileRange{f.handle, ranges.front().start, ranges.front().length});
        return;
    }

    const std::string boundary = randomBoundary();
    std::vector<std::string> heads;
    heads.reserve(ranges.size());
    std::uint64_t length = 0;
    for (const auto& br : ranges) {
        std::string head = heads.empty() ? "--" : "\r\n--";
        head.append(boundary).append("\r\nContent-Range: ").append(contentRange(br, size)).append("\r\n");
        if (!ctype.empty()) head.append("Content-Type: ").append(ctype).append("\r\n");
        head.append("\r\n");
        length += head.size() + br.length;
        heads.push_back(std::move(head));
    }
    const std::string tail = "\r\n--" + boundary + "--\r\n";
    length += tail.size();
    h.set("Content-Type", "multipart/byteranges; boundary=" + boundary);
    h.set("Content-Length", std::to_string(length));
    w.writeHeader(206);
    for (std::size_t i = 0; i < ranges.size(); ++i) {
        w.write(heads[i]);
        w.writeFile(FileRange{f.handle, ranges[i].start, ranges[i].length});
    }
    w.write(tail);
}

struct DirEntry {
    std::string name;
    bool isDir = false;
};

void dirList(ResponseWriter& w, const std::string& path, const OpenFile& f) {
    std::vector<DirEntry> entries;
    int err = 0;
    int fd = ::dup(f.handle->fd());
    DIR* dir = fd < 0 ? nullptr : ::fdopendir(fd);
    if (!dir) {
        err = errno;
        if (fd >= 0) ::close(fd);
    } else {
        for (;;) {
            errno = 0;
            dirent* e = ::readdir(dir);
            if (!e) {
                err = errno;
                break;
            }
            std::string_view name = e->d_name;
            if (name == "." || name == "..") continue;
            bool isDir = e->d_type == DT_DIR;
            if (e->d_type == DT_UNKNOWN) {
                struct stat st {};
                isDir = ::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
            }
            entries.push_back(DirEntry{std::string(name), isDir});
        }
        ::closedir(dir);
    }
    if (err != 0) {
        util::logLine("http: error reading directory: " + util::fsError("readdirent", path, err).message);
        writeError(w, "Error reading directory", 500);
        return;
    }
    std::sort(entries.begin(), entries.end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });

    std::string body = "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n";
    for (auto& e : entries) {
        if (e.isDir) e.name.push_back('/');
        body.append("<a href=\"").append(relativeLink(e.name)).append("\">");
        body.append(escapeHTML(e.name)).append("</a>\n");
    }
    body.append("</pre>\n");
    w.header().set("Content-Type", "text/html; charset=utf-8");
    w.write(body);
}

// fsName is the file-system path; urlPath the request path it came from.
// With slashRedirects the trailing "/" of urlPath must fit the kind of file.
void serveEntry(ResponseWriter& w, const Request& r, std::string fsName, std::string_view urlPath,
                bool slashRedirects) {
    if (urlPath.ends_with(kIndexPage)) {
        localRedirect(w, r, "./");
        return;
    }
    auto f = openFile(fsName);
    if (!f) {
        writeOpenError(w, f.error());
        return;
    }
    bool isDir = S_ISDIR(f->st.st_mode);
    const bool trailingSlash = !urlPath.empty() && urlPath.back() == '/';
    if (slashRedirects && !isDir && trailingSlash) {
        std::string_view base = baseName(urlPath);
        if (base == "/" || base == ".") base = {};
        localRedirect(w, r, "../" + escapePath(base));
        return;
    }
    if (isDir) {
        if (!trailingSlash) {
            localRedirect(w, r, relativeLink(baseName(urlPath)) + "/");
            return;
        }
        while (fsName.size() > 1 && fsName.back() == '/') fsName.pop_back();
        std::string index = fsName + std::string(kIndexPage);
        if (auto page = openFile(index); page && !S_ISDIR(page->st.st_mode)) {
            serveContent(w, r, index, *page);
            return;
        }
        const auto mod = modTime(f->st);
        setLastModified(w, mod);
        if (checkIfModifiedSince(r, mod) == Cond::no) {
            writeNotModified(w);
            return;
        }
        dirList(w, fsName, *f);
        return;
    }
    serveContent(w, r, fsName, *f);
}

}  // namespace

Handler stripPrefix(std::string prefix, Handler next) {
    return [prefix = std::move(prefix), next = std::move(next)](ResponseWriter& w, Request& r) {
        const bool escapedForm = r.rawPath != escapePath(r.path);
        if (!r.path.starts_with(prefix) || (escapedForm && !r.rawPath.starts_with(prefix))) {
            writeError(w, "404 page not found", 404);
            return;
        }
        std::string path = r.path.substr(prefix.size());
        std::string rawPath = r.rawPath.starts_with(prefix) ? r.rawPath.substr(prefix.size()) : escapePath(path);
        // The shortened paths are swapped in for the call and swapped back.
        std::swap(r.path, path);
        std::swap(r.rawPath, rawPath);
        next(w, r);
        std::swap(r.path, path);
        std::swap(r.rawPath, rawPath);
    };
}

Handler fileServer(std::string root) {
    return [root = std::move(root)](ResponseWriter& w, Request& r) {
        std::string urlPath = r.path.starts_with('/') ? r.path : "/" + r.path;
        std::string name = cleanPath(urlPath);
        if (name.size() > 1 && name.back() == '/') name.pop_back();
        serveEntry(w, r, root + name, urlPath, true);
    };
}

void serveFile(ResponseWriter& w, const Request& r, const std::string& fileName) {
    serveEntry(w, r, fileName, r.path, false);
}

}  // namespace http
