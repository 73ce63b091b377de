/*
 * Turns JSON text into calls on a sink without building a tree: Boost.JSON's parser reports each
 * token to Handler, which passes on the values of known fields. Handler tracks the depth, the
 * current field and the container being skipped, and role() derives from them what the next value
 * means. A value of the wrong type is only recorded and parsing goes on, because a syntax error
 * further on takes precedence. readOnce turns the outcome into a status. readRecords repeats it on
 * an altered copy, after sink.restart(), when an exponent is too large for the parser.
 */
#include "json/reader.h"

#include <cstring>
#include <exception>
#include <functional>
#include <optional>
#include <string>

// The parser's definitions; included in this file only.
#include <boost/json/basic_parser_impl.hpp>

#include "json/syntax.h"
#include "util/ascii.h"

namespace json {

namespace {

using boost::json::error_code;
using boost::json::string_view;

constexpr std::string_view kUnexpectedEnd = "unexpected end of JSON input";

// Index of the field key names: exact spelling first, then without regard
// to letter case (U+212A KELVIN SIGN and U+017F LONG S fold to k and s, the
// only non-ASCII characters whose fold is an ASCII letter). -1: no field.
class KeyMatcher {
public:
    explicit KeyMatcher(std::span<const FieldShape> fields) : fields_(fields) {}

    // Tries the field after the last match, then the exact spellings, then the folded ones, so an
    // exact key wins over one that differs only in case.
    int match(std::string_view key) {
        // Records usually list their keys in field order.
        if (next_ < fields_.size() && fields_[next_].key == key) return found(next_);
        for (std::size_t i = 0; i < fields_.size(); ++i) {
            if (fields_[i].key == key) return found(i);
        }
        // The folded length n is what must equal the name's size, not key.size(): a KELVIN SIGN
        // takes three bytes of the key but gives one folded character.
        char folded[kMaxFolded];
        std::size_t n = 0;
        for (std::size_t i = 0; i < key.size();) {
            // Tested before each write, so a key of exactly 64 folded characters still fits; a
            // longer one can match only by exact spelling.
            if (n == kMaxFolded) return -1;
            const auto c = static_cast<unsigned char>(key[i]);
            if (c < 0x80) {
                folded[n++] = util::toLowerASCII(static_cast<char>(c));
                ++i;
            } else if (key.substr(i, 3) == "\xE2\x84\xAA") {
                folded[n++] = 'k';
                i += 3;
            } else if (key.substr(i, 2) == "\xC5\xBF") {
                folded[n++] = 's';
                i += 2;
            } else {
                return -1;
            }
        }
        for (std::size_t i = 0; i < fields_.size(); ++i) {
            const std::string_view name = fields_[i].key;
            if (name.size() != n) continue;
            bool same = true;
            for (std::size_t j = 0; j < n && same; ++j) same = util::toLowerASCII(name[j]) == folded[j];
            if (same) return found(i);
        }
        return -1;
    }

private:
    static constexpr std::size_t kMaxFolded = 64;

    // Moves the guess on to the following field. After the last field next_ equals the number of
    // fields, and the bounds test in match passes over it.
    int found(std::size_t i) {
        next_ = i + 1;
        return static_cast<int>(i);
    }

    std::span<const FieldShape> fields_;
    std::size_t next_ = 0;
};

// What went wrong in a well-formed document. A "createdAt" string that held
// escape sequences is phrased once the whole text is known (see below).
struct ValueFault {
    // Left empty when escapedTimeString is set; readOnce then works out the message from the
    // original text.
    std::string message;
    std::optional<std::size_t> escapedTimeString;  // ordinal of the string token
};

// Takes the parser's events. The callbacks return true even for a value of the wrong type, so such
// a value never stops the parse. The first fault is kept, and once it is set no further value or
// record reaches the sink.
class Handler {
public:
    // Boost.JSON's parser needs these limits from its handler. The largest size_t leaves sizes
    // unbounded here; nesting is bounded separately, by max_depth in readOnce.
    static constexpr std::size_t max_array_size = static_cast<std::size_t>(-1);
    static constexpr std::size_t max_object_size = static_cast<std::size_t>(-1);
    static constexpr std::size_t max_string_size = static_cast<std::size_t>(-1);
    static constexpr std::size_t max_key_size = static_cast<std::size_t>(-1);

    // begin and end must bound the very text given to the parser, since inInput compares string
    // pointers with them. recordDepth_ is the depth inside a record: 2 within an array of records,
    // 1 for a single record. The shape, options and sink are held by reference and must outlive
    // the handler.
    Handler(const RecordShape& recordShape, const ReadOptions& options, RecordSink& sink, const char* begin,
            const char* end)
        : recordShape_(recordShape),
          options_(options),
          sink_(sink),
          keys_(recordShape.fields),
          begin_(begin),
          end_(end),
          recordDepth_(options.arrayOfRecords ? 2 : 1) {}

    const std::optional<ValueFault>& fault() const { return fault_; }

    bool on_document_begin(error_code&) { return true; }
    bool on_document_end(error_code&) { return true; }

    bool on_array_begin(error_code&) {
        beginContainer(false);
        return true;
    }
    bool on_array_end(std::size_t, error_code&) {
        endContainer();
        return true;
    }
    bool on_object_begin(error_code&) {
        beginContainer(true);
        return true;
    }
    bool on_object_end(std::size_t, error_code&) {
        endContainer();
        return true;
    }

    // The first part clears buffer_ and later ones append; on_string adds the last. Keys share
    // buffer_ and partial_ with strings, which works because one token ends before the next
    // begins.
    bool on_string_part(string_view s, std::size_t, error_code&) {
        if (!partial_) {
            partial_ = true;
            buffer_.clear();
        }
        buffer_.append(s.data(), s.size());
        return true;
    }
    bool on_string(string_view s, std::size_t, error_code&) {
        // Counted even inside skipped containers, and on_key counts too, because rawString finds a
        // token by its ordinal among all strings of the text.
        ++stringCount_;
        bool escaped = false;
        std::string_view value(s.data(), s.size());
        if (partial_) {
            buffer_.append(s.data(), s.size());
            value = buffer_;
            escaped = true;
            partial_ = false;
        } else {
            // A string with escapes is handed over from the parser's own buffer.
            escaped = !inInput(s.data());
        }
        stringValue(value, escaped);
        return true;
    }

    bool on_key_part(string_view s, std::size_t, error_code&) {
        if (!partial_) {
            partial_ = true;
            buffer_.clear();
        }
        buffer_.append(s.data(), s.size());
        return true;
    }
    bool on_key(string_view s, std::size_t, error_code&) {
        ++stringCount_;
        std::string_view key(s.data(), s.size());
        if (partial_) {
            buffer_.append(s.data(), s.size());
            key = buffer_;
            partial_ = false;
        }
        // Only keys directly inside a record choose a field. In {"a":{"customerName":"x"}} the
        // inner key lies one level too deep and is passed over.
        if (depth_ == recordDepth_ && !skipping()) field_ = keys_.match(key);
        return true;
    }

    bool on_number_part(string_view, error_code&) { return true; }
    // No field kind takes a number or a boolean, so the value is dropped and only the name of its
    // kind goes on, for the message.
    bool on_int64(std::int64_t, string_view, error_code&) { return scalar("number"); }
    bool on_uint64(std::uint64_t, string_view, error_code&) { return scalar("number"); }
    bool on_double(double, string_view, error_code&) { return scalar("number"); }
    bool on_bool(bool, error_code&) { return scalar("bool"); }
    // Null raises no fault at any level, unlike the other scalars. A top-level null begins no
    // record, while a null array element does.
    bool on_null(error_code&) {
        switch (role()) {
            case Role::Element:
                if (!fault_) sink_.beginRecord();
                break;
            case Role::Field:
                if (!fault_ && recordShape_.fields[static_cast<std::size_t>(field_)].kind == FieldKind::OptionalText) {
                    sink_.clearText(static_cast<std::size_t>(field_));
                }
                break;
            default: break;  // a null document, an ignored value
        }
        return true;
    }
    bool on_comment_part(string_view, error_code&) { return true; }
    bool on_comment(string_view, error_code&) { return true; }

private:
    // Top is the document's own value, Element a member of the array of records, Field a value
    // under a known key of a record, and Ignored everything else.
    enum class Role { Top, Element, Field, Ignored };

    // Where the next value lands.
    Role role() const {
        // Must come first: inside an object given where an array of records is expected, depth_ is
        // 1 and its values would otherwise pass for elements.
        if (skipping()) return Role::Ignored;
        if (depth_ == 0) return Role::Top;
        if (options_.arrayOfRecords && depth_ == 1) return Role::Element;
        if (depth_ == recordDepth_ && field_ >= 0) return Role::Field;
        return Role::Ignored;
    }

    // skipFrom_ is the depth inside the outermost skipped container, so everything at that depth
    // or deeper is passed over. An open container has a depth of at least 1, which leaves 0 free
    // for none.
    bool skipping() const { return skipFrom_ != 0 && depth_ >= skipFrom_; }

    bool inInput(const char* p) const {
        // std::less orders pointers into different objects, which plain < does not guarantee; the
        // parser's own buffer is a different object from the text.
        const std::less<const char*> less;
        return !less(p, begin_) && less(p, end_);
    }

    // Runs before depth_ grows, so role() judges the place where the container stands. keep
    // becomes true only for the array of records or for a record itself.
    void beginContainer(bool object) {
        bool keep = false;
        switch (role()) {
            case Role::Top:
                // An object is right for a single record and an array for many, so the container
                // fits exactly when the two flags differ.
                keep = object != options_.arrayOfRecords;
                if (!keep) {
                    typeFault(object ? "object" : "array", topTypeName());
                } else if (object && !fault_) {
                    sink_.beginRecord();
                }
                break;
            case Role::Element:
                keep = object;
                if (!keep) {
                    typeFault("array", recordShape_.typeName);
                } else if (!fault_) {
                    sink_.beginRecord();
                }
                break;
            case Role::Field: fieldTypeFault(object ? "object" : "array"); break;
            case Role::Ignored: break;
        }
        ++depth_;
        // Only the outermost container sets the mark. For {"a":{"b":[1]}} read as one record, the
        // object under "a" sets it to 2, and the array at depth 3 leaves it there.
        if (!keep && skipFrom_ == 0) skipFrom_ = depth_;
        if (keep && depth_ == recordDepth_) field_ = -1;
    }

    // Mirrors beginContainer: the mark is compared before depth_ drops, so skipping ends just when
    // the container that began it closes. The next key of the record chooses a field again.
    void endContainer() {
        if (skipFrom_ == depth_) skipFrom_ = 0;
        --depth_;
        field_ = -1;
    }

    bool scalar(std::string_view kind) {
        switch (role()) {
            case Role::Top: typeFault(kind, topTypeName()); break;
            case Role::Element: typeFault(kind, recordShape_.typeName); break;
            case Role::Field: fieldTypeFault(kind); break;
            case Role::Ignored: break;
        }
        return true;
    }

    // value may point into buffer_ or the parser's storage, so it is good only during the call and
    // the sink must copy what it keeps.
    void stringValue(std::string_view value, bool escaped) {
        switch (role()) {
            case Role::Top: typeFault("string", topTypeName()); return;
            case Role::Element: typeFault("string", recordShape_.typeName); return;
            case Role::Ignored: return;
            case Role::Field: break;
        }
        if (fault_) return;
        const auto f = static_cast<std::size_t>(field_);
        if (recordShape_.fields[f].kind != FieldKind::Time) {
            sink_.setText(f, value);
            return;
        }
        // on_string has already counted this token, so stringCount_ is its ordinal, counted from
        // 1. Holding it as a fault also keeps later faults from taking its place.
        if (escaped) {
            // The time text is the bytes between the quotes, escapes and all;
            // they are looked up once the whole document is known.
            fault_ = ValueFault{{}, stringCount_};
            return;
        }
        auto t = util::parseRFC3339(value);
        if (!t) {
            fault_ = ValueFault{std::move(t.error().message), std::nullopt};
            return;
        }
        sink_.setTime(f, *t);
    }

    std::string_view topTypeName() const {
        return options_.topTypeName.empty() ? recordShape_.typeName : options_.topTypeName;
    }

    // With "number" and "[]Customer" the message is "json: cannot unmarshal number into value of
    // type []Customer".
    void typeFault(std::string_view kind, std::string_view target) {
        if (fault_) return;
        std::string m = "json: cannot unmarshal ";
        m.append(kind).append(" into value of type ").append(target);
        fault_ = ValueFault{std::move(m), std::nullopt};
    }

    // Call only when role() is Field, as field_ is used as an index. The message names the field
    // as the shape spells it, not as the text did.
    void fieldTypeFault(std::string_view kind) {
        if (fault_) return;
        const FieldShape& f = recordShape_.fields[static_cast<std::size_t>(field_)];
        std::string m = "json: cannot unmarshal ";
        m.append(kind).append(" into field ").append(recordShape_.typeName).append(".").append(f.key);
        if (f.kind == FieldKind::Time) {
            m.append(": input is not a JSON string");
        } else {
            m.append(" of type string");
        }
        fault_ = ValueFault{std::move(m), std::nullopt};
    }

    const RecordShape& recordShape_;
    const ReadOptions& options_;
    RecordSink& sink_;
    KeyMatcher keys_;
    const char* begin_;
    const char* end_;
    const int recordDepth_;
    int depth_ = 0;     // open arrays and objects
    int skipFrom_ = 0;  // depth of the outermost ignored container, 0 for none
    int field_ = -1;    // field of the last key at record depth
    bool partial_ = false;
    std::string buffer_;  // a key or string delivered in parts
    std::size_t stringCount_ = 0;  // keys and strings seen so far
    std::optional<ValueFault> fault_;
};

// The raw bytes between the quotes of the n-th string token (keys
// included, counted from 1) of a well-formed text.
std::string_view rawString(std::string_view text, std::size_t n) {
    // A backslash takes the next byte along, so an escaped quote does not end a token: in
    // {"a":"b\"c"} token 2 is b\"c. That step can carry j past the end of an unclosed text, hence
    // the min.
    std::size_t count = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '"') continue;
        const std::size_t start = i + 1;
        std::size_t j = start;
        while (j < text.size() && text[j] != '"') j += text[j] == '\\' ? 2 : 1;
        if (++count == n) return text.substr(start, std::min(j, text.size()) - start);
        i = j;
    }
    return {};
}

// The tokenizer cannot hold exponents beyond the int range although they
// are valid JSON. Numbers are never stored, only their kind counts, so a
// copy with such exponents set to zero reads the same.
std::string zeroLongExponents(std::string_view text) {
    // Digits are overwritten in place and strings are left alone, so offsets and string ordinals
    // stay those of the original. An exponent must follow a digit, which rules out the "e" in true
    // and false.
    std::string copy(text);
    bool inString = false;
    for (std::size_t i = 0; i < copy.size(); ++i) {
        const char c = copy[i];
        if (inString) {
            if (c == '\\') {
                ++i;
            } else if (c == '"') {
                inString = false;
            }
            continue;
        }
        if (c == '"') {
            inString = true;
        } else if ((c == 'e' || c == 'E') && i > 0 && copy[i - 1] >= '0' && copy[i - 1] <= '9') {
            std::size_t j = i + 1;
            if (j < copy.size() && (copy[j] == '+' || copy[j] == '-')) ++j;
            std::size_t k = j;
            while (k < copy.size() && copy[k] >= '0' && copy[k] <= '9') ++k;
            // Eight digits fit an int, so only runs of nine or more are zeroed: 1e9999999999
            // becomes 1e0000000000.
            if (k - j >= 9) std::memset(copy.data() + j, '0', k - j);
            i = k - 1;
        }
    }
    return copy;
}

// text is what the parser reads and original is what the caller gave; they differ only in the
// second run. Syntax messages and escaped time texts are taken from original.
util::Status readOnce(std::string_view text, std::string_view original, const RecordShape& recordShape,
                      const ReadOptions& options, RecordSink& sink, bool& exponentOverflow) {
    boost::json::parse_options po;
    po.max_depth = kMaxDepth;
    po.allow_invalid_utf8 = true;
    // The arguments after po go to Handler's constructor.
    boost::json::basic_parser<Handler> parser(po, recordShape, options, sink, text.data(), text.data() + text.size());
    error_code ec;
    // false says that no more input will come, so a text that breaks off is an error instead of a
    // parse waiting to be continued.
    const std::size_t used = parser.write_some(false, text.data(), text.size(), ec);
    if (ec) {
        if (ec == boost::json::error::exponent_overflow) {
            // Tells readRecords to try again; it discards the status returned here after the first
            // run.
            exponentOverflow = true;
            return util::fail("json: number exponent out of range");
        }
        auto message = findSyntaxError(original, options.firstValueOnly);
        if (message) return util::fail(std::move(*message));
        if (ec == boost::json::error::incomplete) return util::fail(std::string(kUnexpectedEnd));
        return util::fail("json: " + ec.message());
    }
    // The parser stops after the first value without objecting to what follows, so the rest is
    // judged here: "[]x" fails at the "x" unless firstValueOnly is set.
    if (!options.firstValueOnly && used != text.size()) {
        return util::fail("invalid character " + quoteChar(static_cast<unsigned char>(text[used])) +
                          " after top-level value");
    }
    // Reached only when the syntax is sound, which is how syntax faults win over type faults.
    const auto& fault = parser.handler().fault();
    if (!fault) return {};
    if (fault->escapedTimeString) {
        auto t = util::parseRFC3339(rawString(original, *fault->escapedTimeString));
        if (!t) return util::fail(std::move(t.error().message));
        // Unreachable: escaped text always holds a backslash.
        return util::fail("json: escape sequence in time text");
    }
    return util::fail(fault->message);
}

}  // namespace

util::Status readRecords(std::string_view text, const RecordShape& recordShape, const ReadOptions& options,
                         RecordSink& sink) {
    // A std::exception from the parser, the sink or an allocation becomes a failed status instead
    // of reaching the caller.
    try {
        bool exponentOverflow = false;
        auto status = readOnce(text, text, recordShape, options, sink, exponentOverflow);
        if (!exponentOverflow) return status;
        // The first run may have delivered records before it met the exponent; without this they
        // would arrive twice.
        sink.restart();
        const std::string tamed = zeroLongExponents(text);
        exponentOverflow = false;
        return readOnce(tamed, text, recordShape, options, sink, exponentOverflow);
    } catch (const std::exception& e) {
        return util::fail(std::string("json: ") + e.what());
    }
}

}  // namespace json
