#pragma once
// Reader for comma-separated text: "," between fields, double-quote quoting.
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace csv {

using Record = std::vector<std::string>;

// Parses the whole text before returning anything, so a malformed record
// anywhere yields no records at all.
//
// - A field starting with '"' is quoted: it ends at the next '"' that is not
//   doubled, may hold ',' and line breaks, and "" inside it stands for one '"'.
//   Only ',' or a line end may follow the closing quote.
// - A '"' inside an unquoted field is an error; leading spaces belong to the
//   field, so a space before an opening quote makes that quote a bare one.
// - The first record fixes the field count; any other count is an error.
// - Empty lines produce no record; a line of spaces is a one-field record.
// - "\r\n" reads as "\n" everywhere (quoted fields too); a '\r' that is the
//   last byte of the text is dropped; any other '\r' is data.
// - A byte-order mark is data. No length limits.
util::Result<std::vector<Record>> readAll(std::string_view text);

// Receives each record as soon as it is read, with how many bytes of the
// text lie before the next record (everything up to there is read). The
// record may be moved from; it is reused for the next one.
using RecordSink = std::function<void(Record& record, std::size_t consumed)>;

// Reads as readAll does under the same rules, handing the records to sink
// one by one instead of collecting them; so a malformed record fails the
// read only after the records before it have been handed over, and a
// caller that needs all or none drops them on failure.
util::Status forEachRecord(std::string_view text, const RecordSink& sink);

}  // namespace csv
