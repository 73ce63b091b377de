/*
 * Turns customer records into JSON, compact or indented, and back. Encoding joins prepared key
 * texts with escaped values; decoding hands json::readRecords a shape and a sink that receives
 * each value by its field number. Elements in the exact indented layout can also be read in place,
 * by comparing the fixed key texts, and ElementValueEnds keeps where the values end so that later
 * reads skip the scan. Writer and in-place reader share the same key texts, so the layout must
 * stay the same on both sides, element opening and closing included.
 */
#include "models/customer_json.h"

#include <array>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "json/reader.h"
#include "json/string_scan.h"
#include "json/writer.h"
#include "models/customer_fields.h"
#include "util/time.h"

namespace models {

namespace {

using json::FieldKind;
using json::FieldShape;

// A record's keys: "id", "createdAt", then the text fields.
constexpr std::size_t kFirstText = 2;
// A field's index here is the number the sinks receive and the index into the key texts and value
// ends: 0 is the id, 1 the time, 2 customerName and 10 reporter.
constexpr auto kCustomerFields = [] {
    std::array<FieldShape, kFirstText + kTextFields.size()> fields{};
    fields[0] = {"id", FieldKind::Text};
    fields[1] = {"createdAt", FieldKind::Time};
    for (std::size_t i = 0; i < kTextFields.size(); ++i) fields[kFirstText + i] = {kTextFields[i].key, FieldKind::Text};
    return fields;
}();
constexpr json::RecordShape kCustomerShape{"Customer", kCustomerFields};

// The order matters: CreateSink takes field 0 as the customer name and any other number as the
// product.
constexpr std::array<FieldShape, 2> kCreateFields{{
    {"customerName", FieldKind::Text},
    {"intendedProduct", FieldKind::Text},
}};
constexpr json::RecordShape kCreateShape{"CreateCustomerRequest", kCreateFields};

// An update's keys: the text fields, each optional.
constexpr auto kUpdateFields = [] {
    std::array<FieldShape, kTextFields.size()> fields{};
    for (std::size_t i = 0; i < kTextFields.size(); ++i) fields[i] = {kTextFields[i].key, FieldKind::OptionalText};
    return fields;
}();
constexpr json::RecordShape kUpdateShape{"UpdateCustomerRequest", kUpdateFields};

// The text member for a field number of kCustomerFields; null for the time.
std::string* customerText(Customer& c, std::size_t field) {
    if (field == 0) return &c.ID;
    if (field < kFirstText || field >= kCustomerFields.size()) return nullptr;
    // Field 4, for example, is entry 2 of kTextFields, the version.
    return &(c.*kTextFields[field - kFirstText].member);
}

// Appends each record to the caller's vector. Values go to the last element, so beginRecord must
// come before the first value of a record.
class CustomerListSink final : public json::RecordSink {
public:
    explicit CustomerListSink(std::vector<Customer>& out) : out_(out) {}

    void beginRecord() override { out_.emplace_back(); }
    void setText(std::size_t field, std::string_view value) override {
        if (std::string* s = customerText(out_.back(), field)) s->assign(value);
    }
    void clearText(std::size_t) override {}
    void setTime(std::size_t, const util::Time& value) override { out_.back().CreatedAt = value; }
    // Drops every record gathered so far, so that a reading begun anew does not add them a second
    // time.
    void restart() override { out_.clear(); }

private:
    std::vector<Customer>& out_;
};

// One record, for decoding a single element.
class SingleCustomerSink final : public json::RecordSink {
public:
    explicit SingleCustomerSink(Customer& out) : out_(out) {}

    // The record already exists, so there is nothing to open.
    void beginRecord() override {}
    void setText(std::size_t field, std::string_view value) override {
        if (std::string* s = customerText(out_, field)) s->assign(value);
    }
    void clearText(std::size_t) override {}
    void setTime(std::size_t, const util::Time& value) override { out_.CreatedAt = value; }
    void restart() override { out_ = Customer{}; }

private:
    Customer& out_;
};

class CreateSink final : public json::RecordSink {
public:
    explicit CreateSink(CreateCustomerRequest& out) : out_(out) {}

    void beginRecord() override {}
    void setText(std::size_t field, std::string_view value) override {
        (field == 0 ? out_.CustomerName : out_.IntendedProduct).assign(value);
    }
    void clearText(std::size_t) override {}
    void setTime(std::size_t, const util::Time&) override {}
    void restart() override { out_ = CreateCustomerRequest{}; }

private:
    CreateCustomerRequest& out_;
};

// Update fields are numbered from 0 with no id or time before them, so the number indexes
// kTextFields directly, unlike in customerText.
std::optional<std::string>* updateField(UpdateCustomerRequest& r, std::size_t field) {
    return field < kTextFields.size() ? &(r.*kTextFields[field].update) : nullptr;
}

class UpdateSink final : public json::RecordSink {
public:
    explicit UpdateSink(UpdateCustomerRequest& out) : out_(out) {}

    void beginRecord() override {}
    void setText(std::size_t field, std::string_view value) override {
        // Sets the optional even for an empty text, which is how a request to blank a field
        // differs from leaving it alone.
        if (auto* f = updateField(out_, field)) f->emplace(value);
    }
    void clearText(std::size_t field) override {
        // Makes the field absent again, so the stored value stays, even if an earlier setText had
        // filled it.
        if (auto* f = updateField(out_, field)) f->reset();
    }
    void setTime(std::size_t, const util::Time&) override {}
    void restart() override { out_ = UpdateCustomerRequest{}; }

private:
    UpdateCustomerRequest& out_;
};

// The text that goes before each value of a record in one form: the
// separator (none before the first), the quoted key and the colon. Keys need
// no escaping.
using KeyTexts = std::array<std::string, kCustomerFields.size()>;

// Builds one text per field. In the compact form version gives ,"version": and in the indented
// form the comma is followed by a line feed and four spaces, and the colon by a space.
KeyTexts keyTexts(std::string_view firstPrefix, std::string_view prefix, std::string_view colon) {
    KeyTexts texts;
    for (std::size_t i = 0; i < texts.size(); ++i) {
        texts[i].append(i == 0 ? firstPrefix : prefix).append("\"").append(kCustomerFields[i].key).append("\"");
        texts[i].append(colon);
    }
    return texts;
}

const KeyTexts kCompactKeys = keyTexts("", ",", ":");
const KeyTexts kIndentedKeys = keyTexts("\n    ", ",\n    ", ": ");

// Where the values went: each one's closing quote in out, and which were
// escaped (longer than their text and its quotes: every escape lengthens).
struct WrittenValues {
    std::array<std::size_t, kCustomerFields.size()> ends{};
    unsigned escaped = 0;
};

// Writes the key/value pairs; with `written`, notes where the values went.
util::Status appendFields(std::string& out, const Customer& c, const KeyTexts& keys, WrittenValues* written = nullptr) {
    // On failure out is cut back to this length, so the caller's text is left as it was.
    const std::size_t mark = out.size();
    out.append(keys[0]);
    std::size_t start = out.size();
    json::appendString(out, c.ID);
    if (written != nullptr) {
        // The last byte written is the closing quote, so its index is one less than the size.
        written->ends[0] = out.size() - 1;
        // A plain text grows by just its two quotes: ab takes 4 bytes. In a<b the escape makes 10
        // bytes out of 3, not 5, so bit 0 is set.
        written->escaped |= out.size() - start != c.ID.size() + 2 ? 1u : 0u;
    }
    out.append(keys[1]);
    out += '"';
    if (auto st = util::appendRFC3339(out, c.CreatedAt); !st) {
        out.resize(mark);
        return util::fail("json: cannot write Customer.createdAt: " + st.error().message);
    }
    // Taken before the closing quote is appended, so the size is already that quote's index. The
    // time's escaped bit stays clear.
    if (written != nullptr) written->ends[1] = out.size();
    out += '"';
    for (std::size_t i = 0; i < kTextFields.size(); ++i) {
        const std::string& value = c.*kTextFields[i].member;
        out.append(keys[kFirstText + i]);
        start = out.size();
        json::appendString(out, value);
        if (written != nullptr) {
            written->ends[kFirstText + i] = out.size() - 1;
            written->escaped |= out.size() - start != value.size() + 2 ? 1u << (kFirstText + i) : 0u;
        }
    }
    return {};
}

}  // namespace

util::Status appendCustomerCompact(std::string& out, const Customer& c) {
    const std::size_t mark = out.size();
    // Keys, quotes, separators and braces take 163 bytes, so 200 leaves 37 for the time. Escapes
    // may still make the text grow beyond this.
    out.reserve(out.size() + textBytes(c) + 200);
    out += '{';
    if (auto st = appendFields(out, c, kCompactKeys); !st) {
        out.resize(mark);
        return st;
    }
    out += '}';
    return {};
}

namespace {

util::Status appendIndented(std::string& out, const Customer& c, WrittenValues* written) {
    // Kept here as well, since the opening brace written before appendFields must also go on
    // failure.
    const std::size_t mark = out.size();
    out.reserve(out.size() + textBytes(c) + 260);
    out.append("  {");
    if (auto st = appendFields(out, c, kIndentedKeys, written); !st) {
        out.resize(mark);
        return st;
    }
    out.append("\n  }");
    return {};
}

}  // namespace

util::Status appendCustomerIndented(std::string& out, const Customer& c) { return appendIndented(out, c, nullptr); }

util::Status appendCustomerIndented(std::string& out, const Customer& c, ElementValueEnds& ends) {
    const std::size_t mark = out.size();
    WrittenValues written;
    if (auto st = appendIndented(out, c, &written); !st) return st;
    // Reset before the size check, so an element that is too long leaves the ends unknown instead
    // of holding those of an earlier one. When writing fails, ends is not touched.
    ends = ElementValueEnds();
    // Every element written is read in place (elementTextsInPlace takes all
    // the writer's escapes and its time texts), so only its size can stand
    // in the way.
    if (out.size() - mark > ElementValueEnds::kLongestElement) return {};
    // Offsets are counted from the element's first byte, not from the start of out, so they still
    // hold when the element is copied elsewhere. The size check above must come before this
    // narrowing to 16 bits.
    for (std::size_t i = 0; i < written.ends.size(); ++i) ends.ends_[i] = static_cast<std::uint16_t>(written.ends[i] - mark);
    ends.escaped_ = static_cast<std::uint16_t>(written.escaped);
    return {};
}

util::Status appendCustomerElements(std::string& out, std::span<const Customer> customers, bool afterOpen,
                                   std::vector<std::size_t>* starts) {
    // The call adds all the elements or none: if one fails, both out and starts go back to their
    // lengths on entry.
    const std::size_t mark = out.size();
    const std::size_t startsMark = starts ? starts->size() : 0;
    for (std::size_t i = 0; i < customers.size(); ++i) {
        // With afterOpen the first element directly follows the file's opening; without it, the
        // elements continue a list, so the first needs a separator too.
        if (!afterOpen || i != 0) out.append(kFileSeparator);
        // Noted after the separator, so each start is the element's own first byte.
        if (starts) starts->push_back(out.size());
        if (auto st = appendCustomerIndented(out, customers[i]); !st) {
            out.resize(mark);
            if (starts) starts->resize(startsMark);
            return st;
        }
    }
    return {};
}

util::Result<std::string> encodeCustomerFile(std::span<const Customer> customers, std::vector<std::size_t>* starts) {
    // An empty list has a fixed text of its own, and starts gets nothing added.
    if (customers.empty()) return std::string(kFileEmpty);
    // Generous on purpose: growing a large text copies it into fresh pages,
    // while reserved pages that stay unused cost nothing.
    std::size_t estimate = kFileOpen.size() + kFileClose.size();
    for (const Customer& c : customers) {
        const std::size_t text = textBytes(c);
        // A quarter on top leaves room for escapes: a record with 1000 bytes of text counts as
        // 1550.
        estimate += text + text / 4 + 300;
    }
    std::string out;
    out.reserve(estimate);
    if (starts) starts->reserve(starts->size() + customers.size());
    out.append(kFileOpen);
    if (auto st = appendCustomerElements(out, customers, true, starts); !st) return std::unexpected(st.error());
    out.append(kFileClose);
    return out;
}

util::Result<std::vector<Customer>> decodeCustomerFile(std::string_view document) {
    std::vector<Customer> customers;
    // Records of this service take 250 bytes or more in the file's layout.
    customers.reserve(document.size() / 256);
    CustomerListSink sink(customers);
    // The whole document must be one array of records, since firstValueOnly is off.
    const json::ReadOptions options{.arrayOfRecords = true, .firstValueOnly = false, .topTypeName = "[]Customer"};
    if (auto st = json::readRecords(document, kCustomerShape, options, sink); !st) {
        return std::unexpected(st.error());
    }
    return customers;
}

namespace {

// Hands each record to a visitor once the next one begins or the document
// ends; the record is reused, so its texts keep their buffers.
class VisitingSink final : public json::RecordSink {
public:
    explicit VisitingSink(CustomerFileVisitor& visitor) : visitor_(visitor) {}

    // A record is known to be complete when the next one begins. The last has no successor, so
    // visitCustomerFile must call flush itself.
    void beginRecord() override {
        flush();
        pending_ = true;
    }
    void setText(std::size_t field, std::string_view value) override {
        if (std::string* s = customerText(record_, field)) s->assign(value);
    }
    void clearText(std::size_t) override {}
    void setTime(std::size_t, const util::Time& value) override { record_.CreatedAt = value; }
    // The half-read record is dropped without being handed over, and the visitor is told that the
    // records it already received will not be continued.
    void restart() override {
        clear();
        pending_ = false;
        visitor_.restart();
    }
    void flush() {
        // Without this check an empty array would yield a blank record, and a second flush would
        // repeat the last one.
        if (!pending_) return;
        visitor_.record(record_);
        clear();
        pending_ = false;
    }

private:
    // Empties each member so that a key missing from the next record does not show the previous
    // record's value.
    void clear() {
        record_.ID.clear();
        record_.CreatedAt = {};
        for (const TextField& f : kTextFields) (record_.*f.member).clear();
    }

    CustomerFileVisitor& visitor_;
    Customer record_;
    bool pending_ = false;
};

}  // namespace

util::Status visitCustomerFile(std::string_view document, CustomerFileVisitor& visitor) {
    VisitingSink sink(visitor);
    const json::ReadOptions options{.arrayOfRecords = true, .firstValueOnly = false, .topTypeName = "[]Customer"};
    // On failure the pending record is not delivered, but earlier ones already were, so a visitor
    // must be ready to discard what it has when an error is returned.
    if (auto st = json::readRecords(document, kCustomerShape, options, sink); !st) return st;
    sink.flush();
    return {};
}

util::Result<Customer> decodeCustomerElement(std::string_view element) {
    Customer c;
    SingleCustomerSink sink(c);
    const json::ReadOptions options{.arrayOfRecords = false, .firstValueOnly = false, .topTypeName = "Customer"};
    if (auto st = json::readRecords(element, kCustomerShape, options, sink); !st) return std::unexpected(st.error());
    return c;
}

// Writes the middle of an indented element, from the separator before customerName to the closing
// quote of the last text. The result can be compared with what indentedTexts cuts out of a stored
// element.
void appendCustomerTextsIndented(std::string& out, const Customer& c) {
    for (std::size_t i = 0; i < kTextFields.size(); ++i) {
        out.append(kIndentedKeys[kFirstText + i]);
        json::appendString(out, c.*kTextFields[i].member);
    }
}

// Cuts the nine texts with their keys out of an indented element, leaving out the id, the time and
// the closing brace. The result is a view into element, and empty when the layout does not match.
std::string_view indentedTexts(std::string_view element) {
    constexpr std::string_view kEnd = "\n  }";
    // Escaped texts hold no line feed, so the first key text found is the key.
    const std::size_t at = element.find(kIndentedKeys[kFirstText]);
    if (at == std::string_view::npos || !element.ends_with(kEnd)) return {};
    return element.substr(at, element.size() - kEnd.size() - at);
}

namespace {

// How an element of the indented form begins and ends.
constexpr std::string_view kElementOpen = "  {", kElementClose = "\n  }";

// The indented form's key texts, each with the value's opening quote, in
// 32 bytes for whole-block compares.
struct KeyBlock {
    // Aligned because startsWith loads it with _mm_load_si128, which requires 16-byte alignment.
    alignas(16) char bytes[32] = {};
    std::size_t size = 0;
};

// Built at startup from kIndentedKeys, so it must stay below it: such objects in one source file
// are initialised in the order they are defined.
const std::array<KeyBlock, kCustomerFields.size()> kIndentedKeyBlocks = [] {
    std::array<KeyBlock, kCustomerFields.size()> blocks{};
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        const std::string text = kIndentedKeys[i] + '"';
        std::memcpy(blocks[i].bytes, text.data(), text.size());  // the longest is 27 bytes
        blocks[i].size = text.size();
    }
    return blocks;
}();

bool startsWith(const char* p, const char* end, const KeyBlock& key) {
#if defined(__SSE2__)
    // Both blocks are read in full however short the key is, so 32 bytes must remain; nearer the
    // end the plain compare below takes over.
    if (end - p >= 32) {
        const auto lo = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(
            _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), _mm_load_si128(reinterpret_cast<const __m128i*>(key.bytes)))));
        const auto hi = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(
            _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16)),
            _mm_load_si128(reinterpret_cast<const __m128i*>(key.bytes + 16)))));
        // Keeps one bit for each byte of the key and ignores the rest. The id's key text has 12
        // bytes, giving 0xFFF. The size must stay below 32, or the shift is undefined.
        const unsigned want = (1u << key.size) - 1;
        return ((lo | hi << 16) & want) == want;
    }
#endif
    return static_cast<std::size_t>(end - p) >= key.size && std::memcmp(p, key.bytes, key.size) == 0;
}

}  // namespace

std::string InPlaceText::value() const {
    // The contents are the value itself unless they hold an escape; then they must be decoded
    // first.
    if (!escaped) return std::string(contents);
    std::string out;
    json::appendUnescaped(out, contents);
    return out;
}

// Accepts just the layout appendCustomerIndented writes: same keys, order and spacing. False means
// that the element must be parsed, not that it is bad JSON. The results are views into element,
// which must outlive them. On false, the id and some texts may already be overwritten.
bool elementTextsInPlace(std::string_view element, ElementTexts& texts) {
    const char* p = element.data();
    const char* const end = p + element.size();
    if (!element.starts_with(kElementOpen)) return false;
    p += kElementOpen.size();
    InPlaceText time;
    for (std::size_t i = 0; i < kCustomerFields.size(); ++i) {
        if (!startsWith(p, end, kIndentedKeyBlocks[i])) return false;
        p += kIndentedKeyBlocks[i].size;
        bool escaped = false;
        // The key text includes the opening quote, so p stands on the first byte of the value.
        const char* close = json::scanString(p, end, escaped);
        if (close == nullptr) return false;
        // The time goes to a local first because texts.createdAt has no escaped flag; it is handed
        // out at the end, once checked.
        InPlaceText& slot = i == 0 ? texts.id : i == 1 ? time : texts.texts[i - kFirstText];
        slot = {std::string_view(p, static_cast<std::size_t>(close - p)), escaped};
        p = close + 1;
    }
    // All that remains must equal the closing, so trailing bytes are refused. The time is handed
    // out undecoded, hence it may hold no escape and must be in the written form.
    if (std::string_view(p, static_cast<std::size_t>(end - p)) != kElementClose || time.escaped ||
        !util::isRFC3339AsWritten(time.contents)) {
        return false;
    }
    texts.element = element;
    texts.createdAt = time.contents;
    return true;
}

ElementValueEnds ElementValueEnds::of(std::string_view element) {
    ElementValueEnds ends;
    ElementTexts texts;
    // Both refusals return the ends as constructed, without any offsets. The length is tested
    // first, which spares long elements the scan.
    if (element.size() > kLongestElement || !elementTextsInPlace(element, texts)) return ends;
    auto put = [&](std::size_t i, const InPlaceText& value) {
        // The end of the contents is where the closing quote stands, the same offset that
        // appendCustomerIndented records.
        ends.ends_[i] = static_cast<std::uint16_t>(value.contents.data() + value.contents.size() - element.data());
        if (value.escaped) ends.escaped_ = static_cast<std::uint16_t>(ends.escaped_ | 1u << i);
    };
    put(0, texts.id);
    // elementTextsInPlace has refused a time with an escape, so its flag can be false here.
    put(1, InPlaceText{texts.createdAt, false});
    for (std::size_t i = 0; i < texts.texts.size(); ++i) put(kFirstText + i, texts.texts[i]);
    return ends;
}

// Rebuilds the views without looking at the text, so element must be the same bytes the ends were
// taken from; nothing here would notice a different one.
bool ElementValueEnds::texts(std::string_view element, ElementTexts& out) const {
    if (!known()) return false;
    // Each value begins right after the key before it, whose text is fixed.
    const char* const base = element.data();
    std::size_t start = kElementOpen.size();
    auto next = [&](std::size_t i) {
        // The opening has 3 bytes and the id's key text 12, so the id begins at 15. With the id ab
        // its closing quote is at 17, and the next key begins at 18.
        start += kIndentedKeyBlocks[i].size;
        const InPlaceText value{std::string_view(base + start, ends_[i] - start), ((escaped_ >> i) & 1) != 0};
        start = ends_[i] + std::size_t{1};
        return value;
    };
    out.element = element;
    // The calls must follow the field order, because each one starts from where the one before it
    // stopped.
    out.id = next(0);
    out.createdAt = next(1).contents;
    for (std::size_t i = 0; i < out.texts.size(); ++i) out.texts[i] = next(kFirstText + i);
    return true;
}

std::optional<std::string_view> ElementValueEnds::plainId(std::string_view element) const {
    // An escaped id has no plain view: the raw bytes would differ from its value, so the caller
    // has to decode it another way.
    if (!known() || (escaped_ & 1) != 0) return std::nullopt;
    const std::size_t start = kElementOpen.size() + kIndentedKeyBlocks[0].size;
    return element.substr(start, ends_[0] - start);
}

namespace {

// A request body: its first JSON value, one record.
template <class Request, class Sink>
util::Result<Request> decodeRequest(std::string_view body, const json::RecordShape& shape) {
    // The sink writes through a reference to req, so req must be declared first and is complete
    // once readRecords succeeds.
    Request req;
    Sink sink(req);
    const json::ReadOptions options{.arrayOfRecords = false, .firstValueOnly = true, .topTypeName = {}};
    if (auto st = json::readRecords(body, shape, options, sink); !st) return std::unexpected(st.error());
    return req;
}

}  // namespace

util::Result<CreateCustomerRequest> decodeCreateRequest(std::string_view body) {
    // Sink and shape must belong together, since the sink interprets field numbers by the order of
    // the shape's fields.
    return decodeRequest<CreateCustomerRequest, CreateSink>(body, kCreateShape);
}

util::Result<UpdateCustomerRequest> decodeUpdateRequest(std::string_view body) {
    return decodeRequest<UpdateCustomerRequest, UpdateSink>(body, kUpdateShape);
}

}  // namespace models
