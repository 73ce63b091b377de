// Checks that a CSV row written from an element's texts in place, as the
// export writes records that no reader has decoded, is the row of the
// record the element decodes to, whether its texts are found by reading it
// or from the value ends its writer kept; and that the row writer reads
// nothing past the element, which is placed against a page the process may
// not read (this build has no address sanitizer to catch it otherwise),
// and stores nothing past the room it asks for.
// The input is taken as an element as it stands, and split into a record's
// texts whose written element must be read in place.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "handlers/export_formats.h"
#include "models/customer_json.h"
#include "record_from_input.h"

namespace {

void check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "check failed: %s\n", what);
        std::abort();
    }
}

// The text copied so that it ends where an unreadable page begins; texts
// longer than a page are copied to the heap.
class Guarded {
public:
    Guarded() {
        page_ = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
        void* area = mmap(nullptr, 2 * page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        check(area != MAP_FAILED, "mapping the guarded area");
        area_ = static_cast<char*>(area);
        check(mprotect(area_ + page_, page_, PROT_NONE) == 0, "guarding the page after it");
    }
    std::string_view place(std::string_view text) {
        if (text.size() > page_) {
            heap_.assign(text);
            return heap_;
        }
        char* at = room(text.size());
        std::memcpy(at, text.data(), text.size());
        return {at, text.size()};
    }
    // n writable bytes ending there.
    char* room(std::size_t n) {
        if (n <= page_) return area_ + page_ - n;
        heap_.resize(n);
        return heap_.data();
    }

private:
    std::size_t page_ = 0;
    char* area_ = nullptr;
    std::string heap_;
};

// Rows written in place are written into room that ends where an
// unwritable page begins: a row never stores past the room it asks for.
std::string rowOf(handlers::CsvRowWriter& writer, const models::ElementTexts& texts) {
    static Guarded output;
    char* out = output.room(handlers::CsvRowWriter::worstSize(texts));
    const char* end = writer.put(out, texts);
    return {out, static_cast<std::size_t>(end - out)};
}

// The decoded record's row, or nothing when its time has no text form.
std::string rowOf(handlers::CsvRowWriter& writer, const models::Customer& c) {
    std::vector<char> out(handlers::CsvRowWriter::worstSize(c));
    const char* end = writer.put(out.data(), c);
    check(end != nullptr, "an element's creation time has a text form");
    return {out.data(), static_cast<std::size_t>(end - out.data())};
}

void checkRows(std::string_view element, const models::ElementValueEnds* written) {
    models::ElementTexts texts;
    const bool read = models::elementTextsInPlace(element, texts);
    check(read || written == nullptr, "a written element is read in place");
    const models::ElementValueEnds ends = models::ElementValueEnds::of(element);
    check(ends.known() == (read && element.size() <= models::ElementValueEnds::kLongestElement), "ends are kept for the elements read in place");
    if (written != nullptr) check(*written == ends, "the writer's ends are those found by reading");
    if (!read) return;
    const auto decoded = models::decodeCustomerElement(element);
    check(decoded.has_value(), "an element read in place decodes");
    handlers::CsvRowWriter writer;
    const std::string want = rowOf(writer, *decoded);
    check(rowOf(writer, texts) == want, "the row in place is the decoded record's");
    if (ends.known()) {
        models::ElementTexts fromEnds;
        check(ends.texts(element, fromEnds), "kept ends give the texts");
        check(rowOf(writer, fromEnds) == want, "the row from kept ends is the decoded record's");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Guarded guarded;
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    checkRows(guarded.place(input), nullptr);

    // The input's texts, split at zero bytes, written as a record's element.
    const models::Customer c = recordFromInput(input);
    std::string element;
    models::ElementValueEnds ends;
    if (models::appendCustomerIndented(element, c, ends)) checkRows(guarded.place(element), &ends);
    return 0;
}
