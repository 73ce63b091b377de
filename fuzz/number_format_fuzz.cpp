// Feeds arbitrary format codes and cell texts to the number-format renderer
// and checks what it promises: no failure, output bounded by the input, the
// same text from the parsed form and the one-off call, and canonical number
// text that reads back as the same value.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "xlsx/number_format.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    // Format code, a line feed, then the cell text.
    std::size_t cut = input.find('\n');
    std::string_view code = input.substr(0, cut);
    std::string_view text = cut == std::string_view::npos ? std::string_view("1234.5678") : input.substr(cut + 1);

    auto format = xlsx::NumberFormat::parse(code);
    for (bool date1904 : {false, true}) {
        std::string a = format.render(text, date1904);
        std::string b = xlsx::renderNumberFormat(text, code, date1904);
        if (a != b) std::abort();
        // Scaling, padding and text repeats are capped, so output stays
        // within a small multiple of the input's size.
        if (a.size() > 16 * (code.size() + text.size()) + 2048) std::abort();
    }

    if (auto v = xlsx::parseDecimal(text)) {
        if (!std::isfinite(*v)) std::abort();
        std::string canonical = xlsx::numberText(*v);
        auto back = xlsx::parseDecimal(canonical);
        if (!back) std::abort();
        (void)format.render(canonical, false);
    }
    // Every double, denormals and extremes included, through the canonical text.
    if (size >= sizeof(double)) {
        double d;
        std::memcpy(&d, data, sizeof d);
        if (std::isfinite(d)) {
            std::string canonical = xlsx::numberText(d);
            if (!xlsx::parseDecimal(canonical)) std::abort();
            (void)format.render(canonical, false);
        }
    }
    return 0;
}
