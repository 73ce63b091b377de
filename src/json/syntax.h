#pragma once
// A byte-at-a-time JSON grammar check that phrases the first fault the way
// users of this service see it ("invalid character 'x' after array
// element", "unexpected end of JSON input"). The fast reader runs it only
// after it has met a fault, to find the words for it.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace json {

// Deepest nesting of arrays and objects accepted.
inline constexpr std::size_t kMaxDepth = 10000;

// The message for the first syntax fault of text, or nothing when it is
// well-formed. With firstValueOnly the check ends where the first value
// ends; otherwise only white space may follow it.
std::optional<std::string> findSyntaxError(std::string_view text, bool firstValueOnly);

// 'x' as the messages print a byte: printable ASCII as is, others escaped.
std::string quoteChar(unsigned char c);

}  // namespace json
