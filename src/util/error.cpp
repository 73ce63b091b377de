#include "util/error.h"

#include <cctype>
#include <cstring>

namespace util {

std::string systemReason(int errnum) {
    char buf[256];
    // GNU strerror_r returns a pointer that may or may not be buf.
    const char* text = strerror_r(errnum, buf, sizeof buf);
    std::string reason(text);
    if (!reason.empty()) {
        reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
    }
    return reason;
}

Error fsError(std::string_view op, std::string_view path, int errnum) {
    std::string message;
    message.reserve(op.size() + path.size() + 40);
    message.append(op).append(" ").append(path).append(": ").append(systemReason(errnum));
    return Error{std::move(message)};
}

}  // namespace util
