#pragma once
// Percent-decoding ("a%20b" -> "a b"), one rule for request paths,
// form-encoded queries and extended MIME parameter values.
#include <cstddef>
#include <string>
#include <string_view>

#include "util/error.h"

namespace http {

// What a "+" stands for: itself in paths and MIME parameters, a space in
// form-encoded queries.
enum class PlusMeans { plus, space };

// Replaces out with the decoded text. Returns std::string_view::npos when
// every "%" starts an escape of two hexadecimal digits (either case), else
// the offset in text of the first "%" that does not; out then holds
// unspecified text.
std::size_t percentDecodeInto(std::string_view text, std::string& out, PlusMeans plus);

// The failure for a malformed escape, given the text from its "%" on: the
// "%" and up to two bytes after it, quoted (`invalid URL escape "%zz"`).
util::Error escapeError(std::string_view rest);

}  // namespace http
