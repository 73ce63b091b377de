#include "util/file_replacement.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

#include "util/directory.h"
#include "util/paths.h"

namespace util {

namespace {

int writeAll(Env& env, int fd, std::string_view data) {
    while (!data.empty()) {
        const SysResult<std::size_t> n = env.write(fd, data.data(), data.size());
        if (!n) return n.error();
        data.remove_prefix(*n);
    }
    return 0;
}

// Writes the pieces in order at the file's position, which is `at`; returns
// 0 or the errno of the failed write, and their size in `total`.
// Small pieces are gathered into one buffer first: the kernel copies one
// large block several times faster than thousands of short ones.
//
// Each block written is handed to the disk at once (without waiting), so
// most of the data is on its way by the time the caller syncs the file.
int writeAll(Env& env, int fd, std::span<const std::string_view> pieces, off_t at, std::size_t& total) {
    constexpr std::size_t kBuffer = 512 * 1024;
    total = 0;
    for (std::string_view piece : pieces) total += piece.size();
    std::string buffer;
    buffer.reserve(std::min(kBuffer, total));  // a small file needs no large block
    off_t written = at;
    auto put = [&](std::string_view data) {
        if (data.empty()) return 0;
        if (const int err = writeAll(env, fd, data); err != 0) return err;
        (void)::sync_file_range(fd, written, static_cast<off_t>(data.size()), SYNC_FILE_RANGE_WRITE);
        written += static_cast<off_t>(data.size());
        return 0;
    };
    for (std::string_view piece : pieces) {
        if (buffer.size() + piece.size() > kBuffer) {
            if (const int err = put(buffer); err != 0) return err;
            buffer.clear();
        }
        if (piece.size() >= kBuffer / 2) {
            if (const int err = put(piece); err != 0) return err;
        } else {
            buffer.append(piece);
        }
    }
    return put(buffer);
}

std::string temporaryNameFor(Env& env, const std::string& path) {
    static std::atomic<std::uint64_t> counter{0};
    std::uint64_t salt = 0;
    if (!env.fillRandom(&salt, sizeof salt)) {
        salt = static_cast<std::uint64_t>(::getpid()) << 32;
    }
    salt ^= counter.fetch_add(1, std::memory_order_relaxed);
    char suffix[32];
    std::snprintf(suffix, sizeof suffix, ".%016llx.tmp", static_cast<unsigned long long>(salt));
    return path + suffix;
}

// Whether `name` is one that temporaryNameFor makes for a file named `file`
// (both without their directory).
bool isTemporaryNameOf(std::string_view name, std::string_view file) {
    constexpr std::size_t kDigits = 16;
    constexpr std::string_view kEnd = ".tmp";
    if (name.size() != file.size() + 1 + kDigits + kEnd.size() || !name.starts_with(file) ||
        name[file.size()] != '.' || !name.ends_with(kEnd)) {
        return false;
    }
    const std::string_view digits = name.substr(file.size() + 1, kDigits);
    const auto lowerHex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); };
    return std::all_of(digits.begin(), digits.end(), lowerHex);
}

// Whether any other open file (of any process, ours included) refers to the
// file: a write lease is granted only when there is none. The lease is
// given back at once; it is a question, not a claim. Someone who opens the
// file in that moment breaks the lease, and the kernel tells the holder
// with a signal: SIGIO by default, whose default action ends the process,
// so this lease's notice is SIGURG, ignored by default.
bool openElsewhere(int fd) {
    if (::fcntl(fd, F_SETSIG, SIGURG) != 0) return true;
    if (::fcntl(fd, F_SETLEASE, F_WRLCK) != 0) return true;
    (void)::fcntl(fd, F_SETLEASE, F_UNLCK);
    return false;
}

// How many bytes from the start of the file are the same as the pieces'
// (at most `limit`, which the pieces must reach). A read that fails ends
// the match there: the rest is written again.
off_t matchingPrefix(Env& env, int fd, std::span<const std::string_view> pieces, off_t limit) {
    constexpr std::size_t kChunk = 256 * 1024;
    std::string buffer(std::min(kChunk, static_cast<std::size_t>(limit)), '\0');
    off_t at = 0;
    std::size_t piece = 0;
    std::size_t inPiece = 0;
    while (at < limit) {
        const std::size_t want = std::min(buffer.size(), static_cast<std::size_t>(limit - at));
        const SysResult<std::size_t> n = env.pread(fd, buffer.data(), want, static_cast<std::uint64_t>(at));
        if (!n || *n == 0) return at;
        const std::size_t got = *n;
        std::size_t i = 0;
        while (i < got) {
            while (piece < pieces.size() && inPiece == pieces[piece].size()) {
                ++piece;
                inPiece = 0;
            }
            if (piece == pieces.size()) return at + static_cast<off_t>(i);
            const std::string_view p = pieces[piece];
            const std::size_t len = std::min(got - i, p.size() - inPiece);
            if (std::memcmp(buffer.data() + i, p.data() + inPiece, len) != 0) {
                std::size_t k = 0;
                while (buffer[i + k] == p[inPiece + k]) ++k;
                return at + static_cast<off_t>(i + k);
            }
            i += len;
            inPiece += len;
        }
        at += static_cast<off_t>(got);
    }
    return at;
}

}  // namespace

std::vector<std::string> leftTemporaries(const std::string& path) {
    std::vector<std::string> found;
    const std::string dir = dirName(path);
    const std::size_t slash = path.rfind('/');
    const std::string_view file = std::string_view(path).substr(slash == std::string::npos ? 0 : slash + 1);
    DIR* listing = ::opendir(dir.c_str());
    if (listing == nullptr) return found;
    while (const dirent* entry = ::readdir(listing)) {
        const std::string_view name = entry->d_name;
        if (!isTemporaryNameOf(name, file)) continue;
        std::string candidate = dir + "/" + std::string(name);
        Fd fd(::open(candidate.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        struct stat st {};
        if (fd && ::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && !openElsewhere(fd.get())) {
            found.push_back(std::move(candidate));
        }
    }
    ::closedir(listing);
    return found;
}

Status replaceFile(const std::string& path, std::string_view data, mode_t newFileMode, const ReplaceHooks& hooks) {
    return replaceFile(path, std::span<const std::string_view>(&data, 1), newFileMode, hooks);
}

Status replaceFile(const std::string& path, std::span<const std::string_view> pieces, mode_t newFileMode,
                   const ReplaceHooks& hooks) {
    Env& env = hooks.env != nullptr ? *hooks.env : Env::Default();
    auto replacement = FileReplacement::begin(path, newFileMode, env);
    if (!replacement) return std::unexpected(replacement.error());
    if (auto st = replacement->write(pieces); !st) return st;
    return replacement->commit(hooks);
}

Result<FileReplacement> FileReplacement::begin(const std::string& path, mode_t newFileMode, Env& env) {
    struct stat old {};
    bool keepMode = false;
    if (::stat(path.c_str(), &old) == 0) {
        if (S_ISDIR(old.st_mode)) return std::unexpected(fsError("open", path, EISDIR));
        keepMode = true;
    }

    std::string tmp;
    SysResult<Fd> made = std::unexpected(EEXIST);
    for (int attempt = 0; attempt < 100 && !made && made.error() == EEXIST; ++attempt) {
        tmp = temporaryNameFor(env, path);
        made = env.open(tmp, O_WRONLY | O_CREAT | O_EXCL, newFileMode);
    }
    if (!made) return std::unexpected(fsError("open", path, made.error()));
    const int raw = made->get();
    FileReplacement replacement(env, path, std::move(tmp), std::move(*made));
    if (keepMode && ::fchmod(raw, old.st_mode & 07777) != 0) {
        return std::unexpected(replacement.fail("open", errno).error());
    }
    struct stat st {};
    if (::fstat(raw, &st) != 0) return std::unexpected(replacement.fail("open", errno).error());
    replacement.mode_ = st.st_mode & 07777;
    return replacement;
}

std::optional<FileReplacement> FileReplacement::reuse(const std::string& path, const std::string& spare, Env& env) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return std::nullopt;
    SysResult<Fd> fd = env.open(spare, O_RDWR | O_NOFOLLOW | O_NONBLOCK);
    if (!fd || ::fstat(fd->get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1 || openElsewhere(fd->get())) {
        return std::nullopt;
    }
    FileReplacement replacement(env, path, spare, std::move(*fd));
    replacement.mode_ = st.st_mode & 07777;
    replacement.existing_ = st.st_size;
    return replacement;
}

FileReplacement::FileReplacement(FileReplacement&& other) noexcept
    : env_(other.env_),
      path_(std::move(other.path_)),
      tmp_(std::exchange(other.tmp_, {})),
      fd_(std::move(other.fd_)),
      mode_(other.mode_),
      existing_(other.existing_) {}

FileReplacement& FileReplacement::operator=(FileReplacement&& other) noexcept {
    if (this != &other) {
        discard();
        env_ = other.env_;
        path_ = std::move(other.path_);
        tmp_ = std::exchange(other.tmp_, {});
        fd_ = std::move(other.fd_);
        mode_ = other.mode_;
        existing_ = other.existing_;
    }
    return *this;
}

void FileReplacement::discard() noexcept {
    fd_.reset();
    if (!tmp_.empty()) (void)env_->unlink(std::exchange(tmp_, {}));
}

Status FileReplacement::fail(std::string_view op, int err) {
    discard();
    return std::unexpected(fsError(op, path_, err));
}

Status FileReplacement::write(std::span<const std::string_view> pieces) {
    if (!fd_) return std::unexpected(fsError("write", path_, EBADF));
    std::size_t total = 0;
    for (std::string_view piece : pieces) total += piece.size();
    off_t same = 0;
    if (existing_ > 0) {
        same = matchingPrefix(*env_, fd_.get(), pieces, std::min(existing_, static_cast<off_t>(total)));
        if (::lseek(fd_.get(), same, SEEK_SET) < 0) return fail("write", errno);
    }
    // From the first byte that differs on: the rest of the piece it falls
    // in, then the pieces after it.
    std::size_t skip = static_cast<std::size_t>(same);
    std::size_t first = 0;
    while (first < pieces.size() && skip >= pieces[first].size()) skip -= pieces[first++].size();
    std::span<const std::string_view> after = pieces.subspan(first);
    std::string_view head;
    if (skip > 0) {
        head = after.front().substr(skip);
        after = after.subspan(1);
    }
    if (const int err = writeAll(*env_, fd_.get(), head); err != 0) return fail("write", err);
    std::size_t written = 0;
    const off_t at = same + static_cast<off_t>(head.size());
    if (const int err = writeAll(*env_, fd_.get(), after, at, written); err != 0) return fail("write", err);
    if (existing_ > static_cast<off_t>(total) && ::ftruncate(fd_.get(), static_cast<off_t>(total)) != 0) {
        return fail("write", errno);
    }
    existing_ = static_cast<off_t>(total);
    return {};
}

Status FileReplacement::commit(const ReplaceHooks& hooks) {
    if (!fd_) return std::unexpected(fsError("write", path_, EBADF));
    // The file keeps the permission bits it has now, also when they
    // changed since this replacement began.
    struct stat now {};
    const bool overFile = ::stat(path_.c_str(), &now) == 0 && S_ISREG(now.st_mode);
    if (overFile && (now.st_mode & 07777) != mode_) {
        if (::fchmod(fd_.get(), now.st_mode & 07777) != 0) return fail("open", errno);
        mode_ = now.st_mode & 07777;
    }
    Env& env = hooks.env != nullptr ? *hooks.env : *env_;
    if (auto synced = env.fsync(fd_.get()); !synced) return fail("write", synced.error());
    if (::close(fd_.release()) != 0) return fail("close", errno);
    if (hooks.confirm && !hooks.confirm()) return fail("write", EAGAIN);
    if (hooks.beforeRename) hooks.beforeRename(tmp_);
    const std::string tmp = std::exchange(tmp_, {});
    if (hooks.spare) hooks.spare->clear();
    // Only a file is swapped out; anything else at the path fails the rename.
    if (hooks.spare && overFile) {
        const SysStatus swapped = env.exchange(tmp, path_);
        if (swapped) {
            *hooks.spare = tmp;
            return syncDirectory(dirName(path_), "write", path_, env);
        }
        // No file to swap with, or a file system that cannot swap: the
        // new file is renamed over as usual.
        const int err = swapped.error();
        if (err != ENOENT && err != EINVAL && err != ENOSYS && err != EOPNOTSUPP) return renameFailed(tmp, err);
    }
    // Held open, the old file outlives the rename, so freeing its blocks is
    // left to whoever lets it go. O_PATH needs no permission to read it.
    if (hooks.replaced) *hooks.replaced = Fd(::open(path_.c_str(), O_PATH | O_CLOEXEC | O_NOFOLLOW));
    if (const SysStatus renamed = env.rename(tmp, path_); !renamed) {
        if (hooks.replaced) hooks.replaced->reset();
        return renameFailed(tmp, renamed.error());
    }
    // The rename is durable only once the directory is.
    return syncDirectory(dirName(path_), "write", path_, env);
}

Status FileReplacement::renameFailed(const std::string& tmp, int err) {
    (void)env_->unlink(tmp);
    std::string message = "rename " + tmp + " " + path_ + ": " + systemReason(err);
    return std::unexpected(Error{std::move(message)});
}

}  // namespace util
