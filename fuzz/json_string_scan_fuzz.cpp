// Checks the in-place string reader against Boost.JSON's parser: wherever
// scanString finds a string's end, the parser reads the same string, to
// the same value as unescapeTo gives, at any place in a buffer.
#include <boost/json/parse.hpp>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "json/string_scan.h"

namespace {

void check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "check failed: %s\n", what);
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    // An exact-size copy: built with AddressSanitizer, a read past the end
    // is caught.
    const std::vector<char> text(input.begin(), input.end());
    const char* begin = text.data();
    bool escaped = false;
    const char* close = json::scanString(begin, begin + text.size(), escaped);
    if (close == nullptr) return 0;
    check(close >= begin && close < begin + text.size() && *close == '"', "the end is a quote inside the text");
    const std::string_view contents(begin, static_cast<std::size_t>(close - begin));
    check(escaped == (contents.find('\\') != std::string_view::npos), "escaped tells whether there is an escape");

    boost::json::parse_options options;
    options.allow_invalid_utf8 = true;
    boost::system::error_code ec;
    const boost::json::value parsed = boost::json::parse("\"" + std::string(contents) + "\"", ec, {}, options);
    check(!ec && parsed.is_string(), "the parser takes what was found");
    std::string value;
    json::appendUnescaped(value, contents);
    check(value == std::string_view(parsed.get_string()), "the value is the parser's");
    return 0;
}
