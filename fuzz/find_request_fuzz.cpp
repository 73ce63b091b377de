// Feeds arbitrary bytes to the list's find parameters and to the text rules
// under them, and checks what they promise: folding is idempotent, terms
// hold no white space, collation keys order as the collator compares and
// their prefixes are their first bytes, and a term found in ASCII text in
// place is found exactly where folding the text would find it.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "find/request.h"
#include "find/search_index.h"
#include "util/unicode_text.h"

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
    std::string folded = util::foldCase(text);
    check(util::foldCase(folded) == folded);
    std::size_t half = size / 2;
    std::string_view a = text.substr(0, half), b = text.substr(half);
    const std::string key = util::collationKey(a);
    check(sign(key.compare(util::collationKey(b))) == sign(util::collate(a, b)));
    const std::string prefix = util::collationKeyPrefix(a);
    check(prefix.size() <= util::kCollationPrefixBytes && key.compare(0, prefix.size(), prefix) == 0);
    check(prefix.size() == util::kCollationPrefixBytes || prefix == key);
    std::string term = util::foldCase(b);
    bool ascii = true;
    for (char c : a) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
    const find::SearchTerm search(term);
    if (ascii) check(search.occursIn(a) == (util::foldCase(a).find(term) != std::string::npos));
    // Folded text has no ASCII capitals (unless ICU gave the text back as it
    // was), so lowering it changes nothing.
    if (std::none_of(folded.begin(), folded.end(), [](char c) { return c >= 'A' && c <= 'Z'; })) {
        check(search.occursIn(folded) == (folded.find(term) != std::string::npos));
    }
    return 0;
}
