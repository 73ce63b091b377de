/*
 * Turns a request path into a file, a directory listing, a redirect or an error reply. fileServer
 * and serveFile both end in serveEntry, which settles redirects, opens the path and passes the
 * descriptor on with its stat data, so size and bytes belong to the same file even if the name is
 * replaced meanwhile. serveContent then works in a fixed order: modification time, preconditions,
 * content type, ranges, body. Header fields have to be set before the status or body is written.
 * stripPrefix wraps another handler and changes the request for the length of that call.
 */
#include "http/file_server.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "http/http_date.h"
#include "http/mime.h"
#include "http/range.h"
#include "http/replies.h"
#include "http/url.h"
#include "util/env.h"
#include "util/error.h"
#include "util/log.h"

namespace http {

namespace {

// The leading slash makes the match cover a whole path element: "/myindex.html" is an ordinary
// file.
constexpr std::string_view kIndexPage = "/index.html";

// An open descriptor and the stat data read from it. The handle is shared because the FileRanges
// given to the writer hold it too, beyond the life of this struct.
struct OpenFile {
    std::shared_ptr<const util::Fd> handle;
    struct stat st {};
};

// Opens without blocking, so a FIFO in the tree cannot stall the request.
std::expected<OpenFile, int> openFile(util::Env& env, const std::string& path) {
    // A NUL would silently cut the name short.
    if (path.find('\0') != std::string::npos) return std::unexpected(EINVAL);
    auto fd = env.open(path, O_RDONLY | O_NONBLOCK);
    if (!fd) return std::unexpected(fd.error());
    OpenFile f;
    f.handle = std::make_shared<const util::Fd>(std::move(*fd));
    // Asks the descriptor, not the path, so the data describes the file that was opened. errno is
    // copied into the result before f is destroyed, so cleanup cannot overwrite it.
    if (::fstat(f.handle->get(), &f.st) != 0) return std::unexpected(errno);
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
        // Includes the EINVAL that openFile returns for a name holding a NUL.
        default:
            writeError(w, "500 Internal Server Error", 500);
    }
}

// Modification time in whole seconds; nullopt for the Unix epoch itself,
// which stands for "unknown" and is neither sent nor compared.
std::optional<std::int64_t> modTime(const struct stat& st) {
    // Both parts must be zero: a file stamped half a second after the epoch is known and yields 0.
    if (st.st_mtim.tv_sec == 0 && st.st_mtim.tv_nsec == 0) return std::nullopt;
    return static_cast<std::int64_t>(st.st_mtim.tv_sec);
}

void setLastModified(ResponseWriter& w, std::optional<std::int64_t> mod) {
    if (mod) w.header().set("Last-Modified", formatHTTPDate(*mod));
}

// A redirect relative to the request, keeping its query; no body.
void localRedirect(ResponseWriter& w, const Request& r, std::string target) {
    // With target "./" and query "a=1" the Location is "./?a=1". The client resolves it against
    // the URL it asked for, so a prefix removed by stripPrefix need not be known here.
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
    // Without a slash, find returns npos, which is greater than any index, so a link "a:b" becomes
    // "./a:b" while "d/a:b" stays as it is.
    if (colon != std::string::npos && colon < link.find('/')) link.insert(0, "./");
    return link;
}

// ---- conditional requests -------------------------------------------------

void writeNotModified(ResponseWriter& w) {
    // A 304 has no body, so the fields describing one go. Next to an ETag, Last-Modified adds
    // nothing as a validator and goes too.
    Headers& h = w.header();
    h.remove("Content-Type");
    h.remove("Content-Length");
    h.remove("Content-Encoding");
    if (h.has("ETag")) h.remove("Last-Modified");
    w.writeHeader(304);
}

// Returns true when a reply (304 or 412) has been written; otherwise
// rangeHeader holds the Range value still in force.
bool checkPreconditions(ResponseWriter& w, const Request& r, std::optional<std::int64_t> mod,
                        std::string_view& rangeHeader) {
    // No ETag is computed here; one takes part if an earlier step gave it to the writer.
    const std::string_view etag = w.sentHeaders().get("ETag").value_or("");
    switch (evaluatePreconditions(r.method, r.headers, etag, mod, rangeHeader)) {
        case Precondition::proceed:
            return false;
        case Precondition::notModified:
            writeNotModified(w);
            return true;
        case Precondition::failed:
            w.writeHeader(412);
            return true;
    }
    return false;
}

// ---- replies ----------------------------------------------------------------

std::string randomBoundary(util::Env& env) {
    // 30 bytes become 60 hex digits, within the 70 characters a multipart boundary may have.
    unsigned char bytes[30];
    if (!env.fillRandom(bytes, sizeof bytes)) {
        // Without a random source a clock-derived boundary still does.
        auto t = static_cast<std::uint64_t>(env.steadyNow().time_since_epoch().count());
        // Repeats the eight bytes of the clock value, lowest first: byte 9 takes bits 8 to 15, as
        // byte 1 did.
        for (std::size_t i = 0; i < sizeof bytes; ++i) bytes[i] = static_cast<unsigned char>(t >> (i % 8 * 8));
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

// Guesses the type from the start of the file. A read may return less than asked, so the loop goes
// on until the buffer is full, the file ends or a read fails; the guess then rests on the bytes
// got so far, possibly none.
std::string sniff(util::Env& env, int fd) {
    char buf[kSniffLength];
    std::size_t got = 0;
    while (got < sizeof buf) {
        auto n = env.pread(fd, buf + got, sizeof buf - got, got);
        if (!n || *n == 0) break;
        got += *n;
    }
    return std::string(detectContentType(std::string_view(buf, got)));
}

void serveContent(util::Env& env, ResponseWriter& w, const Request& r, std::string_view name, const OpenFile& f) {
    const auto mod = modTime(f.st);
    // Set before the preconditions are checked, so that a 412, or a 304 without an ETag, carries
    // it.
    setLastModified(w, mod);
    std::string_view rangeHeader;
    if (checkPreconditions(w, r, mod, rangeHeader)) return;

    Headers& h = w.header();
    std::string ctype;
    // A type set earlier wins, then the extension of name; sniffing comes last because it has to
    // read the file.
    if (auto given = h.get("Content-Type")) {
        ctype = *given;
    } else {
        ctype = typeByExtension(name);
        if (ctype.empty()) ctype = sniff(env, f.handle->get());
        h.set("Content-Type", ctype);
    }

    // Only a regular file's st_size is taken as a byte count; a FIFO or device counts as empty.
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
    if (rangesExceedSize(ranges, size)) ranges.clear();

    h.set("Accept-Ranges", "bytes");
    if (ranges.empty()) {
        h.set("Content-Length", std::to_string(size));
        w.writeHeader(200);
        w.writeFile(FileRange{f.handle, 0, size});
        return;
    }
    // A single range needs no multipart framing: bytes 100 to 199 of 1000 go out with
    // Content-Length 100.
    if (ranges.size() == 1) {
        h.set("Content-Range", contentRange(ranges.front(), size));
        h.set("Content-Length", std::to_string(ranges.front().length));
        w.writeHeader(206);
        w.writeFile(FileRange{f.handle, ranges.front().start, ranges.front().length});
        return;
    }

    // Content-Length must count the framing, so all part heads are built before anything is
    // written. The writing loop below has to send these same strings and ranges, or the length
    // would be wrong.
    const std::string boundary = randomBoundary(env);
    std::vector<std::string> heads;
    heads.reserve(ranges.size());
    std::uint64_t length = 0;
    for (const auto& br : ranges) {
        // The line break before a later delimiter ends the previous part's bytes, so the first
        // head goes without it.
        std::string head = heads.empty() ? "--" : "\r\n--";
        head.append(boundary).append("\r\nContent-Range: ").append(contentRange(br, size)).append("\r\n");
        if (!ctype.empty()) head.append("Content-Type: ").append(ctype).append("\r\n");
        head.append("\r\n");
        length += head.size() + br.length;
        heads.push_back(std::move(head));
    }
    const std::string tail = "\r\n--" + boundary + "--\r\n";
    length += tail.size();
    // The reply's own type is now the multipart one; the file's type lives on in the part heads
    // through ctype.
    h.set("Content-Type", "multipart/byteranges; boundary=" + boundary);
    h.set("Content-Length", std::to_string(length));
    w.writeHeader(206);
    for (std::size_t i = 0; i < ranges.size(); ++i) {
        w.write(heads[i]);
        w.writeFile(FileRange{f.handle, ranges[i].start, ranges[i].length});
    }
    w.write(tail);
}

// One line of a listing. isDir stays false for a symbolic link, even one to a directory;
// serveEntry's redirect adds the slash when it is followed.
struct DirEntry {
    std::string name;
    bool isDir = false;
};

// Reads through a duplicate descriptor, because closedir closes the one it was given and f still
// owns its own. The two share one read position, so a second listing from the same OpenFile would
// start where this one ended.
void dirList(ResponseWriter& w, const std::string& path, const OpenFile& f) {
    std::vector<DirEntry> entries;
    int err = 0;
    int fd = ::dup(f.handle->get());
    DIR* dir = fd < 0 ? nullptr : ::fdopendir(fd);
    if (!dir) {
        // Saved before close, which may change errno. A failed fdopendir leaves fd for us to
        // close.
        err = errno;
        if (fd >= 0) ::close(fd);
    } else {
        for (;;) {
            // readdir returns null both at the end and on failure; errno, cleared before the call,
            // tells them apart.
            errno = 0;
            dirent* e = ::readdir(dir);
            if (!e) {
                err = errno;
                break;
            }
            std::string_view name = e->d_name;
            if (name == "." || name == "..") continue;
            bool isDir = e->d_type == DT_DIR;
            // Some file systems do not report the type. The fallback does not follow links, to
            // agree with d_type.
            if (e->d_type == DT_UNKNOWN) {
                struct stat st {};
                isDir = ::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
            }
            entries.push_back(DirEntry{std::string(name), isDir});
        }
        ::closedir(dir);
    }
    // Nothing has been written yet, so a failure halfway through the directory can still become a
    // 500.
    if (err != 0) {
        util::logLine("http: error reading directory: " + util::fsError("readdirent", path, err).message);
        writeError(w, "Error reading directory", 500);
        return;
    }
    std::sort(entries.begin(), entries.end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });

    std::string body = "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n";
    for (auto& e : entries) {
        // Added after the sort: a directory "a" is listed before "a.txt", whereas "a/" would come
        // after it.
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
void serveEntry(util::Env& env, ResponseWriter& w, const Request& r, std::string fsName, std::string_view urlPath,
                bool slashRedirects) {
    // Decided from the URL alone, before anything is opened. "/docs/index.html" goes to "./",
    // which the client resolves to "/docs/".
    if (urlPath.ends_with(kIndexPage)) {
        localRedirect(w, r, "./");
        return;
    }
    auto f = openFile(env, fsName);
    if (!f) {
        writeOpenError(w, f.error());
        return;
    }
    bool isDir = S_ISDIR(f->st.st_mode);
    const bool trailingSlash = !urlPath.empty() && urlPath.back() == '/';
    // A file asked for as "/a/b.txt/" goes to "../b.txt", which resolves to "/a/b.txt".
    if (slashRedirects && !isDir && trailingSlash) {
        std::string_view base = baseName(urlPath);
        if (base == "/" || base == ".") base = {};
        localRedirect(w, r, "../" + escapePath(base));
        return;
    }
    if (isDir) {
        // Relative links resolve against the last slash, so a directory needs one at the end:
        // "/a/docs" goes to "docs/". slashRedirects is not consulted, so this applies to serveFile
        // too.
        if (!trailingSlash) {
            localRedirect(w, r, relativeLink(baseName(urlPath)) + "/");
            return;
        }
        while (fsName.size() > 1 && fsName.back() == '/') fsName.pop_back();
        std::string index = fsName + std::string(kIndexPage);
        // An index page that is missing, cannot be opened or is itself a directory is no error;
        // the listing follows instead.
        if (auto page = openFile(env, index); page && !S_ISDIR(page->st.st_mode)) {
            serveContent(env, w, r, index, *page);
            return;
        }
        // The directory's own time changes when entries are added or removed, not when a listed
        // file's contents change.
        const auto mod = modTime(f->st);
        setLastModified(w, mod);
        if (notModifiedSince(r.method, r.headers, mod)) {
            writeNotModified(w);
            return;
        }
        dirList(w, fsName, *f);
        return;
    }
    serveContent(env, w, r, fsName, *f);
}

}  // namespace

Handler stripPrefix(std::string prefix, Handler next) {
    return [prefix = std::move(prefix), next = std::move(next)](ResponseWriter& w, Request& r) {
        // True when the client escaped the path differently from escapePath, as in "/%61/b" for
        // "/a/b". The sent form must then start with prefix as well, since both forms are cut by
        // the same length.
        const bool escapedForm = r.rawPath != escapePath(r.path);
        if (!r.path.starts_with(prefix) || (escapedForm && !r.rawPath.starts_with(prefix))) {
            writeError(w, "404 page not found", 404);
            return;
        }
        std::string path = r.path.substr(prefix.size());
        // With prefix "/a b" the sent path "/a%20b/c" does not start with it but is the plain
        // escaping, so escaping the shortened path again gives the right "/c".
        std::string rawPath = r.rawPath.starts_with(prefix) ? r.rawPath.substr(prefix.size()) : escapePath(path);
        // The shortened paths are swapped in for the call and swapped back.
        std::swap(r.path, path);
        std::swap(r.rawPath, rawPath);
        next(w, r);
        std::swap(r.path, path);
        std::swap(r.rawPath, rawPath);
    };
}

Handler fileServer(std::string root, util::Env& env) {
    return [root = std::move(root), &env](ResponseWriter& w, Request& r) {
        std::string urlPath = r.path.starts_with('/') ? r.path : "/" + r.path;
        std::string name = cleanURLPath(urlPath);
        // Opening "b.txt/" would fail with ENOTDIR and end as a 404. The slash is cut from the
        // name alone; urlPath keeps it, and serveEntry decides on redirects from that.
        if (name.size() > 1 && name.back() == '/') name.pop_back();
        serveEntry(env, w, r, root + name, urlPath, true);
    };
}

// fileName is opened as given, without cleaning; a caller that builds it from request data has to
// do that itself.
void serveFile(ResponseWriter& w, const Request& r, const std::string& fileName, util::Env& env) {
    serveEntry(env, w, r, fileName, r.path, false);
}

}  // namespace http
