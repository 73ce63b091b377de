// Feeds arbitrary bodies to the multipart parser with small limits, so that
// spooling and every limit are reached, and checks that no temporary file
// outlives its form. A body comes either as a stream in pieces or held
// whole in a body spool (in memory or in its file), whose file parts must be
// ranges of it.
#include <stdlib.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "http/body_spool.h"
#include "http/multipart.h"

namespace {

class PieceReader : public http::BodyReader {
public:
    PieceReader(std::string_view data, std::size_t piece) : data_(data), piece_(piece) {}
    util::Result<std::size_t> read(char* buf, std::size_t n) override {
        std::size_t k = std::min({n, piece_, data_.size()});
        std::copy_n(data_.data(), k, buf);
        data_.remove_prefix(k);
        return k;
    }

private:
    std::string_view data_;
    std::size_t piece_;
};

// Never freed: the exit handler that removes the directory still needs it.
const std::string& tempDir() {
    static const std::string* dir = [] {
        auto* path = new std::string((std::filesystem::temp_directory_path() / "multipart-fuzz-XXXXXX").string());
        if (::mkdtemp(path->data()) == nullptr) std::abort();
        std::atexit([] { std::filesystem::remove_all(tempDir()); });
        return path;
    }();
    return *dir;
}

bool dirEmpty() {
    return std::filesystem::directory_iterator(tempDir()) == std::filesystem::directory_iterator();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    std::string_view in(reinterpret_cast<const char*>(data), size);
    std::size_t piece = static_cast<unsigned char>(in[0]) % 64 + 1;
    bool ownType = (static_cast<unsigned char>(in[1]) & 1) != 0;
    bool held = (static_cast<unsigned char>(in[1]) & 2) != 0;
    in.remove_prefix(2);

    std::string contentType = "multipart/form-data; boundary=b";
    if (ownType) {
        std::size_t nl = in.find('\n');
        if (nl == std::string_view::npos) return 0;
        contentType = std::string(in.substr(0, nl));
        in.remove_prefix(nl + 1);
    }

    http::MultipartLimits limits;
    limits.maxFileMemory = 16;
    limits.maxMemory = 4096;
    limits.partOverhead = 40;
    limits.maxParts = 20;
    limits.maxHeaderLines = 8;
    limits.tempDir = tempDir();

    auto check = [&](const util::Result<http::MultipartForm>& form, const http::BodySpool* spool) {
        if (!form) return;
        for (const auto& f : form->files()) {
            auto contents = f.readAll();
            if (!contents || contents->size() != f.size()) std::abort();
            if (f.filename().empty()) std::abort();
            if (f.filename() != "/" && f.filename().find('/') != std::string::npos) std::abort();
            if (spool == nullptr) continue;
            // A part of a held body is where it lies in the body.
            std::uint64_t offset = 0;
            if (auto span = f.fileSpan()) {
                if (span->fd != spool->fd()) std::abort();
                offset = span->offset;
            } else {
                if (f.size() > 0 && (f.contents().data() < spool->memory().data() ||
                                     f.contents().data() + f.size() > spool->memory().data() + spool->size())) {
                    std::abort();
                }
                offset = f.size() > 0 ? static_cast<std::uint64_t>(f.contents().data() - spool->memory().data()) : 0;
            }
            if (offset + f.size() > spool->size() || in.substr(offset, f.size()) != *contents) std::abort();
        }
    };
    if (held) {
        http::BodySpool spool(piece * 16, tempDir(), 0);
        for (std::size_t at = 0; at < in.size();) {
            auto room = spool.prepare();
            if (!room) std::abort();
            std::size_t n = std::min(room->size(), in.size() - at);
            std::copy_n(in.data() + at, n, room->data());
            spool.commit(n);
            at += n;
        }
        if (!spool.finish()) std::abort();
        http::SpoolReader reader(spool, nullptr);
        check(http::parseMultipartForm(contentType, reader, limits), &spool);
    } else {
        PieceReader reader(in, piece);
        check(http::parseMultipartForm(contentType, reader, limits), nullptr);
    }
    // Temporary files have no name: nothing is ever in the directory.
    if (!dirEmpty()) std::abort();
    return 0;
}
