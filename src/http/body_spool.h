#pragma once
// A request body received ahead of its handler: held in memory up to a
// budget, and past it in an unnamed temporary file, so a large or slow upload
// costs disk rather than memory. The file has no name from the start: it goes
// away with the spool (or the process) on every path.
//
// Failures: prepare() fails when the body must go to disk and cannot (no
// temporary file, a full disk); the server then hands the handler a body
// that repeats that failure. finish() fails when the staged tail cannot be
// written; readAt() when the file cannot be read.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "http/request.h"
#include "util/env.h"
#include "util/error.h"
#include "util/fd.h"

namespace http {

// Not thread-safe: one request's coroutine fills it, then its handler reads
// it. Views and descriptors it hands out live as long as the spool.
class BodySpool {
public:
    // tempDir empty: $TMPDIR, else /tmp. expectedSize sizes the first buffer.
    // env opens, writes and reads the file; it must outlive the spool.
    BodySpool(std::size_t memoryBudget, std::string tempDir, std::uint64_t expectedSize,
              util::Env& env = util::Env::Default());
    BodySpool(const BodySpool&) = delete;
    BodySpool& operator=(const BodySpool&) = delete;

    // Room for the next bytes (never empty); commit() then takes n of them.
    // Fails when the body cannot go to disk. Not after finish().
    util::Result<std::span<char>> prepare();
    void commit(std::size_t n);

    // Ends the receiving: a body on disk is then wholly in its file (the
    // staged tail written, the staging buffer freed). Harmless twice; on
    // failure the spool stays readable through readAt but not finished.
    util::Status finish();
    bool finished() const { return finished_; }

    std::uint64_t size() const { return size_; }
    bool onDisk() const { return static_cast<bool>(fd_); }

    // The body while it is held in memory; empty when on disk.
    std::string_view memory() const { return onDisk() ? std::string_view() : std::string_view(memory_.data(), size_); }
    // Once finished and on disk: the file that holds the body at its own
    // offsets (read it with pread; the spool keeps ownership). Else -1.
    int fd() const { return finished_ ? fd_.get() : -1; }

    // Copies up to n bytes from offset on; returns how many (0 at the end).
    util::Result<std::size_t> readAt(std::uint64_t offset, char* buf, std::size_t n) const;

private:
    util::Status spill();

    util::Env* env_;
    std::size_t budget_;
    std::string tempDir_;
    std::string memory_;  // the body while it fits, else the staging buffer
    std::size_t staged_ = 0;
    std::uint64_t size_ = 0;
    util::Fd fd_;
    bool finished_ = false;
};

// Reads a spool from the start; past its end it repeats the receive failure,
// if there was one, else reports the end.
class SpoolReader final : public BodyReader {
public:
    SpoolReader(const BodySpool& spool, const util::Error* failure) : spool_(spool), failure_(failure) {}
    util::Result<std::size_t> read(char* buf, std::size_t n) override;
    // The spool once it is finished.
    const BodySpool* held() const override { return spool_.finished() ? &spool_ : nullptr; }
    std::uint64_t offset() const override { return pos_; }
    // Bytes the handler has not read.
    std::uint64_t unread() const { return spool_.size() - pos_; }

private:
    const BodySpool& spool_;
    const util::Error* failure_;
    std::uint64_t pos_ = 0;
};

}  // namespace http
