#pragma once
// Reads JSON straight into flat records of text and time fields, without
// building a document tree. One reader serves the data file (an array of
// records) and request bodies (one record); the strictness differs only in
// the options.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "util/error.h"
#include "util/time.h"

namespace json {

enum class FieldKind : std::uint8_t {
    Text,          // JSON string; null leaves the field as it is
    OptionalText,  // JSON string; null makes the field absent again
    Time,          // JSON string of RFC 3339 text, taken as it stands; null leaves it
};

struct FieldShape {
    std::string_view key;  // the key as written, e.g. "customerName"
    FieldKind kind;
};

// The shape of one record: its name for messages and its fields.
struct RecordShape {
    std::string_view typeName;
    std::span<const FieldShape> fields;
};

// Receives the values read; field numbers index RecordShape::fields.
class RecordSink {
public:
    // A new record begins (an array element, or the one record of a body).
    // A null array element starts a record that receives nothing.
    virtual void beginRecord() = 0;
    virtual void setText(std::size_t field, std::string_view value) = 0;
    // JSON null on an OptionalText field.
    virtual void clearText(std::size_t field) = 0;
    virtual void setTime(std::size_t field, const util::Time& value) = 0;
    // Drops everything received so far: the reader starts over.
    virtual void restart() = 0;

protected:
    ~RecordSink() = default;
};

struct ReadOptions {
    // true: the top-level value is an array of records (or null);
    // false: it is one record (or null).
    bool arrayOfRecords = false;
    // true: only the first JSON value is read and nothing after it is
    // examined; false: only white space may follow it.
    bool firstValueOnly = false;
    // Expected top-level type named in messages, e.g. "[]Customer".
    std::string_view topTypeName;
};

// Reads text into sink. The whole text (or the whole first value) is
// checked before the result is known: on failure the sink may have received
// part of the values and the caller must drop them. Syntax faults win over
// type faults; among faults of one kind the first one counts.
util::Status readRecords(std::string_view text, const RecordShape& recordShape, const ReadOptions& options,
                         RecordSink& sink);

}  // namespace json
