/*
 * Checks JSON grammar one byte at a time with a state machine and words the first fault found.
 * findSyntaxError feeds bytes to Scanner::step until it returns false or the text ends, then
 * finish tells a fault, a complete text and a cut-off one apart. The state says what the next byte
 * may be; the stack of frames says what may follow a finished value in the innermost container. A
 * number has no closing byte of its own, so the byte after it both ends it and is judged as the
 * next token.
 */
#include "json/syntax.h"

#include <vector>

#include "util/ascii.h"

namespace json {

namespace {

constexpr std::string_view kUnexpectedEnd = "unexpected end of JSON input";

// JSON's four white space bytes; others, such as a vertical tab, are faults between tokens.
bool isSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool isDigit(unsigned char c) { return c >= '0' && c <= '9'; }

// Good for one text: state, stack and message carry over from byte to byte. Once step has returned
// false, the next call must be finish, not another step.
class Scanner {
public:
    explicit Scanner(bool firstValueOnly) : firstValueOnly_(firstValueOnly) {}

    // Feeds one byte; false once a fault or the end of the first value is met.
    bool step(unsigned char c) {
        switch (state_) {
            // Entered right after '['. A ']' is taken here but not in BeginValue, which follows a
            // comma, so [] passes and [1,] fails.
            case State::BeginValueOrEmpty:
                if (isSpace(c)) return true;
                if (c == ']') return endValue(c);
                return beginValue(c);
            case State::BeginValue: return beginValue(c);
            case State::BeginStringOrEmpty:
                if (isSpace(c)) return true;
                if (c == '}') {
                    // The frame was pushed as ObjectKey, for which endValue demands a colon.
                    // Turning it into ObjectValue first lets endValue accept the '}' of an empty
                    // object and pop it.
                    stack_.back() = Frame::ObjectValue;
                    return endValue(c);
                }
                return beginString(c);
            case State::BeginString: return beginString(c);
            case State::EndValue: return endValue(c);
            case State::EndTop:
                if (!isSpace(c)) return error(c, "after top-level value");
                return true;
            case State::InString:
                if (c == '"') {
                    // Keys and string values end alike; the top frame later tells endValue whether
                    // a colon or a comma must follow.
                    state_ = State::EndValue;
                    return true;
                }
                if (c == '\\') {
                    state_ = State::Escape;
                    return true;
                }
                // Bytes from 0x80 up pass without a UTF-8 check.
                if (c < 0x20) return error(c, "in string literal");
                return true;
            case State::Escape:
                switch (c) {
                    case 'b': case 'f': case 'n': case 'r': case 't': case '\\': case '/': case '"':
                        state_ = State::InString;
                        return true;
                    case 'u':
                        state_ = State::EscapeU;
                        hexCount_ = 0;
                        code_ = 0;
                        return true;
                    default: return error(c, "in string escape code");
                }
            case State::EscapeU: {
                const int h = util::hexDigitValue(static_cast<char>(c));
                if (h < 0) return error(c, "in \\u hexadecimal character escape");
                code_ = code_ * 16 + static_cast<unsigned>(h);
                if (++hexCount_ < 4) return true;
                // Surrogates must come as a high-low pair of escapes.
                if (wantLow_) {
                    wantLow_ = false;
                    // After the high half D83D, the low half DE00 is accepted and 0041 is refused.
                    // The range is known only at the fourth digit, so that digit is the byte the
                    // message names.
                    if (code_ < 0xDC00 || code_ > 0xDFFF) {
                        return error(c, "in \\u hexadecimal character escape (unpaired surrogate)");
                    }
                    state_ = State::InString;
                    return true;
                }
                if (code_ >= 0xDC00 && code_ <= 0xDFFF) {
                    return error(c, "in \\u hexadecimal character escape (unpaired surrogate)");
                }
                // A high half is no character alone: the next two bytes must be a backslash and
                // 'u', starting the low half.
                if (code_ >= 0xD800 && code_ <= 0xDBFF) {
                    state_ = State::AfterHigh;
                    return true;
                }
                state_ = State::InString;
                return true;
            }
            case State::AfterHigh:
                if (c != '\\') return error(c, "after \\u escape (unpaired surrogate)");
                state_ = State::AfterHighSlash;
                return true;
            case State::AfterHighSlash:
                if (c != 'u') return error(c, "after \\u escape (unpaired surrogate)");
                state_ = State::EscapeU;
                hexCount_ = 0;
                code_ = 0;
                // Both halves are read by EscapeU; this flag makes its fourth digit check for the
                // low range, and is cleared there.
                wantLow_ = true;
                return true;
            case State::Neg:
                // A minus sign needs a digit after it, and a zero goes to its own state so that
                // -01 is refused just as 01 is.
                if (c == '0') {
                    state_ = State::Zero;
                    return true;
                }
                if (c >= '1' && c <= '9') {
                    state_ = State::Int;
                    return true;
                }
                return error(c, "in numeric literal");
            case State::Int:
                if (isDigit(c)) return true;
                return zero(c);
            // No digit may follow a leading zero. In 01 at the top level the '1' reaches endValue
            // and is reported as coming after the top-level value.
            case State::Zero: return zero(c);
            case State::Dot:
                if (isDigit(c)) {
                    state_ = State::Frac;
                    return true;
                }
                return error(c, "after decimal point in numeric literal");
            case State::Frac:
                if (isDigit(c)) return true;
                if (c == 'e' || c == 'E') {
                    state_ = State::Exp;
                    return true;
                }
                // A fraction goes straight to endValue rather than through zero, so the second
                // point in 1.2.3 is refused.
                return endValue(c);
            case State::Exp:
                if (c == '+' || c == '-') {
                    state_ = State::ExpSign;
                    return true;
                }
                // The sign is optional, so any other byte is judged as the first exponent digit.
                [[fallthrough]];
            case State::ExpSign:
                if (isDigit(c)) {
                    state_ = State::ExpDigits;
                    return true;
                }
                return error(c, "in exponent of numeric literal");
            case State::ExpDigits:
                if (isDigit(c)) return true;
                return endValue(c);
            case State::Literal:
                // For trux the message is: invalid character 'x' in literal true (expecting 'e').
                if (static_cast<char>(c) != literal_[literalPos_]) {
                    std::string context = "in literal ";
                    context += literal_;
                    context += " (expecting ";
                    context += quoteChar(static_cast<unsigned char>(literal_[literalPos_]));
                    context += ')';
                    return error(c, context);
                }
                if (++literalPos_ == literal_.size()) state_ = State::EndValue;
                return true;
        }
        return true;
    }

    // The end of the input: the message, or nothing when the text is complete.
    std::optional<std::string> finish() {
        // A recorded fault comes first. Next comes done_, because a first value that ended early
        // leaves state_ wherever it stood.
        if (message_) return message_;
        if (done_) return std::nullopt;
        // With no container open, the text may end inside a number: 12 stops in Int and is
        // complete, while 1. stops in Dot and is not. EndValue covers a top-level string or
        // literal. An empty text is still in BeginValue and so gets the unexpected end message.
        if (stack_.empty()) {
            switch (state_) {
                case State::EndTop:
                case State::EndValue:
                case State::Int:
                case State::Zero:
                case State::Frac:
                case State::ExpDigits:
                    return std::nullopt;
                default: break;
            }
        }
        return std::string(kUnexpectedEnd);
    }

    const std::optional<std::string>& message() const { return message_; }

private:
    enum class State {
        BeginValueOrEmpty, BeginValue, BeginStringOrEmpty, BeginString, EndValue, EndTop,
        InString, Escape, EscapeU, AfterHigh, AfterHighSlash,
        Neg, Int, Zero, Dot, Frac, Exp, ExpSign, ExpDigits, Literal,
    };
    // What the innermost container is waiting to see finished. An object's frame switches between
    // key and value in place, so each open container takes one entry.
    enum class Frame : unsigned char { ObjectKey, ObjectValue, ArrayValue };

    // Returns false so that callers can pass the result straight on as the end of the scan.
    bool error(unsigned char c, std::string_view context) {
        std::string m = "invalid character ";
        m += quoteChar(c);
        m += ' ';
        m += context;
        message_ = std::move(m);
        return false;
    }

    bool push(unsigned char c, Frame f) {
        // The limit is checked before the push, so 10000 open containers pass and the opening
        // bracket of the next one is the fault.
        if (stack_.size() >= kMaxDepth) return error(c, "exceeded max depth");
        stack_.push_back(f);
        return true;
    }

    // The top-level value is complete.
    bool reachedTop(unsigned char c) {
        // c is the byte after the value, not part of it. When just the first value counts, it is
        // left unjudged, so 1 x passes; otherwise step sees it again under EndTop, which takes
        // white space alone.
        if (firstValueOnly_) {
            done_ = true;
            return false;
        }
        state_ = State::EndTop;
        return step(c);
    }

    bool beginValue(unsigned char c) {
        if (isSpace(c)) return true;
        switch (c) {
            case '{':
                state_ = State::BeginStringOrEmpty;
                return push(c, Frame::ObjectKey);
            case '[':
                state_ = State::BeginValueOrEmpty;
                return push(c, Frame::ArrayValue);
            case '"': state_ = State::InString; return true;
            case '-': state_ = State::Neg; return true;
            case '0': state_ = State::Zero; return true;
            case 't': return startLiteral("true");
            case 'f': return startLiteral("false");
            case 'n': return startLiteral("null");
            default:
                if (c >= '1' && c <= '9') {
                    state_ = State::Int;
                    return true;
                }
                return error(c, "looking for beginning of value");
        }
    }

    bool startLiteral(std::string_view lit) {
        literal_ = lit;
        // beginValue has already matched the first letter.
        literalPos_ = 1;
        state_ = State::Literal;
        return true;
    }

    bool beginString(unsigned char c) {
        if (isSpace(c)) return true;
        if (c == '"') {
            state_ = State::InString;
            return true;
        }
        return error(c, "looking for beginning of object key string");
    }

    // What may follow the integer part of a number, shared by Int and Zero; any byte but a point
    // or an exponent mark ends the number.
    bool zero(unsigned char c) {
        if (c == '.') {
            state_ = State::Dot;
            return true;
        }
        if (c == 'e' || c == 'E') {
            state_ = State::Exp;
            return true;
        }
        return endValue(c);
    }

    // Judges the byte after a finished value. In [1,2] the comma arrives from Int through zero,
    // ends the 1 and moves on to BeginValue in the same step.
    bool endValue(unsigned char c) {
        if (stack_.empty()) return reachedTop(c);
        if (isSpace(c)) {
            state_ = State::EndValue;
            return true;
        }
        // A reference, so assigning to it changes the frame on the stack; it must not be used once
        // pop has run.
        Frame& top = stack_.back();
        switch (top) {
            case Frame::ObjectKey:
                if (c == ':') {
                    top = Frame::ObjectValue;
                    state_ = State::BeginValue;
                    return true;
                }
                return error(c, "after object key");
            case Frame::ObjectValue:
                if (c == ',') {
                    top = Frame::ObjectKey;
                    // BeginString, unlike the state after '{', does not take '}', so a trailing
                    // comma in an object is a fault.
                    state_ = State::BeginString;
                    return true;
                }
                if (c == '}') return pop();
                return error(c, "after object key:value pair");
            case Frame::ArrayValue:
                if (c == ',') {
                    state_ = State::BeginValue;
                    return true;
                }
                if (c == ']') return pop();
                return error(c, "after array element");
        }
        return true;
    }

    // The bracket itself completes the container, so a first value that is an array or object ends
    // the scan right here, without waiting for a following byte as a number does.
    bool pop() {
        stack_.pop_back();
        state_ = State::EndValue;
        if (stack_.empty() && firstValueOnly_) {
            done_ = true;
            return false;
        }
        if (stack_.empty()) state_ = State::EndTop;
        return true;
    }

    bool firstValueOnly_;
    State state_ = State::BeginValue;
    std::vector<Frame> stack_;
    std::string_view literal_;
    std::size_t literalPos_ = 0;
    unsigned code_ = 0;
    int hexCount_ = 0;
    bool wantLow_ = false;
    // Tells finish that step returned false because the first value was complete, not because of a
    // fault.
    bool done_ = false;
    std::optional<std::string> message_;
};

}  // namespace

// The apostrophe is escaped because it is also the quote around the byte; a backslash is printed
// as it is.
std::string quoteChar(unsigned char c) {
    if (c == '\'') return "'\\''";
    if (c >= 0x20 && c < 0x7F) return std::string{'\'', static_cast<char>(c), '\''};
    switch (c) {
        case '\a': return "'\\a'";
        case '\b': return "'\\b'";
        case '\f': return "'\\f'";
        case '\n': return "'\\n'";
        case '\r': return "'\\r'";
        case '\t': return "'\\t'";
        case '\v': return "'\\v'";
        default: break;
    }
    static constexpr char kHex[] = "0123456789abcdef";
    // Bytes without a short escape, 0x7F and those from 0x80 up included, show as two hex digits:
    // 0xE9 gives '\xe9'.
    return std::string{'\'', '\\', 'x', kHex[c >> 4], kHex[c & 0xF], '\''};
}

std::optional<std::string> findSyntaxError(std::string_view text, bool firstValueOnly) {
    Scanner scanner(firstValueOnly);
    for (const char ch : text) {
        if (!scanner.step(static_cast<unsigned char>(ch))) break;
    }
    return scanner.finish();
}

}  // namespace json
