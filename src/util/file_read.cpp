#include "util/file_read.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "util/fd.h"
#include "util/huge_pages.h"

namespace util {

namespace {

int openRead(const std::string& path) {
    int fd;
    do {
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

// read(2) that retries on EINTR; returns bytes read, 0 at the end, -1 on failure.
ssize_t readSome(int fd, char* buf, std::size_t len) {
    ssize_t n;
    do {
        n = ::read(fd, buf, len);
    } while (n < 0 && errno == EINTR);
    return n;
}

// Reads from fd until the end into out, whose first `have` bytes hold
// content already and whose size is the room to fill. When the room is
// used up, a small probe read decides whether to grow: usually the file
// ends exactly there.
Status readRest(int fd, const std::string& path, std::string& out, std::size_t have) {
    auto failed = [&](int err) -> Status {
        out.clear();
        return std::unexpected(fsError("read", path, err));
    };
    for (;;) {
        if (have == out.size()) {
            char probe[4096];
            const ssize_t n = readSome(fd, probe, sizeof probe);
            if (n < 0) return failed(errno);
            if (n == 0) break;
            out.resize(std::max<std::size_t>(out.size() * 2, have + 65536));
            std::memcpy(out.data() + have, probe, static_cast<std::size_t>(n));
            have += static_cast<std::size_t>(n);
            continue;
        }
        const ssize_t n = readSome(fd, out.data() + have, out.size() - have);
        if (n < 0) return failed(errno);
        if (n == 0) break;
        have += static_cast<std::size_t>(n);
    }
    out.resize(have);
    return {};
}

// Sizes out to n bytes for a read to fill, without zeroing them first; a
// large text goes into huge pages (see huge_pages.h).
void makeRoom(std::string& out, std::size_t n) {
    out.resize_and_overwrite(n, [](char* p, std::size_t size) {
        adviseHugePages(p, size);
        return size;
    });
}

std::size_t sizeHint(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
        return static_cast<std::size_t>(st.st_size);
    }
    return 0;
}

}  // namespace

Result<std::string> readFile(const std::string& path) {
    const int raw = openRead(path);
    if (raw < 0) return std::unexpected(fsError("open", path, errno));
    Fd fd(raw);
    std::string out;
    makeRoom(out, sizeHint(fd.get()));
    if (auto st = readRest(fd.get(), path, out, 0); !st) return std::unexpected(st.error());
    return out;
}

Result<bool> readFileIfChanged(const std::string& path, std::string_view known, std::string& out) {
    const int raw = openRead(path);
    if (raw < 0) return std::unexpected(fsError("open", path, errno));
    Fd fd(raw);

    // Compare chunk by chunk against what we know; only a difference makes
    // us keep the bytes. The size is a hint only: the file is read to its end.
    const std::size_t hint = sizeHint(fd.get());
    if (hint == known.size()) {
        constexpr std::size_t kChunk = 64 * 1024;
        char buf[kChunk];
        std::size_t matched = 0;
        for (;;) {
            const ssize_t n = readSome(fd.get(), buf, kChunk);
            if (n < 0) return std::unexpected(fsError("read", path, errno));
            const auto got = static_cast<std::size_t>(n);
            if (got == 0) {
                if (matched == known.size()) return false;
                out.assign(known.substr(0, matched));  // the file shrank
                return true;
            }
            if (matched + got <= known.size() && std::memcmp(buf, known.data() + matched, got) == 0) {
                matched += got;
                continue;
            }
            // Different: the content so far is the matched prefix plus this chunk.
            out.clear();
            out.reserve(std::max(known.size(), matched + got));
            out.append(known.substr(0, matched));
            out.append(buf, got);
            const std::size_t have = out.size();
            out.resize(out.capacity());
            if (auto st = readRest(fd.get(), path, out, have); !st) return std::unexpected(st.error());
            return true;
        }
    }
    out.clear();
    makeRoom(out, hint);
    if (auto st = readRest(fd.get(), path, out, 0); !st) return std::unexpected(st.error());
    return true;
}

}  // namespace util
