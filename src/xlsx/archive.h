#pragma once
// Read-only access to the ZIP container of a workbook, over libzip. Entries
// are read as streams in fixed-size chunks, never inflated whole by this
// layer, and never past the size the archive declares for them.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "util/error.h"

struct zip;

namespace xlsx {

class Archive {
public:
    // Opens an archive held in memory; bytes must outlive the archive and are
    // not copied.
    static util::Result<Archive> openMemory(std::string_view bytes);
    // Opens an archive file.
    static util::Result<Archive> openFile(const std::string& path);
    // Opens the archive held in length bytes of an open file from offset on.
    // The archive reads through a duplicate of fd, so the caller keeps fd,
    // which need not outlive the archive. The duplicate shares fd's file
    // position: meanwhile the caller reads fd with pread only and leaves
    // those bytes as they are.
    static util::Result<Archive> openFileRange(int fd, std::uint64_t offset, std::uint64_t length);

    Archive(Archive&& other) noexcept;
    Archive& operator=(Archive&& other) noexcept;
    Archive(const Archive&) = delete;
    Archive& operator=(const Archive&) = delete;
    ~Archive();

    std::uint64_t entryCount() const;
    std::string entryName(std::uint64_t index) const;
    // Uncompressed size as the central directory states it.
    std::uint64_t entrySize(std::uint64_t index) const;
    // Sum of the declared uncompressed sizes of all entries, saturating.
    std::uint64_t totalSize() const;
    // The entry with that name (letter case ignored, as part names are), or
    // empty.
    std::optional<std::uint64_t> find(std::string_view name) const;

    // The sink sees the entry's bytes in order; returning false stops the
    // read early (a success). Fails when the entry cannot be opened, its data
    // is corrupt, its checksum is wrong (noticed at its end) or it holds more
    // than its declared size.
    using Sink = std::function<bool(std::string_view chunk)>;
    util::Status read(std::uint64_t index, const Sink& sink) const;

    static constexpr std::size_t kChunkSize = 64 * 1024;

private:
    explicit Archive(zip* handle) : zip_(handle) {}
    zip* zip_ = nullptr;
};

}  // namespace xlsx
