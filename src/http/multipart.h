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
#include "util/error.h"

namespace http {

struct MultipartLimits {
    // File contents stay in memory while all in-memory file parts together fit
    // in this budget; a part that does not fit what is left goes to a
    // temporary file whole.
    std::size_t maxFileMemory = 10'485'760;
    // Everything held in memory: in-memory file contents, values of other
    // fields, part header bytes and partOverhead per part.
    std::size_t maxMemory = 20'971'520;
    std::size_t partOverhead = 400;
    std::size_t maxParts = 1000;
    // Header lines allowed in one part, and in all file parts together.
    std::size_t maxHeaderLines = 10'000;
    // Where spooled file parts go; empty means $TMPDIR, else /tmp.
    std::string tempDir;
};

// One uploaded file. Owns its temporary file, if any, and removes it when
// destroyed.
class FormFile {
public:
    FormFile(std::string field, std::string filename);
    FormFile(FormFile&& other) noexcept;
    FormFile& operator=(FormFile&& other) noexcept;
    FormFile(const FormFile&) = delete;
    FormFile& operator=(const FormFile&) = delete;
    ~FormFile();

    const std::string& field() const { return field_; }
    // The client's file name cut to its last path element.
    const std::string& filename() const { return filename_; }
    std::uint64_t size() const { return size_; }
    bool onDisk() const { return !path_.empty(); }
    // The temporary file holding the contents; empty when held in memory.
    const std::string& path() const { return path_; }

    // The contents held in memory, without a copy; empty when on disk.
    std::string_view contents() const { return contents_; }

    // The whole contents, from memory or from the temporary file.
    util::Result<std::string> readAll() const;

private:
    friend class MultipartParser;
    void removeTempFile() noexcept;

    std::string field_;
    std::string filename_;
    std::string contents_;  // when in memory
    std::string path_;      // when on disk
    std::uint64_t size_ = 0;
};

struct FormValue {
    std::string name;
    std::string value;
};

// The parts of a form in arrival order. Move-only: it owns the temporary
// files of its spooled file parts.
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
// Content-Type header. On failure no temporary file is left behind.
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
