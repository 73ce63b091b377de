#pragma once
// Writer for comma-separated text as RFC 4180 has it: fields holding a
// comma, a double quote, CR or LF are quoted, with each quote doubled;
// every other field goes out exactly as given. Pure functions, thread-safe.
#include <span>
#include <string>
#include <string_view>

namespace csv {

// Whether the field has to be quoted.
bool needsQuotes(std::string_view field);

// Appends one field, quoted when it has to be.
void appendField(std::string& out, std::string_view field);

// Appends the fields separated by commas, then CRLF.
void appendRecord(std::string& out, std::span<const std::string_view> fields);

}  // namespace csv
