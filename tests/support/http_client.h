#pragma once
// A tiny HTTP/1.x client over a raw TCP socket, for tests: exact bytes go
// out, and the reply is taken apart without any tolerance, so tests can
// check status lines, header fields and bodies byte for byte.
//
// Every read and write gives up after a generous safety time-out, so a
// server that hangs fails the test instead of stopping the suite.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace testsupport {

struct Response {
    std::string raw;         // everything received for this reply
    std::string statusLine;  // "HTTP/1.1 200 OK"
    std::string version;     // "HTTP/1.1"
    int status = 0;
    std::string reason;      // "OK"
    std::vector<std::pair<std::string, std::string>> headers;  // as received, in order
    std::string body;

    // First value of a field (any letter case), if present.
    std::optional<std::string> header(std::string_view name) const;
    // How many fields of that name there are.
    std::size_t headerCount(std::string_view name) const;
    // The field names in order, e.g. for "no other header" checks.
    std::vector<std::string> headerNames() const;
};

class Connection {
public:
    // Connects to 127.0.0.1:port; ok() tells whether that worked.
    explicit Connection(std::uint16_t port);
    ~Connection();
    Connection(Connection&& other) noexcept;
    Connection& operator=(Connection&& other) noexcept;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    bool ok() const { return fd_ >= 0; }
    int fd() const { return fd_; }

    // Writes all bytes; false when the connection failed.
    bool send(std::string_view bytes);

    // Reads one reply. A reply to HEAD has no body whatever its header says
    // (pass headRequest). 1xx replies are returned on their own. nullopt when
    // the connection ended (or timed out) before a whole reply arrived.
    std::optional<Response> readResponse(bool headRequest = false);

    // Reads whatever arrives until the server closes the connection.
    std::string readUntilClose();

    // True when the server has closed the connection (EOF or reset) and sent
    // nothing more; waits up to the safety time-out.
    bool closedByPeer();

    // Half-closes (no more bytes from this side).
    void shutdownWrite();
    void close();

private:
    bool fill();  // reads more bytes into pending_; false on EOF/error
    int fd_ = -1;
    std::string pending_;  // bytes received but not yet consumed
};

// Builds a request. Adds "Host: 127.0.0.1" unless headers has a Host, and
// "Content-Length" when a body is given and headers has no Content-Length
// or Transfer-Encoding.
std::string buildRequest(std::string_view method, std::string_view target,
                         const std::vector<std::pair<std::string, std::string>>& headers = {},
                         std::optional<std::string_view> body = std::nullopt,
                         std::string_view version = "HTTP/1.1");

// Sends one request on a fresh connection and reads one reply.
std::optional<Response> roundTrip(std::uint16_t port, std::string_view rawRequest, bool headRequest = false);

// Parses one complete reply held in text (no more, no less); for tests of the
// client itself and for replies captured with readUntilClose().
std::optional<Response> parseResponse(std::string_view text, bool headRequest = false);

}  // namespace testsupport
