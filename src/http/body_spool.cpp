#include "http/body_spool.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace http {

namespace {

constexpr std::size_t kFirstBuffer = 16 * 1024;
constexpr std::size_t kStagingBuffer = 64 * 1024;

std::string tempDirectory(const std::string& given) {
    if (!given.empty()) return given;
    const char* env = std::getenv("TMPDIR");
    return env != nullptr && *env != '\0' ? std::string(env) : std::string("/tmp");
}

// A file with no name in dir: O_TMPFILE where the file system has it, else a
// named one unlinked at once.
util::Result<int> openUnnamedFile(const std::string& dir) {
    int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0) return fd;
    std::string path = dir + "/body-XXXXXX";
    fd = ::mkostemp(path.data(), O_CLOEXEC);
    if (fd < 0) return std::unexpected(util::fsError("open", path, errno));
    ::unlink(path.c_str());
    return fd;
}

util::Status writeAll(int fd, const char* data, std::size_t n) {
    while (n > 0) {
        ssize_t k = ::write(fd, data, n);
        if (k < 0 && errno == EINTR) continue;
        if (k < 0) return std::unexpected(util::fsError("write", "request body", errno));
        data += k;
        n -= static_cast<std::size_t>(k);
    }
    return {};
}

}  // namespace

BodySpool::BodySpool(std::size_t memoryBudget, std::string tempDir, std::uint64_t expectedSize)
    : budget_(std::max<std::size_t>(memoryBudget, 1)), tempDir_(std::move(tempDir)) {
    std::size_t first = static_cast<std::size_t>(std::min<std::uint64_t>(expectedSize, budget_));
    memory_.resize(first > 0 ? first : std::min(kFirstBuffer, budget_));
}

BodySpool::~BodySpool() {
    if (fd_ >= 0) ::close(fd_);
}

util::Result<std::span<char>> BodySpool::prepare() {
    if (staged_ == memory_.size()) {
        if (fd_ < 0 && memory_.size() < budget_) {
            memory_.resize(std::min(budget_, std::max(memory_.size() * 2, kFirstBuffer)));
        } else if (fd_ < 0) {
            if (auto st = spill(); !st) return std::unexpected(st.error());
        } else {
            auto st = writeAll(fd_, memory_.data(), staged_);
            staged_ = 0;
            if (!st) return std::unexpected(st.error());
        }
    }
    return std::span<char>(memory_.data() + staged_, memory_.size() - staged_);
}

util::Status BodySpool::spill() {
    auto fd = openUnnamedFile(tempDirectory(tempDir_));
    if (!fd) return std::unexpected(fd.error());
    fd_ = *fd;
    auto st = writeAll(fd_, memory_.data(), staged_);
    staged_ = 0;
    std::string(kStagingBuffer, '\0').swap(memory_);
    return st;
}

void BodySpool::commit(std::size_t n) {
    size_ += n;
    staged_ += n;
}

util::Result<std::size_t> BodySpool::readAt(std::uint64_t offset, char* buf, std::size_t n) const {
    if (offset >= size_) return std::size_t{0};
    n = static_cast<std::size_t>(std::min<std::uint64_t>(n, size_ - offset));
    if (fd_ < 0) {
        std::memcpy(buf, memory_.data() + offset, n);
        return n;
    }
    // The tail may still be staged in memory.
    const std::uint64_t inFile = size_ - staged_;
    std::size_t done = 0;
    while (done < n && offset + done < inFile) {
        std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(n - done, inFile - offset - done));
        ssize_t k = ::pread(fd_, buf + done, want, static_cast<off_t>(offset + done));
        if (k < 0 && errno == EINTR) continue;
        if (k < 0) return std::unexpected(util::fsError("read", "request body", errno));
        if (k == 0) return std::unexpected(util::Error{"read request body: unexpected end of file"});
        done += static_cast<std::size_t>(k);
    }
    if (done < n) {
        std::size_t from = static_cast<std::size_t>(offset + done - inFile);
        std::memcpy(buf + done, memory_.data() + from, n - done);
        done = n;
    }
    return done;
}

util::Result<std::size_t> SpoolReader::read(char* buf, std::size_t n) {
    if (n == 0) return std::size_t{0};
    auto got = spool_.readAt(pos_, buf, n);
    if (!got) return got;
    if (*got == 0 && failure_ != nullptr) return std::unexpected(*failure_);
    pos_ += *got;
    return got;
}

}  // namespace http
