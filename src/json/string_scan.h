#pragma once
// JSON string contents read in place, for readers that copy texts out of a
// document they trust without running the parser: finding where a string
// ends, and its value when it holds escapes.
//
// Only the escapes a writer of this service produces and their plain
// relatives are taken: the one-letter escapes and \uXXXX outside the
// surrogate range. A string holding anything else (a surrogate escape, a
// control byte) is refused, and the reader must parse it instead.
// Thread-safety: pure functions.
#include <string>
#include <string_view>

namespace json {

// The closing quote of the string whose contents begin at p, when every
// escape before it is one of those taken and no control byte comes first;
// null otherwise, or when end comes first. `escaped` tells whether the
// contents hold an escape. Reads nothing at or past end.
const char* scanString(const char* p, const char* end, bool& escaped);

// Writes the value of contents that scanString accepted (between the
// quotes), exactly as the parser reads it, at out and returns its end. A
// value is never longer than its contents; out must have room for the
// contents and 16 bytes more, which may be overwritten.
char* unescapeTo(char* out, std::string_view contents);

// Appends that value to out.
void appendUnescaped(std::string& out, std::string_view contents);

}  // namespace json
