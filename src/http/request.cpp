#include "http/request.h"

#include <algorithm>
#include <cstring>

namespace http {

util::Result<std::size_t> StringBodyReader::read(char* buf, std::size_t n) {
    std::size_t k = std::min(n, data_.size() - pos_);
    std::memcpy(buf, data_.data() + pos_, k);
    pos_ += k;
    return k;
}

util::Result<std::string> Request::readAll() {
    std::string out;
    if (body == nullptr) return out;
    // Read straight into the string, growing it geometrically; a declared
    // length only sizes the first piece, since the client may send less.
    std::size_t chunk = 16 * 1024;
    if (contentLength && *contentLength > 0) {
        chunk = static_cast<std::size_t>(std::min<std::uint64_t>(*contentLength + 1, 1u << 20));
    }
    std::size_t used = 0;
    for (;;) {
        if (out.size() - used < chunk) out.resize(used + chunk);
        auto n = body->read(out.data() + used, out.size() - used);
        if (!n) return std::unexpected(n.error());
        if (*n == 0) break;
        used += *n;
        if (out.size() == used) chunk = std::min<std::size_t>(chunk * 2, 64u << 20);
    }
    out.resize(used);
    return out;
}

}  // namespace http
