/*
 * Gives the kernel a huge-page hint for the aligned inner part of a large block.
 */
#include "util/huge_pages.h"

#include <sys/mman.h>

#include <cstdint>

namespace util {

void adviseHugePages(void* p, std::size_t bytes) noexcept {
    constexpr std::uintptr_t kHuge = std::uintptr_t{2} << 20;
    constexpr std::size_t kWorthIt = std::size_t{4} << 20;
    if (p == nullptr || bytes < kWorthIt) return;
    // For p at 3 MiB and 6 MiB of bytes, from is 4 MiB and to is 8 MiB.
    const auto from = (reinterpret_cast<std::uintptr_t>(p) + kHuge - 1) & ~(kHuge - 1);
    const auto to = (reinterpret_cast<std::uintptr_t>(p) + bytes) & ~(kHuge - 1);
    if (to > from) ::madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
}

}  // namespace util
