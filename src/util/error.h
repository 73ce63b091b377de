#pragma once
// Failures are values: an Error carries the message exactly as a reply or
// the log must show it.
#include <expected>
#include <string>
#include <string_view>

namespace util {

struct Error {
    std::string message;
};

template <class T>
using Result = std::expected<T, Error>;

// Success or a failure, for operations with no result of their own.
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string message) {
    return std::unexpected<Error>(Error{std::move(message)});
}

// "op path: reason", the reason being the system's description of errnum in
// lower case ("open ./data/customers.json: permission denied").
Error fsError(std::string_view op, std::string_view path, int errnum);

// The system's description of errnum in lower case ("no such file or directory").
std::string systemReason(int errnum);

}  // namespace util
