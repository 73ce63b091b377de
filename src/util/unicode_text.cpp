#include "util/unicode_text.h"

#include <unicode/ucasemap.h>
#include <unicode/ucol.h>
#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/uiter.h>
#include <unicode/utf8.h>

#include <cstdint>
#include <cstdlib>
#include <memory>

namespace util {

namespace {

bool isAscii(std::string_view text) {
    for (char c : text) {
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    }
    return true;
}

// One folding map for the process; ICU's case maps are safe to share for
// reading.
const UCaseMap* caseMap() {
    static const UCaseMap* map = [] {
        UErrorCode status = U_ZERO_ERROR;
        UCaseMap* m = ucasemap_open("", U_FOLD_CASE_DEFAULT, &status);
        if (U_FAILURE(status)) std::abort();  // ICU's data is part of the library: cannot happen
        return m;
    }();
    return map;
}

// The root collator, opened once; each thread uses its own clone, since a
// collator keeps working state while it compares.
const UCollator* rootCollator() {
    static const UCollator* root = [] {
        UErrorCode status = U_ZERO_ERROR;
        UCollator* c = ucol_open("", &status);
        if (U_FAILURE(status)) std::abort();
        return c;
    }();
    return root;
}

struct CollatorCloser {
    void operator()(UCollator* c) const { ucol_close(c); }
};

UCollator* threadCollator() {
    thread_local std::unique_ptr<UCollator, CollatorCloser> mine = [] {
        UErrorCode status = U_ZERO_ERROR;
        UCollator* c = ucol_clone(rootCollator(), &status);
        if (U_FAILURE(status)) std::abort();
        return std::unique_ptr<UCollator, CollatorCloser>(c);
    }();
    return mine.get();
}

std::u16string toUtf16(std::string_view text) {
    std::u16string out(text.size(), u'\0');
    int32_t length = 0;
    UErrorCode status = U_ZERO_ERROR;
    u_strFromUTF8WithSub(out.data(), static_cast<int32_t>(out.size()), &length, text.data(),
                         static_cast<int32_t>(text.size()), 0xFFFD, nullptr, &status);
    if (U_FAILURE(status)) return {};
    out.resize(static_cast<std::size_t>(length));
    return out;
}

}  // namespace

std::string foldCase(std::string_view text) {
    std::string out(text);
    if (isAscii(text)) {
        for (char& c : out) {
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        }
        return out;
    }
    // Folding can lengthen text (ß -> ss, ΐ -> three code points); ask ICU
    // for the size when the first guess is short.
    std::size_t capacity = text.size() + text.size() / 2 + 16;
    for (;;) {
        out.resize(capacity);
        UErrorCode status = U_ZERO_ERROR;
        int32_t length = ucasemap_utf8FoldCase(caseMap(), out.data(), static_cast<int32_t>(out.size()), text.data(),
                                               static_cast<int32_t>(text.size()), &status);
        if (status == U_BUFFER_OVERFLOW_ERROR) {
            capacity = static_cast<std::size_t>(length) + 1;
            continue;
        }
        if (U_FAILURE(status)) return std::string(text);
        out.resize(static_cast<std::size_t>(length));
        return out;
    }
}

std::vector<std::string> foldedTerms(std::string_view text) {
    std::vector<std::string> terms;
    std::size_t start = 0;
    std::size_t i = 0;
    auto flush = [&](std::size_t end) {
        if (end > start) terms.push_back(foldCase(text.substr(start, end - start)));
    };
    while (i < text.size()) {
        std::size_t at = i;
        UChar32 c;
        int32_t next = static_cast<int32_t>(i);
        U8_NEXT(text.data(), next, static_cast<int32_t>(text.size()), c);
        i = static_cast<std::size_t>(next);
        if (c >= 0 && u_isUWhiteSpace(c)) {
            flush(at);
            start = i;
        }
    }
    flush(text.size());
    return terms;
}

std::string collationKey(std::string_view text) {
    std::u16string units = toUtf16(text);
    UCollator* collator = threadCollator();
    std::string key(units.size() * 4 + 16, '\0');
    for (;;) {
        int32_t length = ucol_getSortKey(collator, units.data(), static_cast<int32_t>(units.size()),
                                         reinterpret_cast<uint8_t*>(key.data()), static_cast<int32_t>(key.size()));
        if (length <= 0) return {};
        if (static_cast<std::size_t>(length) <= key.size()) {
            // The key ends with a zero byte that no other key byte equals;
            // dropping it keeps the order.
            key.resize(static_cast<std::size_t>(length) - 1);
            return key;
        }
        key.resize(static_cast<std::size_t>(length));
    }
}

std::string collationKeyPrefix(std::string_view text) {
    // Read through a UTF-16 copy, as collationKey does, so that ill-formed
    // bytes weigh the same in both.
    std::u16string units = toUtf16(text);
    UCharIterator it;
    uiter_setString(&it, units.data(), static_cast<int32_t>(units.size()));
    std::uint32_t state[2] = {0, 0};
    std::string prefix(kCollationPrefixBytes, '\0');
    UErrorCode status = U_ZERO_ERROR;
    int32_t length = ucol_nextSortKeyPart(threadCollator(), &it, state, reinterpret_cast<uint8_t*>(prefix.data()),
                                          static_cast<int32_t>(prefix.size()), &status);
    if (U_FAILURE(status) || length < 0) return collationKey(text).substr(0, kCollationPrefixBytes);
    prefix.resize(static_cast<std::size_t>(length));
    return prefix;
}

int collate(std::string_view a, std::string_view b) {
    UErrorCode status = U_ZERO_ERROR;
    UCollationResult r = ucol_strcollUTF8(threadCollator(), a.data(), static_cast<int32_t>(a.size()), b.data(),
                                          static_cast<int32_t>(b.size()), &status);
    if (U_FAILURE(status)) return a.compare(b);
    return r == UCOL_LESS ? -1 : r == UCOL_GREATER ? 1 : 0;
}

}  // namespace util
