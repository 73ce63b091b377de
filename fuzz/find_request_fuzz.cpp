// Feeds arbitrary bytes to the list's find parameters and to the text rules
// under them, and checks what they promise: folding is idempotent, terms
// hold no white space, collation keys order as the collator compares.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "find/request.h"
#include "find/text.h"

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

int sign(int v) { return (v > 0) - (v < 0); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    if (auto request = find::parseFindRequest(text)) {
        for (const auto& term : request->terms) {
            check(!term.empty());
            check(term.find_first_of(" \t\n\r\f\v") == std::string::npos);
        }
        for (std::size_t i = 0; i < request->facets.size(); ++i) {
            for (std::size_t j = i + 1; j < request->facets.size(); ++j) check(request->facets[i] != request->facets[j]);
        }
    }
    std::string folded = find::foldCase(text);
    check(find::foldCase(folded) == folded);
    std::size_t half = size / 2;
    std::string_view a = text.substr(0, half), b = text.substr(half);
    check(sign(find::collationKey(a).compare(find::collationKey(b))) == sign(find::collate(a, b)));
    return 0;
}
