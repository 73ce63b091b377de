#pragma once
// Streaming parser for "multipart/form-data" request bodies.
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/request.h"
#include "util/env.h"
#include "util/error.h"
#include "util/fd.h"

namespace http {

struct MultipartLimits {
    // For a body that streams: file contents stay in memory while all
    // in-memory file parts together fit in this budget; a part that does not
    // fit what is left goes whole to an unnamed temporary file. A body held
    // whole (BodyReader::held) is never copied: its file parts are ranges of
    // it and cost no memory.
    std::size_t maxFileMemory = 10'485'760;
    // Everything held in memory: in-memory file contents, values of other
    // fields, part header bytes and partOverhead per part.
    std::size_t maxMemory = 20'971'520;
    std::size_t partOverhead = 400;
    std::size_t maxParts = 1000;
    // Header lines allowed in one part, and in all file parts together.
    std::size_t maxHeaderLines = 10'000;
    // Where the temporary files of a streamed body go; empty means $TMPDIR,
    // else /tmp. They have no name, so nothing is left there after any end.
    std::string tempDir;
    // Opens, writes and reads those files; it must outlive the form.
    util::Env* env = &util::Env::Default();
};

// A stretch of an open file: the contents of an uploaded file on disk.
struct FileSpan {
    int fd = -1;  // read with pread only: others may read the same file
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
};

// One uploaded file: a range of the request body when the body was held
// whole, else its own copy (in memory, or in an unnamed temporary file it
// owns). Not thread-safe; immutable once parsed.
class FormFile {
public:
    FormFile(std::string field, std::string filename);
    FormFile(FormFile&&) noexcept = default;
    FormFile& operator=(FormFile&&) noexcept = default;
    FormFile(const FormFile&) = delete;
    FormFile& operator=(const FormFile&) = delete;

    const std::string& field() const { return field_; }
    // The client's file name cut to its last path element.
    const std::string& filename() const { return filename_; }
    std::uint64_t size() const { return size_; }
    bool onDisk() const { return fd() >= 0; }

    // The contents held in memory, without a copy; empty when on disk.
    std::string_view contents() const { return inBody_ ? bodyBytes_ : std::string_view(owned_); }
    // Where the contents are on disk; nullopt when they are in memory. The
    // descriptor stays with the form (or the request body).
    std::optional<FileSpan> fileSpan() const;

    // The whole contents, from memory or from disk.
    util::Result<std::string> readAll() const;

private:
    friend class MultipartParser;

    std::string field_;
    std::string filename_;
    std::uint64_t size_ = 0;
    std::string owned_;            // a streamed part kept in memory
    std::string_view bodyBytes_;   // a part of a body held in memory
    bool inBody_ = false;
    util::Fd ownFile_;             // a streamed part's own unnamed file
    int bodyFile_ = -1;            // the spooled body holding the part; the body owns it
    std::uint64_t offset_ = 0;     // where the contents begin in that file
    util::Env* env_ = &util::Env::Default();

    // The file holding the contents, or -1 when they are in memory.
    int fd() const { return ownFile_ ? ownFile_.get() : bodyFile_; }
};

struct FormValue {
    std::string name;
    std::string value;
};

// The parts of a form in arrival order. Move-only: it owns the temporary
// files of its streamed file parts. A form read from a held body refers to
// that body and must not outlive the reader it was read from.
class MultipartForm {
public:
    MultipartForm() = default;
    MultipartForm(MultipartForm&&) noexcept = default;
    MultipartForm& operator=(MultipartForm&&) noexcept = default;
    MultipartForm(const MultipartForm&) = delete;
    MultipartForm& operator=(const MultipartForm&) = delete;

    // First file part of that field name, or null.
    const FormFile* firstFile(std::string_view field) const;
    // First value of that (non-file) field name.
    std::optional<std::string_view> value(std::string_view field) const;

    const std::vector<FormFile>& files() const { return files_; }
    const std::vector<FormValue>& values() const { return values_; }

private:
    friend class MultipartParser;
    std::vector<FormFile> files_;
    std::vector<FormValue> values_;
};

// Reads the whole body as a multipart form. contentType is the request's
// Content-Type header. Temporary files are unnamed: none is left behind,
// whatever happens.
util::Result<MultipartForm> parseMultipartForm(std::string_view contentType, BodyReader& body,
                                               const MultipartLimits& limits = {});

// A MIME media type or disposition: type lower-cased, parameter names
// lower-cased, quoted values unquoted, RFC 2231 extended and continued
// values ("name*=UTF-8''a%20b", "name*0=...") decoded.
struct MediaType {
    std::string type;
    std::map<std::string, std::string, std::less<>> params;
};
util::Result<MediaType> parseMediaType(std::string_view value);

}  // namespace http
