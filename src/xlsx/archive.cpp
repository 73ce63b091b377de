/*
 * Opens a ZIP container through libzip from memory, a path or a byte range of an open descriptor,
 * and hands out entry names, declared sizes and contents by index. Each way of opening ends in a
 * read-only handle, which one Archive owns alone and discards when it is destroyed or assigned
 * over. find turns a name into the index the other calls take. read streams that entry to a sink
 * and holds it to the size entrySize reports.
 */
#include "xlsx/archive.h"

#include <fcntl.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>

#include <memory>
#include <utility>

namespace xlsx {

namespace {

// Copies libzip's text into the returned error, so it must run before zip_error_fini releases the
// zip_error_t that the text may belong to.
util::Error zipFailure(const char* what, zip_error_t* error) {
    std::string message = what;
    if (error != nullptr) {
        message += ": ";
        message += zip_error_strerror(error);
    }
    return util::Error{std::move(message)};
}

}  // namespace

util::Result<Archive> Archive::openMemory(std::string_view bytes) {
    zip_error_t error;
    zip_error_init(&error);
    // The 0 leaves the bytes with the caller: libzip reads them in place and does not free them.
    zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
    if (source == nullptr) {
        auto e = zipFailure("zip source", &error);
        zip_error_fini(&error);
        return std::unexpected(e);
    }
    zip_t* handle = zip_open_from_source(source, ZIP_RDONLY, &error);
    if (handle == nullptr) {
        // A failed open leaves the source with the caller, while a successful one hands it to the
        // handle, so it is freed on this path alone.
        zip_source_free(source);
        auto e = zipFailure("zip open", &error);
        zip_error_fini(&error);
        return std::unexpected(e);
    }
    zip_error_fini(&error);
    return Archive(handle);
}

util::Result<Archive> Archive::openFile(const std::string& path) {
    int code = 0;
    zip_t* handle = zip_open(path.c_str(), ZIP_RDONLY, &code);
    if (handle == nullptr) {
        zip_error_t error;
        zip_error_init_with_code(&error, code);
        auto e = zipFailure("zip open", &error);
        zip_error_fini(&error);
        return std::unexpected(e);
    }
    return Archive(handle);
}

util::Result<Archive> Archive::openFileRange(int fd, std::uint64_t offset, std::uint64_t length) {
    // libzip reads a length of 0 as "to the end of the file".
    if (length == 0) return openMemory(std::string_view());
    // The cast to zip_int64_t below would turn a larger length negative.
    if (length > static_cast<std::uint64_t>(INT64_MAX)) return util::fail("zip open: range too long");
    // A descriptor of its own: the stream below closes it with the source.
    int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (own < 0) return std::unexpected(util::fsError("dup", "workbook", errno));
    FILE* file = ::fdopen(own, "rb");
    if (file == nullptr) {
        // Saved first, since close may overwrite errno.
        int err = errno;
        ::close(own);
        return std::unexpected(util::fsError("fdopen", "workbook", err));
    }
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* source =
        zip_source_filep_create(file, offset, static_cast<zip_int64_t>(length), &error);
    if (source == nullptr) {
        // The stream owns the descriptor from fdopen on, so fclose releases both; no source exists
        // yet to do it.
        std::fclose(file);
        auto e = zipFailure("zip source", &error);
        zip_error_fini(&error);
        return std::unexpected(e);
    }
    zip_t* handle = zip_open_from_source(source, ZIP_RDONLY, &error);
    if (handle == nullptr) {
        zip_source_free(source);  // closes the stream
        auto e = zipFailure("zip open", &error);
        zip_error_fini(&error);
        return std::unexpected(e);
    }
    zip_error_fini(&error);
    return Archive(handle);
}

// The null left behind makes the destructor of the moved-from object skip the discard, so the
// handle is released once.
Archive::Archive(Archive&& other) noexcept : zip_(std::exchange(other.zip_, nullptr)) {}

Archive& Archive::operator=(Archive&& other) noexcept {
    if (this != &other) {
        if (zip_ != nullptr) zip_discard(zip_);
        zip_ = std::exchange(other.zip_, nullptr);
    }
    return *this;
}

Archive::~Archive() {
    // Read-only: nothing to write back, so the archive is discarded.
    if (zip_ != nullptr) zip_discard(zip_);
}

std::uint64_t Archive::entryCount() const {
    zip_int64_t n = zip_get_num_entries(zip_, 0);
    return n < 0 ? 0 : static_cast<std::uint64_t>(n);
}

std::string Archive::entryName(std::uint64_t index) const {
    const char* name = zip_get_name(zip_, index, ZIP_FL_ENC_GUESS);
    return name != nullptr ? std::string(name) : std::string();
}

std::uint64_t Archive::entrySize(std::uint64_t index) const {
    zip_stat_t st;
    zip_stat_init(&st);
    // An entry whose size libzip cannot give counts as 0, so read fails as soon as a byte of it
    // arrives.
    if (zip_stat_index(zip_, index, 0, &st) != 0 || (st.valid & ZIP_STAT_SIZE) == 0) return 0;
    return st.size;
}

std::uint64_t Archive::totalSize() const {
    std::uint64_t total = 0;
    const std::uint64_t n = entryCount();
    for (std::uint64_t i = 0; i < n; ++i) {
        std::uint64_t size = entrySize(i);
        // Compared with the room left before adding, since the sum itself would wrap.
        if (size > UINT64_MAX - total) return UINT64_MAX;
        total += size;
    }
    return total;
}

std::optional<std::uint64_t> Archive::find(std::string_view name) const {
    // libzip needs a zero-terminated name, which a string_view does not promise.
    std::string key(name);
    zip_int64_t index = zip_name_locate(zip_, key.c_str(), ZIP_FL_NOCASE | ZIP_FL_ENC_GUESS);
    if (index < 0) return std::nullopt;
    return static_cast<std::uint64_t>(index);
}

util::Status Archive::read(std::uint64_t index, const Sink& sink) const {
    const std::uint64_t declared = entrySize(index);
    std::unique_ptr<zip_file_t, decltype(&zip_fclose)> file(zip_fopen_index(zip_, index, 0), &zip_fclose);
    if (!file) return std::unexpected(zipFailure("zip entry open", zip_get_error(zip_)));
    auto buffer = std::make_unique_for_overwrite<char[]>(kChunkSize);
    std::uint64_t seen = 0;
    for (;;) {
        zip_int64_t n = zip_fread(file.get(), buffer.get(), kChunkSize);
        if (n < 0) return std::unexpected(zipFailure("zip entry read", zip_file_get_error(file.get())));
        if (n == 0) break;
        seen += static_cast<std::uint64_t>(n);
        // An entry that inflates past its declared size lies about itself;
        // stopping here keeps a bomb from streaming on.
        if (seen > declared) return util::fail("zip entry larger than declared");
        // Chunks reach the sink before the whole entry is checked, so a failure can follow bytes
        // already delivered. Stopping here skips the checksum and the final size comparison.
        if (!sink(std::string_view(buffer.get(), static_cast<std::size_t>(n)))) return {};
    }
    if (seen != declared) return util::fail("zip entry shorter than declared");
    return {};
}

}  // namespace xlsx
