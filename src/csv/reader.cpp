/*
 * Splits comma-separated text into records in one forward pass. The run loop skips empty lines and
 * has readRecord fill one record; that picks the quoted or unquoted reader by the first byte of
 * each field, and the reader leaves the position at the next field or line. A parse error is
 * stored as text and turned into a failed status by the loop. Both public functions start a fresh
 * parser on the caller's text and differ only in the sink they give it.
 */
#include "csv/reader.h"

#include <array>
#include <cstring>
#include <string>

namespace csv {
namespace {

constexpr std::string_view kBareQuote = "bare \" in non-quoted field";
constexpr std::string_view kBadQuote = "extraneous or missing \" in quoted field";

// Bytes that end or break an unquoted field.
constexpr std::array<bool, 256> kUnquotedStop = [] {
    // '\r' is left out because it is data unless a '\n' or the end of the text follows;
    // readUnquoted trims it afterwards.
    std::array<bool, 256> t{};
    t[static_cast<unsigned char>(',')] = true;
    t[static_cast<unsigned char>('\n')] = true;
    t[static_cast<unsigned char>('"')] = true;
    return t;
}();

// Good for one pass over one text, which it points into and does not copy. i_ moves only when a
// field or an empty line is finished, while line_ and lineStart_ also advance inside quoted
// fields.
class Parser {
public:
    explicit Parser(std::string_view text) : s_(text.data()), n_(text.size()) {}

    util::Status run(const RecordSink& sink) {
        Record record;
        while (i_ < n_) {
            // Empty lines produce no record.
            if (s_[i_] == '\n') {
                newline(i_ + 1);
                continue;
            }
            if (s_[i_] == '\r' && (i_ + 1 == n_ || s_[i_ + 1] == '\n')) {
                if (i_ + 1 == n_) {
                    i_ = n_;
                } else {
                    newline(i_ + 2);
                }
                continue;
            }
            // Kept apart from line_, which moves on when a quoted field spans lines.
            recordLine_ = line_;
            // The sink may have moved the record away; clearing makes it usable again, and the
            // reserve restores capacity it may have lost.
            record.clear();
            if (fieldCount_ != 0) record.reserve(fieldCount_);
            if (!readRecord(record)) return util::fail(std::move(error_));
            // Zero can stand for "no record yet" because a record has at least one field.
            if (fieldCount_ == 0) {
                fieldCount_ = record.size();
            } else if (record.size() != fieldCount_) {
                return util::fail("record on line " + std::to_string(recordLine_) +
                                  ": wrong number of fields");
            }
            sink(record, i_);
        }
        return {};
    }

private:
    // Consumes one record, including its line end. False on a parse error.
    bool readRecord(Record& record) {
        for (;;) {
            // At the end of the text this takes the unquoted path, so "a," yields "a" and an empty
            // second field.
            bool more = (i_ < n_ && s_[i_] == '"') ? readQuoted(record) : readUnquoted(record);
            // Tested before more, since the field readers return false both on an error and after
            // the last field.
            if (!error_.empty()) return false;
            if (!more) return true;
        }
    }

    // Each returns true when another field of the same record follows.
    bool readUnquoted(Record& record) {
        std::size_t j = i_;
        while (j < n_ && !kUnquotedStop[static_cast<unsigned char>(s_[j])]) ++j;
        if (j < n_ && s_[j] == '"') {
            setError(j, kBareQuote);
            return false;
        }
        // Trimmed separately from j, which still marks where reading goes on. "a\r,b\r\n" gives
        // "a\r" and "b": only the '\r' at the line end goes.
        std::size_t end = j;
        // "\r\n" ends the line; a '\r' as the last byte of the text is dropped.
        if ((j == n_ || s_[j] == '\n') && end > i_ && s_[end - 1] == '\r') --end;
        record.emplace_back(s_ + i_, end - i_);
        if (j < n_ && s_[j] == ',') {
            i_ = j + 1;
            return true;
        }
        if (j < n_) {
            newline(j + 1);
        } else {
            i_ = n_;
        }
        return false;
    }

    bool readQuoted(Record& record) {
        std::string field;
        std::size_t p = i_ + 1;
        for (;;) {
            const void* hit = std::memchr(s_ + p, '"', n_ - p);
            if (hit == nullptr) {
                // Keep the line count right for the error position.
                appendQuotedChunk(field, p, n_);
                setError(n_, kBadQuote);
                return false;
            }
            std::size_t q = static_cast<std::size_t>(static_cast<const char*>(hit) - s_);
            appendQuotedChunk(field, p, q);
            p = q + 1;
            // In "\"a\"\"b\"" the quote at offset 2 is followed by another, so one '"' is kept and
            // the scan resumes at offset 4.
            if (p < n_ && s_[p] == '"') {
                field.push_back('"');
                ++p;
                continue;
            }
            if (p == n_) {
                record.push_back(std::move(field));
                i_ = n_;
                return false;
            }
            char c = s_[p];
            if (c == ',') {
                record.push_back(std::move(field));
                i_ = p + 1;
                return true;
            }
            if (c == '\n') {
                record.push_back(std::move(field));
                newline(p + 1);
                return false;
            }
            if (c == '\r' && (p + 1 == n_ || s_[p + 1] == '\n')) {
                record.push_back(std::move(field));
                if (p + 1 == n_) {
                    i_ = n_;
                } else {
                    newline(p + 2);
                }
                return false;
            }
            // Points at the quote and not at the byte after it: "\"a\"b" fails at column 3.
            setError(q, kBadQuote);
            return false;
        }
    }

    // Appends s_[from, to) to a quoted field, reading "\r\n" as "\n".
    void appendQuotedChunk(std::string& field, std::size_t from, std::size_t to) {
        std::size_t seg = from;
        while (seg < to) {
            const void* hit = std::memchr(s_ + seg, '\n', to - seg);
            if (hit == nullptr) break;
            std::size_t k = static_cast<std::size_t>(static_cast<const char*>(hit) - s_);
            // The caller cuts chunks only at quotes, so a '\r' and its '\n' are always in the same
            // chunk.
            std::size_t cut = (k > seg && s_[k - 1] == '\r') ? k - 1 : k;
            field.append(s_ + seg, cut - seg);
            field.push_back('\n');
            // Counted here and not through newline(), which would move i_ while the field is still
            // being read.
            ++line_;
            lineStart_ = k + 1;
            seg = k + 1;
        }
        field.append(s_ + seg, to - seg);
    }

    void newline(std::size_t next) {
        i_ = next;
        ++line_;
        lineStart_ = next;
    }

    // Columns count bytes from 1. The record's own line is added only when the error lies on a
    // later one, so line_ has to be up to date before the call.
    void setError(std::size_t at, std::string_view what) {
        std::string msg;
        if (line_ != recordLine_) {
            msg = "record on line " + std::to_string(recordLine_) + "; ";
        }
        msg += "parse error on line " + std::to_string(line_) + ", column " +
               std::to_string(at - lineStart_ + 1) + ": ";
        msg += what;
        error_ = std::move(msg);
    }

    const char* s_;
    std::size_t n_;
    std::size_t i_ = 0;
    std::size_t line_ = 1;
    std::size_t lineStart_ = 0;
    std::size_t recordLine_ = 1;
    std::size_t fieldCount_ = 0;
    // Empty means no error so far; setError never leaves it empty.
    std::string error_;
};

}  // namespace

util::Result<std::vector<Record>> readAll(std::string_view text) {
    std::vector<Record> records;
    // Moving the strings out is allowed because run clears the record before filling it again.
    auto st = Parser(text).run([&records](Record& record, std::size_t) { records.push_back(std::move(record)); });
    if (!st) return std::unexpected(std::move(st.error()));
    return records;
}

util::Status forEachRecord(std::string_view text, const RecordSink& sink) { return Parser(text).run(sink); }

}  // namespace csv
