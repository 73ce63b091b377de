/*
 * Sends request bytes over a blocking loopback socket and cuts replies off the front of a receive
 * buffer. One parser serves both live connections and captured text: when the buffer runs short it
 * calls a callback, which either reads the socket or reports that nothing more will come. Bytes
 * past the end of a reply stay in the connection's buffer, so the next read starts with them. A
 * reply that cannot be parsed is left in the buffer, not skipped.
 */
#include "support/http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <functional>

namespace testsupport {

namespace {

// Bounds each single recv or send, not a whole reply, so one that trickles in can take longer in
// total.
constexpr int kSafetySeconds = 20;

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

// Takes one reply off the front of buf, calling more() whenever it needs
// further bytes; untilClose: a body without length runs to the end.
std::optional<Response> takeResponse(std::string& buf, const std::function<bool()>& more, bool headRequest) {
    std::size_t end;
    // Searches from the start after every read, because the blank line may arrive split across two
    // of them.
    while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
        if (!more()) return std::nullopt;
    }
    Response r;
    // A view into buf, valid only until more() appends and perhaps reallocates; whatever is kept
    // from it is copied into r before the body is read.
    std::string_view head(buf.data(), end);
    std::size_t eol = head.find("\r\n");
    r.statusLine.assign(head.substr(0, eol));
    {
        std::string_view sl = r.statusLine;
        // Only the first two spaces split the line: "HTTP/1.1 404 Not Found" gives the reason "Not
        // Found". With no second space the code runs to the end of the line and the reason stays
        // empty.
        std::size_t sp1 = sl.find(' ');
        if (sp1 == std::string_view::npos) return std::nullopt;
        r.version.assign(sl.substr(0, sp1));
        std::string_view rest = sl.substr(sp1 + 1);
        std::size_t sp2 = rest.find(' ');
        std::string code(rest.substr(0, sp2));
        if (code.size() != 3) return std::nullopt;
        r.status = std::atoi(code.c_str());
        if (sp2 != std::string_view::npos) r.reason.assign(rest.substr(sp2 + 1));
    }
    // Without a CRLF in head there are no fields, and starting at its end skips the loop.
    std::size_t pos = eol == std::string_view::npos ? head.size() : eol + 2;
    while (pos < head.size()) {
        std::size_t e = head.find("\r\n", pos);
        // The last field has no CRLF inside head, since end points at the one that closes it.
        if (e == std::string_view::npos) e = head.size();
        std::string_view line = head.substr(pos, e - pos);
        std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) return std::nullopt;
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
        while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
        r.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
        pos = e + 2;
    }

    std::size_t bodyStart = end + 4;
    std::size_t consumed = bodyStart;
    // These replies end at the blank line even when they announce a length; waiting for the body
    // of a HEAD reply would block until the time-out.
    const bool noBody = headRequest || (r.status >= 100 && r.status < 200) || r.status == 204 || r.status == 304;
    // Tested before Content-Length, so chunked framing wins when both are present.
    auto te = r.header("Transfer-Encoding");
    auto cl = r.header("Content-Length");
    if (noBody) {
        // nothing
    } else if (te && iequals(*te, "chunked")) {
        // Positions are kept as offsets into buf, which stay valid when more() makes it
        // reallocate.
        std::size_t p = bodyStart;
        for (;;) {
            std::size_t le;
            while ((le = buf.find("\r\n", p)) == std::string::npos) {
                if (!more()) return std::nullopt;
            }
            // Strictly as sent by a server: hex digits alone, the data followed by CRLF.
            const std::string line = buf.substr(p, le - p);
            if (line.empty() || line.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
                return std::nullopt;
            }
            std::size_t size = std::strtoul(line.c_str(), nullptr, 16);
            p = le + 2;
            // The zero chunk ends the body, but the line after it is consumed too, or its CRLF
            // would be taken for the start of the next reply.
            if (size == 0) {
                while ((le = buf.find("\r\n", p)) == std::string::npos) {
                    if (!more()) return std::nullopt;
                }
                p = le + 2;
                break;
            }
            // Waits for the data and its CRLF together. For "5\r\nhello\r\n" at offset 0, p is now
            // 3, so 10 bytes are needed and the next size line starts at 10.
            while (buf.size() < p + size + 2) {
                if (!more()) return std::nullopt;
            }
            if (buf.compare(p + size, 2, "\r\n") != 0) return std::nullopt;
            r.body.append(buf, p, size);
            p += size + 2;
        }
        consumed = p;
    } else if (cl) {
        std::size_t n = std::strtoull(cl->c_str(), nullptr, 10);
        while (buf.size() < bodyStart + n) {
            if (!more()) return std::nullopt;
        }
        r.body.assign(buf, bodyStart, n);
        consumed = bodyStart + n;
    } else {
        // With no length given, the body ends only when more() has nothing further to add.
        while (more()) {
        }
        r.body.assign(buf, bodyStart, std::string::npos);
        consumed = buf.size();
    }
    // Reached only with a whole reply in hand, so a failed parse erases nothing.
    r.raw.assign(buf, 0, consumed);
    buf.erase(0, consumed);
    return r;
}

}  // namespace

std::optional<std::string> Response::header(std::string_view name) const {
    for (const auto& [n, v] : headers) {
        if (iequals(n, name)) return v;
    }
    return std::nullopt;
}

std::size_t Response::headerCount(std::string_view name) const {
    std::size_t count = 0;
    for (const auto& h : headers) {
        if (iequals(h.first, name)) ++count;
    }
    return count;
}

std::vector<std::string> Response::headerNames() const {
    std::vector<std::string> names;
    for (const auto& h : headers) names.push_back(h.first);
    return names;
}

Connection::Connection(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    timeval tv{kSafetySeconds, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    // Sends small writes at once instead of holding them back until earlier data is acknowledged.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return;
    }
    // Set only after connect succeeds, so ok() means connected.
    fd_ = fd;
}

Connection::~Connection() { close(); }

Connection::Connection(Connection&& other) noexcept : fd_(other.fd_), pending_(std::move(other.pending_)) {
    // Ownership has moved; otherwise both destructors would close the same descriptor.
    other.fd_ = -1;
}

Connection& Connection::operator=(Connection&& other) noexcept {
    if (this != &other) {
        close();
        fd_ = other.fd_;
        pending_ = std::move(other.pending_);
        other.fd_ = -1;
    }
    return *this;
}

bool Connection::send(std::string_view bytes) {
    if (fd_ < 0) return false;
    while (!bytes.empty()) {
        // MSG_NOSIGNAL turns a write to a closed peer into an error return, where SIGPIPE would
        // end the test process.
        ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        // The kernel may accept only part of the bytes; the loop goes on with the rest.
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

bool Connection::fill() {
    if (fd_ < 0) return false;
    char buf[16384];
    for (;;) {
        ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        // End of stream, errors and an expired time-out all give false, without telling them
        // apart.
        if (n <= 0) return false;
        pending_.append(buf, static_cast<std::size_t>(n));
        return true;
    }
}

std::optional<Response> Connection::readResponse(bool headRequest) {
    return takeResponse(pending_, [this] { return fill(); }, headRequest);
}

std::string Connection::readUntilClose() {
    while (fill()) {
    }
    // Includes bytes left over from earlier replies, not just those read here.
    std::string out = std::move(pending_);
    pending_.clear();
    return out;
}

bool Connection::closedByPeer() {
    // Unread bytes mean the server did send something more, so the answer is false without
    // touching the socket; a connection closed on this side counts as closed.
    if (!pending_.empty() || fd_ < 0) return fd_ < 0;
    char c;
    for (;;) {
        ssize_t n = ::recv(fd_, &c, 1, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n == 0) return true;
        // A time-out lands here with another errno and gives false: the server is still connected.
        if (n < 0) return errno == ECONNRESET || errno == EPIPE;
        // Puts the probed byte back so that a later readResponse() still sees the whole reply.
        pending_.push_back(c);
        return false;
    }
}

void Connection::shutdownWrite() {
    if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
}

void Connection::close() {
    if (fd_ >= 0) ::close(fd_);
    // Makes a repeated close harmless, as when the destructor follows an explicit one.
    fd_ = -1;
}

std::string buildRequest(std::string_view method, std::string_view target,
                         const std::vector<std::pair<std::string, std::string>>& headers,
                         std::optional<std::string_view> body, std::string_view version) {
    std::string out;
    out.append(method).append(" ").append(target).append(" ").append(version).append("\r\n");
    bool hasHost = false, hasLength = false;
    for (const auto& [n, v] : headers) {
        if (iequals(n, "Host")) hasHost = true;
        if (iequals(n, "Content-Length") || iequals(n, "Transfer-Encoding")) hasLength = true;
    }
    if (!hasHost) out.append("Host: 127.0.0.1\r\n");
    for (const auto& [n, v] : headers) out.append(n).append(": ").append(v).append("\r\n");
    // A body that is present but empty still gets "Content-Length: 0"; nullopt gets no length at
    // all.
    if (body && !hasLength) out.append("Content-Length: ").append(std::to_string(body->size())).append("\r\n");
    out.append("\r\n");
    if (body) out.append(*body);
    return out;
}

std::optional<Response> roundTrip(std::uint16_t port, std::string_view rawRequest, bool headRequest) {
    Connection c(port);
    if (!c.ok() || !c.send(rawRequest)) return std::nullopt;
    return c.readResponse(headRequest);
}

std::optional<Response> parseResponse(std::string_view text, bool headRequest) {
    std::string buf(text);
    auto r = takeResponse(buf, [] { return false; }, headRequest);
    // Leftover bytes fail the parse, and the callback that never supplies more makes a truncated
    // text fail as well.
    if (!r || !buf.empty()) return std::nullopt;
    return r;
}

}  // namespace testsupport
