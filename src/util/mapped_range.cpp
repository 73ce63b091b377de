/*
 * Maps a file range from the page boundary at or below its offset and exposes just the requested
 * bytes as text_. base_ and mapped_ describe the whole mapping for munmap, while released_ tracks
 * how far release() has given pages back.
 */
#include "util/mapped_range.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

namespace util {

Result<MappedRange> MappedRange::map(int fd, std::uint64_t offset, std::uint64_t length) {
    MappedRange range;
    // mmap rejects a zero length, so an empty range keeps base_ null, which release() and the
    // destructor skip.
    if (length == 0) return range;
    const auto page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
    // mmap needs a page-aligned offset: with 4096-byte pages, offset 5000 gives start 4096 and
    // lead 904.
    const std::uint64_t start = offset - offset % page;
    const std::uint64_t lead = offset - start;
    void* base = ::mmap(nullptr, lead + length, PROT_READ, MAP_PRIVATE, fd, static_cast<off_t>(start));
    if (base == MAP_FAILED) return fail(std::string("mmap: ") + std::strerror(errno));
    // Read once, front to back.
    ::madvise(base, lead + length, MADV_SEQUENTIAL);
    range.base_ = base;
    range.mapped_ = lead + length;
    range.text_ = std::string_view(static_cast<const char*>(base) + lead, length);
    return range;
}

// Clearing other's base_ leaves a single owner, so the mapping is unmapped once.
MappedRange::MappedRange(MappedRange&& other) noexcept
    : base_(std::exchange(other.base_, nullptr)),
      mapped_(std::exchange(other.mapped_, 0)),
      released_(std::exchange(other.released_, 0)),
      text_(std::exchange(other.text_, {})) {}

MappedRange& MappedRange::operator=(MappedRange&& other) noexcept {
    if (this != &other) {
        if (base_ != nullptr) ::munmap(base_, mapped_);
        base_ = std::exchange(other.base_, nullptr);
        mapped_ = std::exchange(other.mapped_, 0);
        released_ = std::exchange(other.released_, 0);
        text_ = std::exchange(other.text_, {});
    }
    return *this;
}

MappedRange::~MappedRange() {
    if (base_ != nullptr) ::munmap(base_, mapped_);
}

void MappedRange::release(std::size_t consumed) {
    if (base_ == nullptr) return;
    const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    const std::size_t lead = static_cast<std::size_t>(text_.data() - static_cast<const char*>(base_));
    std::size_t end = lead + std::min(consumed, text_.size());
    // Rounding down keeps the page still being read: lead 904 and consumed 8000 give 8904, cut to
    // 8192.
    end -= end % page;
    if (end <= released_) return;
    // The pages read back from the file if touched again.
    ::madvise(static_cast<char*>(base_) + released_, end - released_, MADV_DONTNEED);
    released_ = end;
}

}  // namespace util
