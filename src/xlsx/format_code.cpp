// Parsing of number format codes into sections and tokens.
#include "xlsx/format_code.h"

#include <algorithm>

#include "xlsx/number_format.h"

namespace xlsx::detail {

namespace {

// Bounds that keep absurd codes cheap: no more sections than a code can use,
// scaling kept within the range where digits still mean something.
constexpr std::size_t kMaxSections = 4;
// Each percent sign adds 2 to a section's shift and each scaling comma takes 3 off, so the clamp
// keeps a very long code from overflowing the int: 300 percent signs stop at 400, not 600.
constexpr int kMaxShift = 400;
// Nine digits keep a written denominator below 10^9, so it fits a long long and the renderer can
// multiply a fraction below one by it without overflow.
constexpr int kMaxDenominatorDigits = 9;
constexpr int kMaxTextRepeats = 16;

// Changes ASCII letters only and ignores the locale, so bytes of multi-byte UTF-8 characters pass
// through untouched.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The word must be given in lower case, since only the text is folded. `at` must not exceed
// s.size(), or the unsigned subtraction wraps and the length test passes wrongly.
bool startsWithNoCase(std::string_view s, std::size_t at, std::string_view word) {
    if (s.size() - at < word.size()) return false;
    for (std::size_t k = 0; k < word.size(); ++k)
        if (lower(s[at + k]) != word[k]) return false;
    return true;
}

// Bytes of the UTF-8 character starting at s[at] (1 for stray bytes).
std::size_t charLength(std::string_view s, std::size_t at) {
    // Zero at the end of the text lets callers write `i += 1 + charLength(s, i + 1)` for an escape
    // that is the last character: they step over the escape alone and stop exactly at the end.
    if (at >= s.size()) return 0;
    auto b = static_cast<unsigned char>(s[at]);
    std::size_t n = b < 0xC0 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    // A sequence cut off by the end of the text is clipped, so the result can be added to an index
    // without passing s.size().
    return std::min(n, s.size() - at);
}

// Splits at ';' outside quotes, brackets and escapes.
std::vector<std::string_view> splitSections(std::string_view code) {
    // The scan has to skip quotes, escapes and brackets by the same rules as tokenize, or a ';'
    // that is mere text would end a section: 0";"0;@ gives the two parts 0";"0 and @. The parts
    // are views into the code, valid only while its text lives.
    std::vector<std::string_view> parts;
    std::size_t begin = 0, i = 0;
    while (i < code.size()) {
        char c = code[i];
        if (c == '"') {
            std::size_t j = code.find('"', i + 1);
            // An unclosed quote takes the rest of the code into the current section; an unclosed
            // bracket does the same below.
            i = j == std::string_view::npos ? code.size() : j + 1;
        } else if (c == '\\' || c == '_' || c == '*') {
            i += 1 + charLength(code, i + 1);
        } else if (c == '[') {
            std::size_t j = code.find(']', i + 1);
            i = j == std::string_view::npos ? code.size() : j + 1;
        } else if (c == ';') {
            parts.push_back(code.substr(begin, i - begin));
            begin = ++i;
            if (parts.size() == kMaxSections) return parts;  // later sections are never used
        } else {
            ++i;
        }
    }
    // The tail is added even when empty, so an empty code still has one section, and "0;" has two,
    // the second of which shows nothing for negative numbers.
    parts.push_back(code.substr(begin));
    return parts;
}

// AM/PM and sub-seconds are left out on purpose: isMinute looks past whatever is not a date part,
// so an AM/PM marker does not hide a neighbouring hour or second. classify tests for AM/PM
// separately.
bool isDatePart(Tok k) {
    switch (k) {
        case Tok::Year:
        case Tok::Month:
        case Tok::Day:
        case Tok::Hour:
        case Tok::Minute:
        case Tok::Second:
        case Tok::ElapsedHours:
        case Tok::ElapsedMinutes:
        case Tok::ElapsedSeconds:
            return true;
        default:
            return false;
    }
}

// Fills one Section in two passes. tokenize must run first and records what is written; classify
// then picks the section's kind and settles tokens whose meaning depends on it, such as ',', '.',
// '/' and 'm'. The Section is held by reference and must not move while the parser is in use.
class SectionParser {
public:
    explicit SectionParser(Section& s) : s_(s) {}

    void tokenize(std::string_view src) {
        std::size_t i = 0;
        while (i < src.size()) {
            char c = src[i];
            switch (c) {
                case '"': {
                    std::size_t j = src.find('"', i + 1);
                    // An unclosed quote shows the rest of the section as text; the min below then
                    // keeps the index within the source.
                    if (j == std::string_view::npos) j = src.size();
                    literal(src.substr(i + 1, j - i - 1));
                    i = std::min(j + 1, src.size());
                    break;
                }
                case '\\': {
                    std::size_t n = charLength(src, i + 1);
                    literal(src.substr(i + 1, n));
                    i += 1 + n;
                    break;
                }
                case '_':  // room for the next character: one space
                    literal(" ");
                    i += 1 + charLength(src, i + 1);
                    break;
                case '*':  // fill to the column width: no width here, so nothing
                    i += 1 + charLength(src, i + 1);
                    break;
                case '[': {
                    std::size_t j = src.find(']', i + 1);
                    // With no closing bracket the rest is dropped, while the tokens read so far
                    // stay in the section.
                    if (j == std::string_view::npos) return;
                    bracket(src.substr(i + 1, j - i - 1));
                    i = j + 1;
                    break;
                }
                case '0':
                case '#':
                case '?':
                    push(Tok::Digit, src.substr(i, 1)).ch = c;
                    ++i;
                    break;
                case '.':
                    push(Tok::Point, ".");
                    ++i;
                    break;
                case ',':
                    // Whether a comma groups, scales or is plain text depends on what surrounds
                    // it, so it starts as Nothing. Its text is kept so that a later pass can still
                    // show it.
                    push(Tok::Nothing, ",");
                    ++i;
                    break;
                case '%':
                    push(Tok::Percent, "%");
                    ++i;
                    break;
                case '@':
                    // Each '@' repeats the cell's text: a few at most, so a
                    // long code cannot multiply a long text without bound.
                    if (++textCount_ <= kMaxTextRepeats) push(Tok::Text, "@");
                    s_.hasText = true;
                    ++i;
                    break;
                case '/': {
                    std::size_t j = i + 1;
                    // The first digit must not be zero, which keeps a fixed denominator at 1 or
                    // more. In "0/0" the second zero is therefore a placeholder, while "# ?/16"
                    // yields the fixed denominator 16.
                    if (j < src.size() && src[j] >= '1' && src[j] <= '9') {
                        long long v = 0;
                        int digits = 0;
                        while (j < src.size() && src[j] >= '0' && src[j] <= '9' && digits < kMaxDenominatorDigits) {
                            v = v * 10 + (src[j] - '0');
                            ++j;
                            ++digits;
                        }
                        Token& t = push(Tok::FixedDenominator, src.substr(i, j - i));
                        t.value = v;
                        i = j;
                    } else {
                        push(Tok::Slash, "/");
                        ++i;
                    }
                    break;
                }
                case 'E':
                case 'e':
                    // Without a sign after it, the letter is ordinary text and not an exponent.
                    if (i + 1 < src.size() && (src[i + 1] == '+' || src[i + 1] == '-')) {
                        Token& t = push(Tok::Exponent, src.substr(i, 2));
                        t.ch = c;
                        t.plus = src[i + 1] == '+';
                        i += 2;
                    } else {
                        literal(src.substr(i, 1));
                        ++i;
                    }
                    break;
                case 'y':
                case 'Y':
                    i = run(src, i, Tok::Year);
                    break;
                case 'm':
                case 'M':
                    i = run(src, i, Tok::Month);
                    break;
                case 'd':
                case 'D':
                    i = run(src, i, Tok::Day);
                    break;
                case 'h':
                case 'H':
                    i = run(src, i, Tok::Hour);
                    break;
                case 's':
                case 'S':
                    i = run(src, i, Tok::Second);
                    break;
                case 'a':
                case 'A':
                    if (startsWithNoCase(src, i, "am/pm")) {
                        // The marker is stored as written: the renderer tells the two forms apart
                        // by the length 5 and cuts the morning or evening half out of this text.
                        push(Tok::AmPm, src.substr(i, 5));
                        i += 5;
                    } else if (startsWithNoCase(src, i, "a/p")) {
                        push(Tok::AmPm, src.substr(i, 3));
                        i += 3;
                    } else {
                        literal(src.substr(i, 1));
                        ++i;
                    }
                    break;
                case 'g':
                case 'G':
                    if (startsWithNoCase(src, i, "general")) {
                        push(Tok::General, src.substr(i, 7));
                        i += 7;
                    } else {
                        literal(src.substr(i, 1));
                        ++i;
                    }
                    break;
                default: {
                    // Takes a whole UTF-8 character, so one whose later bytes might match a case
                    // above is never examined byte by byte.
                    std::size_t n = charLength(src, i);
                    literal(src.substr(i, n));
                    i += n;
                }
            }
        }
    }

    void classify() {
        // The order of the tests below decides mixed sections. General wins over everything; a
        // date part wins over digits, so "mm:ss.0" is a date; and '@' makes a text section only
        // when there are no digit placeholders.
        bool general = false, date = false, digits = false;
        for (const Token& t : s_.tokens) {
            general |= t.kind == Tok::General;
            date |= isDatePart(t.kind) || t.kind == Tok::AmPm;
            digits |= t.kind == Tok::Digit;
        }
        if (general) {
            s_.kind = SectionKind::General;
        } else if (date) {
            s_.kind = SectionKind::Date;
            resolveDate();
        } else if (digits && findFractionBar() != npos) {
            s_.kind = SectionKind::Fraction;
            resolveFraction(findFractionBar());
        } else if (!digits && s_.hasText) {
            s_.kind = SectionKind::Text;
            flattenForText();
        } else {
            // Also the kind of a section with neither digits nor '@', such as a quoted dash: the
            // renderer then writes its literals and no number.
            s_.kind = SectionKind::Number;
            resolveNumber();
        }
    }

private:
    static constexpr std::size_t npos = static_cast<std::size_t>(-1);

    // The reference is good only until the next push, which may reallocate the token list, so
    // callers set the extra fields at once.
    Token& push(Tok kind, std::string_view text) {
        Token& t = s_.tokens.emplace_back();
        t.kind = kind;
        t.text = text;
        return t;
    }

    void literal(std::string_view text) {
        // Dropping empty text means that a bracket without a symbol, such as [$-409], leaves no
        // token behind.
        if (text.empty()) return;
        if (!s_.tokens.empty() && s_.tokens.back().kind == Tok::Literal) {
            s_.tokens.back().text += text;
            return;
        }
        push(Tok::Literal, text);
    }

    std::size_t run(std::string_view src, std::size_t i, Tok kind) {
        char c = lower(src[i]);
        std::size_t j = i;
        while (j < src.size() && lower(src[j]) == c) ++j;
        Token& t = push(kind, src.substr(i, j - i));
        // The count sets zero padding or picks a name form, so the cap bounds the padding; the
        // token's text still holds the full run.
        t.count = static_cast<int>(std::min<std::size_t>(j - i, 16));
        return j;
    }

    void bracket(std::string_view content) {
        if (content.empty()) return;
        if (content[0] == '$') {  // currency and locale: the symbol before '-'
            std::string_view symbol = content.substr(1);
            // Without a '-' find returns npos and the whole rest is the symbol: [$€-407] shows "€"
            // and [$USD] shows "USD".
            symbol = symbol.substr(0, symbol.find('-'));
            literal(symbol);
            return;
        }
        char c = lower(content[0]);
        if (c == 'h' || c == 'm' || c == 's') {
            // The first letter is not enough: [magenta] also starts with 'm', and since its
            // letters differ it is dropped like the other colours. For a match the letter count
            // becomes the least width, so [hh] shows five hours as "05".
            bool same = std::all_of(content.begin(), content.end(), [c](char x) { return lower(x) == c; });
            if (same) {
                Tok kind = c == 'h' ? Tok::ElapsedHours : c == 'm' ? Tok::ElapsedMinutes : Tok::ElapsedSeconds;
                Token& t = push(kind, content);
                t.count = static_cast<int>(std::min<std::size_t>(content.size(), 16));
            }
            return;
        }
        if (c == '<' || c == '>' || c == '=') {
            condition(content);
            return;
        }
        // Colours, locale and calendar switches: nothing to show.
    }

    void condition(std::string_view content) {
        using Op = Condition::Op;
        Op op;
        std::size_t len = 1;
        // The two-character operators must be tried first; otherwise "<=5" would be taken as '<'
        // with "=5" left as the operand.
        if (content.starts_with("<=")) {
            op = Op::LessEqual, len = 2;
        } else if (content.starts_with(">=")) {
            op = Op::GreaterEqual, len = 2;
        } else if (content.starts_with("<>")) {
            op = Op::NotEqual, len = 2;
        } else if (content[0] == '<') {
            op = Op::Less;
        } else if (content[0] == '>') {
            op = Op::Greater;
        } else {
            op = Op::Equal;
        }
        std::string_view rest = content.substr(len);
        while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
        while (!rest.empty() && rest.back() == ' ') rest.remove_suffix(1);
        auto v = parseDecimal(rest);
        // An unreadable operand leaves the condition as it was, normally None, so the section is
        // then chosen by the default rules.
        if (!v) return;
        s_.condition.op = op;
        s_.condition.operand = *v;
    }

    // A token shown as it was written.
    static void makeLiteral(Token& t) {
        if (t.kind == Tok::Literal) return;
        // The token's text already holds what was written, so changing the kind is enough to have
        // it shown.
        t.kind = Tok::Literal;
        t.role = Role::None;
    }

    // Leaves nothing but Text and Literal tokens, because a text section has no number to lay out:
    // "@, %" shows the cell's text followed by ", %".
    void flattenForText() {
        for (Token& t : s_.tokens)
            if (t.kind != Tok::Text && t.kind != Tok::Literal) {
                if (t.kind == Tok::Nothing && t.text == ",") t.kind = Tok::Literal;
                makeLiteral(t);
            }
    }

    void resolveDate() {
        auto& toks = s_.tokens;
        for (std::size_t i = 0; i < toks.size(); ++i) {
            Token& t = toks[i];
            switch (t.kind) {
                case Tok::Point: {
                    // Only '0' placeholders straight after the point form a fraction of a second:
                    // "ss.000" becomes one SubSecond token with count 3, and the three digit
                    // tokens are emptied so they are not shown a second time.
                    std::size_t j = i + 1;
                    while (j < toks.size() && toks[j].kind == Tok::Digit && toks[j].ch == '0') ++j;
                    if (j > i + 1) {
                        t.kind = Tok::SubSecond;
                        t.count = static_cast<int>(std::min<std::size_t>(j - i - 1, 16));
                        for (std::size_t k = i + 1; k < j; ++k) {
                            toks[k].kind = Tok::Nothing;
                            toks[k].text.clear();
                        }
                        // The renderer rounds once for the whole section, so the finest precision
                        // asked for wins, up to milliseconds; places beyond the third are filled
                        // with zeros.
                        s_.subSecondDigits = std::max(s_.subSecondDigits, std::min(t.count, 3));
                        // Resumes after the zeros just consumed, once the loop has added one.
                        i = j - 1;
                    } else {
                        makeLiteral(t);
                    }
                    break;
                }
                case Tok::Month:
                    // Three or more letters always mean a month name. Tokens to the left have
                    // already been resolved, so an earlier 'm' may be a Minute by now.
                    if (t.count <= 2 && isMinute(i)) t.kind = Tok::Minute;
                    break;
                case Tok::AmPm:
                    // Recorded for the whole section because the hour usually comes before the
                    // marker, and the renderer needs to know when it reaches the hour.
                    s_.twelveHour = true;
                    break;
                case Tok::Text:
                    break;
                case Tok::Nothing:
                    if (!t.text.empty()) makeLiteral(t);
                    break;
                default:
                    // Slashes, stray digit placeholders and the like are separators here: the '/'
                    // in "m/d/yy" is shown as written.
                    if (!isDatePart(t.kind) && t.kind != Tok::SubSecond) makeLiteral(t);
            }
        }
    }

    // m or mm stands for minutes right after an hour or right before seconds.
    bool isMinute(std::size_t i) const {
        const auto& toks = s_.tokens;
        // Only the nearest date part on each side counts, with literals such as ':' skipped. In
        // "hh:mm" the hour on the left decides; in "mm:ss" the second on the right does; in
        // "mm/dd" neither fits and it stays a month.
        for (std::size_t j = i; j-- > 0;) {
            if (!isDatePart(toks[j].kind)) continue;
            if (toks[j].kind == Tok::Hour || toks[j].kind == Tok::ElapsedHours) return true;
            break;
        }
        for (std::size_t j = i + 1; j < toks.size(); ++j) {
            if (!isDatePart(toks[j].kind)) continue;
            return toks[j].kind == Tok::Second || toks[j].kind == Tok::ElapsedSeconds;
        }
        return false;
    }

    // The bar of a fraction: a '/' right after a digit placeholder, followed
    // by placeholders or by a fixed denominator.
    std::size_t findFractionBar() const {
        const auto& toks = s_.tokens;
        for (std::size_t i = 1; i < toks.size(); ++i) {
            // Text between the placeholder and the bar rules a fraction out: "0 / 0" has a space
            // there, so it is laid out as a plain number with a literal slash.
            if (toks[i - 1].kind != Tok::Digit) continue;
            if (toks[i].kind == Tok::FixedDenominator) return i;
            if (toks[i].kind == Tok::Slash && i + 1 < toks.size() && toks[i + 1].kind == Tok::Digit) return i;
        }
        return npos;
    }

    void resolveFraction(std::size_t bar) {
        auto& toks = s_.tokens;
        std::size_t numBegin = bar;
        while (numBegin > 0 && toks[numBegin - 1].kind == Tok::Digit) --numBegin;
        std::size_t denEnd = bar + 1;
        if (toks[bar].kind == Tok::FixedDenominator) {
            s_.fixedDenominator = toks[bar].value;
        } else {
            while (denEnd < toks.size() && toks[denEnd].kind == Tok::Digit) {
                toks[denEnd].role = Role::Denominator;
                ++s_.denominatorDigits;
                ++denEnd;
            }
        }
        s_.numeratorBegin = numBegin;
        s_.denominatorEnd = denEnd;
        for (std::size_t i = 0; i < toks.size(); ++i) {
            Token& t = toks[i];
            if (i >= numBegin && i < bar) {
                t.role = Role::Numerator;
                ++s_.numeratorDigits;
            } else if (i < numBegin && t.kind == Tok::Digit) {
                t.role = Role::Integer;
                ++s_.integerDigits;
            } else if (i == bar || (i > bar && i < denEnd)) {
                // bar and denominator keep their meaning
            } else if (t.kind == Tok::Percent) {
                s_.shift = std::min(s_.shift + 2, kMaxShift);
            } else if (t.kind == Tok::Nothing) {
                // a comma between whole-part placeholders groups thousands
                bool between = i < numBegin && i > 0 && toks[i - 1].kind == Tok::Digit &&
                               i + 1 < numBegin && toks[i + 1].kind == Tok::Digit;
                // A grouping comma stays Nothing and writes nothing itself, since the renderer
                // places separators by digit position; any other comma is shown.
                if (between)
                    s_.grouping = true;
                else
                    t.kind = Tok::Literal;
            } else if (t.kind != Tok::Literal && t.kind != Tok::Text) {
                // Whatever has no part in a fraction, such as a decimal point or a placeholder
                // after the denominator, is shown as written.
                makeLiteral(t);
            }
        }
    }

    void resolveNumber() {
        auto& toks = s_.tokens;
        // The phase only moves forward, from integer to fraction to exponent, and gives each
        // placeholder its role: "0.00E+00" counts one integer, two fraction and two exponent
        // digits.
        Role phase = Role::Integer;
        bool seenDigit = false;
        for (std::size_t i = 0; i < toks.size(); ++i) {
            Token& t = toks[i];
            switch (t.kind) {
                case Tok::Digit:
                    t.role = phase;
                    seenDigit = true;
                    (phase == Role::Integer    ? s_.integerDigits
                     : phase == Role::Fraction ? s_.fractionDigits
                                               : s_.exponentDigits)++;
                    break;
                case Tok::Point:
                    if (phase == Role::Integer)
                        phase = Role::Fraction;
                    else
                        makeLiteral(t);
                    break;
                case Tok::Exponent:
                    // An exponent needs a placeholder before it and can occur once; otherwise its
                    // characters are plain text.
                    if (phase != Role::Exponent && seenDigit) {
                        s_.scientific = true;
                        phase = Role::Exponent;
                    } else {
                        makeLiteral(t);
                    }
                    break;
                case Tok::Percent:
                    s_.shift = std::min(s_.shift + 2, kMaxShift);
                    break;
                case Tok::Nothing: {  // a comma
                    // A run of commas is judged as a whole by the token after it. "#,##0" groups
                    // thousands, while "0.0,," ends in two scaling commas, giving a shift of -6,
                    // so 1500000 shows as 1.5.
                    std::size_t j = i;
                    while (j < toks.size() && toks[j].kind == Tok::Nothing) ++j;
                    bool beforeDigit = j < toks.size() && toks[j].kind == Tok::Digit;
                    if (!seenDigit || phase == Role::Exponent) {
                        for (std::size_t k = i; k < j; ++k) toks[k].kind = Tok::Literal;
                    } else if (beforeDigit) {
                        if (phase == Role::Integer) s_.grouping = true;
                    } else {
                        // after the last placeholder, each comma divides by 1000
                        s_.shift = std::max(s_.shift - 3 * static_cast<int>(j - i), -kMaxShift);
                    }
                    // Skips the rest of the run; otherwise the second comma of "0,," would be met
                    // again and scale once more.
                    i = j - 1;
                    break;
                }
                case Tok::Literal:
                case Tok::Text:
                    break;
                default:
                    makeLiteral(t);
            }
        }
    }

    Section& s_;
    // Counts within one section, as each section gets its own parser.
    int textCount_ = 0;
};

}  // namespace

// With no condition it accepts any value, which is how a lone unconditional section takes every
// number.
bool Condition::holds(double v) const {
    switch (op) {
        case Op::None:
            return true;
        case Op::Less:
            return v < operand;
        case Op::LessEqual:
            return v <= operand;
        case Op::Greater:
            return v > operand;
        case Op::GreaterEqual:
            return v >= operand;
        case Op::Equal:
            return v == operand;
        case Op::NotEqual:
            return v != operand;
    }
    return false;
}

bool Condition::onlyNegatives() const {
    switch (op) {
        case Op::Less:
        case Op::LessEqual:  // zero shows the same either way
            // [<0] admits only negatives, so their sign can be dropped, but [<5] also admits 3,
            // and without the sign -3 would look the same.
            return operand <= 0;
        case Op::Equal:
            return operand < 0;
        default:
            return false;
    }
}

// Has no failure result: malformed pieces become literals or are dropped, and at least one section
// comes back.
FormatCode parseFormatCode(std::string_view code) {
    FormatCode fc;
    for (std::string_view part : splitSections(code)) {
        Section& s = fc.sections.emplace_back();
        SectionParser p(s);
        // The parser's reference stays valid because the next section is added only after this one
        // is finished.
        p.tokenize(part);
        p.classify();
    }
    // A code that leaves no tokens, such as an empty one or a lone [red], counts as general too,
    // so cells keep their text. With several sections the flag stays false, and a General section
    // is handled when it is chosen.
    fc.general = fc.sections.size() == 1 &&
                 (fc.sections[0].kind == SectionKind::General || fc.sections[0].tokens.empty());
    return fc;
}

}  // namespace xlsx::detail
