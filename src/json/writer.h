#pragma once
// Byte-exact JSON output: strings with HTML-safe escaping, integers, and a
// small object builder whose caller decides the key order.
#include <cstdint>
#include <string>
#include <string_view>

namespace json {

// Appends s as a JSON string, quotes included: `"` and `\` escaped, \b \t \n
// \f \r, other bytes below 0x20 as \u00xx, `<` `>` `&` as \u003c \u003e
// \u0026, U+2028/U+2029 as \u2028/\u2029, each byte that is not part of a
// valid UTF-8 sequence as \ufffd; everything else (U+007F included) raw.
void appendString(std::string& out, std::string_view s);

void appendInt(std::string& out, std::int64_t v);

// Writes {"k":v,...} straight into out. Keys are written as given, so the
// caller passes them in the order they must appear.
class ObjectWriter {
public:
    explicit ObjectWriter(std::string& out) : out_(out) { out_ += '{'; }

    // Writes the key and colon; the caller appends the value next.
    std::string& key(std::string_view k);

    ObjectWriter& field(std::string_view k, std::int64_t v) {
        appendInt(key(k), v);
        return *this;
    }
    ObjectWriter& field(std::string_view k, std::string_view v) {
        appendString(key(k), v);
        return *this;
    }
    ObjectWriter& field(std::string_view k, const char* v) { return field(k, std::string_view(v)); }

    void close() { out_ += '}'; }

private:
    std::string& out_;
    bool first_ = true;
};

// Writes [v,...]: call next() before each element, then append it.
class ArrayWriter {
public:
    explicit ArrayWriter(std::string& out) : out_(out) { out_ += '['; }

    std::string& next() {
        if (!first_) out_ += ',';
        first_ = false;
        return out_;
    }

    void close() { out_ += ']'; }

private:
    std::string& out_;
    bool first_ = true;
};

}  // namespace json
