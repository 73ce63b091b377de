#pragma once
// The two Unicode text rules of searching and sorting: case folding (for
// matching terms) and the root collation order (for sorting lists).
//
// Every function may be called from any thread at once. Text is UTF-8;
// ill-formed bytes are read as U+FFFD.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace util {

// The text with its case folded the full Unicode way ("ÉCOLE" -> "école",
// "ΣΟΦΊΑ" -> "σοφία", "Straße" -> "strasse"); accents stay.
std::string foldCase(std::string_view text);

// The folded terms of a search text: split at Unicode white space, empty
// pieces left out.
std::vector<std::string> foldedTerms(std::string_view text);

// A byte string whose byte order (memcmp, shorter first on a common prefix)
// is the root collation order of the texts ("apple" < "Banana" < "cherry",
// "é" beside "e").
std::string collationKey(std::string_view text);

// The first bytes (at most 15, so the string needs no heap) of the text's
// collationKey. When it is shorter than 15 bytes it is the whole key;
// otherwise two texts with equal prefixes must be compared with collate.
std::string collationKeyPrefix(std::string_view text);
inline constexpr std::size_t kCollationPrefixBytes = 15;

// <0, 0 or >0 as a sorts before, with or after b in root collation order.
int collate(std::string_view a, std::string_view b);

}  // namespace util
