// Checks that reading an element's texts in place agrees with decoding it.
// The input is taken two ways: as an element as it stands, which the
// in-place reader may refuse but must never read otherwise than the
// decoder; and split into a record's texts, whose written element the
// in-place reader must take and read back exactly.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "models/customer_fields.h"
#include "models/customer_json.h"
#include "record_from_input.h"
#include "util/time.h"

namespace {

void check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "check failed: %s\n", what);
        std::abort();
    }
}

// The in-place reading, where it reads the element, is the decoder's.
void checkAgainstDecoder(std::string_view element, bool mustRead) {
    models::ElementTexts texts;
    const bool read = models::elementTextsInPlace(element, texts);
    check(read || !mustRead, "a written element is read in place");
    if (!read) return;
    const auto decoded = models::decodeCustomerElement(element);
    check(decoded.has_value(), "an element read in place decodes");
    check(texts.id.value() == decoded->ID, "the identifier is the decoder's");
    for (std::size_t i = 0; i < models::kTextFields.size(); ++i) {
        check(texts.texts[i].value() == (*decoded).*models::kTextFields[i].member, "each text is the decoder's");
    }
    std::string time;
    check(util::appendRFC3339(time, decoded->CreatedAt).has_value() && time == texts.createdAt,
          "the creation time is as written");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    checkAgainstDecoder(input, false);

    // The input's texts, split at zero bytes, written as a record's element.
    const models::Customer c = recordFromInput(input);
    std::string element;
    if (models::appendCustomerIndented(element, c)) checkAgainstDecoder(element, true);
    return 0;
}
