#pragma once
// Large blocks in huge pages. Faulting a fresh block in 4 KiB at a time
// costs far more than filling it (on this kind of virtual machine, many
// times more), so the few large blocks a store fills at once (a data
// file's text, its record arrays, its index) ask for 2 MiB pages instead.
//
// Thread-safety: none needed. Errors: none; where the kernel has no huge
// pages for the block, it keeps ordinary ones.
#include <cstddef>

namespace util {

// Asks for huge pages for the whole 2 MiB pages inside [p, p + bytes), to
// be made when they are first touched; call before filling the block.
// Blocks below a few MiB are left as they are.
void adviseHugePages(void* p, std::size_t bytes) noexcept;

}  // namespace util
