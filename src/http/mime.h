#pragma once
// Media types of served files: by file-name extension, or detected from the
// first bytes of the content when the extension is unknown.
#include <cstddef>
#include <string_view>

namespace http {

// How many leading bytes detectContentType looks at.
inline constexpr std::size_t kSniffLength = 512;

// The media type for the extension of name (the text from the last "." of
// its last element, any letter case), or "" when the table has none.
std::string_view typeByExtension(std::string_view name);

// A media type detected from the leading bytes of a content (at most the
// first kSniffLength are examined): well-known signatures, else
// "text/plain; charset=utf-8" for text and "application/octet-stream" for
// binary data. Empty content counts as text.
std::string_view detectContentType(std::string_view data);

}  // namespace http
