#pragma once
// The JSON forms of the records: the compact form of API replies, the
// indented data-file document, and the readers for the data file and for
// request bodies.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "models/customer.h"
#include "util/error.h"

namespace models {

// Appends c in the compact reply form: {"id":"...","createdAt":"...",...}.
util::Status appendCustomerCompact(std::string& out, const Customer& c);

// Appends c as one element of the data file: "  {\n    \"id\": ...,\n ...\n  }"
// (no trailing comma or line feed).
util::Status appendCustomerIndented(std::string& out, const Customer& c);

// The data file's layout: kFileEmpty for no records, otherwise kFileOpen +
// elements joined by kFileSeparator + kFileClose (no final line feed). The
// store edits documents in this layout in place, element by element.
inline constexpr std::string_view kFileEmpty = "[]";
inline constexpr std::string_view kFileOpen = "[\n";
inline constexpr std::string_view kFileSeparator = ",\n";
inline constexpr std::string_view kFileClose = "\n]";

// Appends customers as elements to a document in that layout whose text
// stops where its kFileClose would begin; afterOpen: only kFileOpen comes
// before, so no separator goes first. Where each element begins is added to
// starts when given. On failure out and starts are as they were.
util::Status appendCustomerElements(std::string& out, std::span<const Customer> customers, bool afterOpen,
                                   std::vector<std::size_t>* starts = nullptr);

// The whole data file document; where each element begins is added to
// starts when given.
util::Result<std::string> encodeCustomerFile(std::span<const Customer> customers,
                                             std::vector<std::size_t>* starts = nullptr);

// Decodes a data file document (an array of records, or null). The whole
// text is validated before anything is returned; text after the value fails.
util::Result<std::vector<Customer>> decodeCustomerFile(std::string_view document);

// Receives the records of a data file document one by one.
class CustomerFileVisitor {
public:
    // The next record, complete (a null element gives an empty record);
    // valid only during the call.
    virtual void record(const Customer& c) = 0;
    // The reader starts over: drop every record received so far.
    virtual void restart() = 0;

protected:
    ~CustomerFileVisitor() = default;
};

// Decodes a data file document as decodeCustomerFile does, handing each
// record to visitor as soon as it is read, so no list of them is built.
// On failure the visitor must drop what it received.
util::Status visitCustomerFile(std::string_view document, CustomerFileVisitor& visitor);

// Decodes one element of the data file ("  {...}"): one record, nothing
// after it but white space.
util::Result<Customer> decodeCustomerElement(std::string_view element);

// The nine texts as an element in the data file writes them: from the
// separator before the "customerName" key to the end of the last value.
// Two records have the same texts exactly when these bytes are the same,
// provided their texts are valid UTF-8 (written texts always are).
void appendCustomerTextsIndented(std::string& out, const Customer& c);
// That part of an element that appendCustomerIndented wrote; empty when
// the text is no such element.
std::string_view indentedTexts(std::string_view element);

// A text of an element, read in place: its JSON string's contents, which
// are its value unless `escaped` (json::appendUnescaped gives it then).
struct InPlaceText {
    std::string_view contents;
    bool escaped = false;

    // The value as a copy, for readers that want it whole.
    std::string value() const;
};

// The texts of an element, read in place: views into the element.
struct ElementTexts {
    std::string_view element;  // the whole element
    InPlaceText id;
    std::string_view createdAt;        // the RFC 3339 text, never escaped
    std::array<InPlaceText, 9> texts;  // in the order of kTextFields
};

// Reads the texts of an element laid out exactly as appendCustomerIndented
// writes it, when none needs the parser: every escape one that
// json::scanString takes, and the creation time as appendRFC3339 writes it,
// without escapes. Each text then reads as exactly what
// decodeCustomerElement gives for its field, so a reader that only copies
// texts out can skip decoding. Fills in `texts` and returns true; false for
// any other element, which must be decoded (`texts` then holds nothing of
// use). Elements the store wrote or accepted as its own layout are always
// read; the views live as long as the element's text.
bool elementTextsInPlace(std::string_view element, ElementTexts& texts);

// Where the values of an element lie, found once (by the writer while it
// writes the element, or by elementTextsInPlace) and kept beside it, so
// that its texts are later taken without reading it again: each value's
// closing quote as an offset into the element, and which values hold
// escapes. 24 bytes; none are kept for an element that elementTextsInPlace
// does not read or that is too long for the offsets, and its readers fall
// back to reading it.
// Thread-safety: immutable once made.
class ElementValueEnds {
public:
    // The longest element whose ends are kept: offsets are 16 bits.
    static constexpr std::size_t kLongestElement = 0xFFFF;

    ElementValueEnds() = default;
    static ElementValueEnds of(std::string_view element);
    friend bool operator==(const ElementValueEnds&, const ElementValueEnds&) = default;

    // Whether ends were kept.
    bool known() const { return ends_[0] != 0; }
    // The texts of `element`, which must be the element these were found
    // in, exactly as elementTextsInPlace gives them; false when no ends
    // were kept.
    bool texts(std::string_view element, ElementTexts& out) const;
    // The identifier's contents in `element` when kept and without escapes.
    std::optional<std::string_view> plainId(std::string_view element) const;

private:
    friend util::Status appendCustomerIndented(std::string& out, const Customer& c, ElementValueEnds& ends);

    static constexpr std::size_t kValues = 11;  // the id, the time and the nine texts, in file order
    std::array<std::uint16_t, kValues> ends_{};
    std::uint16_t escaped_ = 0;  // bit i: value i holds an escape
};

// Appends c's element as appendCustomerIndented does, and sets `ends` to
// ElementValueEnds::of that element, found while writing it.
util::Status appendCustomerIndented(std::string& out, const Customer& c, ElementValueEnds& ends);

// Request bodies: only the first JSON value is read; what follows is not
// examined. An empty or blank body fails; "null" gives an empty request.
util::Result<CreateCustomerRequest> decodeCreateRequest(std::string_view body);
util::Result<UpdateCustomerRequest> decodeUpdateRequest(std::string_view body);

}  // namespace models
