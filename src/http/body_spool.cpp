/*
 * Collects a body through repeated prepare and commit calls, growing one buffer up to the budget
 * and then moving it to a file. From then on the buffer only stages bytes between writes, so size_
 * counts everything committed and size_ - staged_ is where the file's part ends. Reads use that
 * boundary to join both parts.
 */
#include "http/body_spool.h"

#include <algorithm>
#include <cstring>

#include "util/env.h"

namespace http {

namespace {

constexpr std::size_t kFirstBuffer = 16 * 1024;
constexpr std::size_t kStagingBuffer = 64 * 1024;
constexpr std::string_view kWhat = "request body";

}  // namespace

BodySpool::BodySpool(std::size_t memoryBudget, std::string tempDir, std::uint64_t expectedSize, util::Env& env)
    : env_(&env), budget_(std::max<std::size_t>(memoryBudget, 1)), tempDir_(std::move(tempDir)) {
    // The expected size is capped by the budget, so a large announced length cannot reserve more
    // than that up front.
    std::size_t first = static_cast<std::size_t>(std::min<std::uint64_t>(expectedSize, budget_));
    memory_.resize(first > 0 ? first : std::min(kFirstBuffer, budget_));
}

util::Result<std::span<char>> BodySpool::prepare() {
    if (staged_ == memory_.size()) {
        if (!fd_ && memory_.size() < budget_) {
            // With a budget of 100 KiB and no expected size, the buffer goes 16, 32, 64, 100 KiB
            // before it spills.
            memory_.resize(std::min(budget_, std::max(memory_.size() * 2, kFirstBuffer)));
        } else if (!fd_) {
            if (auto st = spill(); !st) return std::unexpected(st.error());
        } else {
            auto st = util::writeAll(*env_, fd_.get(), memory_.data(), staged_, kWhat);
            staged_ = 0;
            if (!st) return std::unexpected(st.error());
        }
    }
    return std::span<char>(memory_.data() + staged_, memory_.size() - staged_);
}

util::Status BodySpool::spill() {
    auto fd = env_->openUnnamedFile(env_->temporaryDirectory(tempDir_));
    if (!fd) return std::unexpected(fd.error());
    // Set only once the open succeeded; until then the body still counts as held in memory.
    fd_ = std::move(*fd);
    auto st = util::writeAll(*env_, fd_.get(), memory_.data(), staged_, kWhat);
    staged_ = 0;
    std::string(kStagingBuffer, '\0').swap(memory_);
    return st;
}

void BodySpool::commit(std::size_t n) {
    size_ += n;
    staged_ += n;
}

util::Status BodySpool::finish() {
    if (finished_) return {};
    if (fd_) {
        if (auto st = util::writeAll(*env_, fd_.get(), memory_.data(), staged_, kWhat); !st) return st;
        // Cleared only after a successful write, so that after a failure readAt still finds the
        // tail in memory.
        staged_ = 0;
        std::string().swap(memory_);
    }
    finished_ = true;
    return {};
}

util::Result<std::size_t> BodySpool::readAt(std::uint64_t offset, char* buf, std::size_t n) const {
    if (offset >= size_) return std::size_t{0};
    n = static_cast<std::size_t>(std::min<std::uint64_t>(n, size_ - offset));
    if (!fd_) {
        std::memcpy(buf, memory_.data() + offset, n);
        return n;
    }
    // The tail may still be staged in memory.
    const std::uint64_t inFile = size_ - staged_;
    // With 70000 bytes in the file and 30000 staged, reading 20000 at 60000 takes 10000 from each.
    std::size_t fromFile = offset < inFile ? static_cast<std::size_t>(std::min<std::uint64_t>(n, inFile - offset)) : 0;
    if (auto st = util::readExactlyAt(*env_, fd_.get(), offset, buf, fromFile, kWhat); !st) {
        return std::unexpected(st.error());
    }
    if (fromFile < n) {
        std::size_t from = static_cast<std::size_t>(offset + fromFile - inFile);
        std::memcpy(buf + fromFile, memory_.data() + from, n - fromFile);
    }
    return n;
}

util::Result<std::size_t> SpoolReader::read(char* buf, std::size_t n) {
    if (n == 0) return std::size_t{0};
    auto got = spool_.readAt(pos_, buf, n);
    if (!got) return got;
    // Bytes that arrived before the failure are handed out first. Zero means the end here, because
    // n == 0 has already returned.
    if (*got == 0 && failure_ != nullptr) return std::unexpected(*failure_);
    pos_ += *got;
    return got;
}

}  // namespace http
