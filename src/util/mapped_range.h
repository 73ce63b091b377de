#pragma once
// A range of an open file mapped read-only into memory, to read a large
// file as one text without holding all of it: pages already read can be
// handed back while the rest is read.
//
// Thread-safety: one owner; text() may be read from several threads while
// no one calls release(). Lifetime: text() is valid while the object lives
// (released pages read the file again when touched). Errors: map() fails
// when the kernel refuses the mapping; the caller can read the file
// instead.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "util/error.h"

namespace util {

class MappedRange {
public:
    // length bytes of fd from offset on; fd may be closed afterwards.
    static Result<MappedRange> map(int fd, std::uint64_t offset, std::uint64_t length);

    MappedRange(MappedRange&& other) noexcept;
    MappedRange& operator=(MappedRange&& other) noexcept;
    MappedRange(const MappedRange&) = delete;
    MappedRange& operator=(const MappedRange&) = delete;
    ~MappedRange();

    std::string_view text() const { return text_; }

    // Hands back the memory of the whole pages before text()[consumed]:
    // what is read once need not stay resident.
    void release(std::size_t consumed);

private:
    MappedRange() = default;

    void* base_ = nullptr;       // the mapping, from a page boundary
    std::size_t mapped_ = 0;     // its length
    std::size_t released_ = 0;   // bytes from base_ handed back so far
    std::string_view text_;
};

}  // namespace util
