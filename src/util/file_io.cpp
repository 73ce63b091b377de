#include "util/file_io.h"

#include "util/env.h"
#include "util/fd.h"
#include "util/huge_pages.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <dirent.h>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <climits>
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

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

int writeAll(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        data.remove_prefix(static_cast<std::size_t>(n));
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
int writeAll(int fd, std::span<const std::string_view> pieces, off_t at, std::size_t& total) {
    constexpr std::size_t kBuffer = 512 * 1024;
    total = 0;
    for (std::string_view piece : pieces) total += piece.size();
    std::string buffer;
    buffer.reserve(std::min(kBuffer, total));  // a small file needs no large block
    off_t written = at;
    auto put = [&](std::string_view data) {
        if (data.empty()) return 0;
        if (const int err = writeAll(fd, data); err != 0) return err;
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

std::string temporaryNameFor(const std::string& path) {
    static std::atomic<std::uint64_t> counter{0};
    std::uint64_t salt = 0;
    if (!Env::Default().fillRandom(&salt, sizeof salt)) {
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
off_t matchingPrefix(int fd, std::span<const std::string_view> pieces, off_t limit) {
    constexpr std::size_t kChunk = 256 * 1024;
    std::string buffer(std::min(kChunk, static_cast<std::size_t>(limit)), '\0');
    off_t at = 0;
    std::size_t piece = 0;
    std::size_t inPiece = 0;
    while (at < limit) {
        const std::size_t want = std::min(buffer.size(), static_cast<std::size_t>(limit - at));
        ssize_t n;
        do {
            n = ::pread(fd, buffer.data(), want, at);
        } while (n < 0 && errno == EINTR);
        if (n <= 0) return at;
        const auto got = static_cast<std::size_t>(n);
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

Status syncDirectoryWith(Env& env, const std::string& dir, std::string_view op, std::string_view reported) {
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // A directory we may write but not read cannot be opened for syncing;
    // that is no failure of the data.
    if (fd < 0) return {};
    const SysStatus synced = env.fsync(fd);
    ::close(fd);
    // Some file systems cannot sync a directory at all.
    if (!synced && synced.error() != EINVAL) return std::unexpected(fsError(op, reported, synced.error()));
    return {};
}

}  // namespace

Status syncDirectory(const std::string& dir, std::string_view op, std::string_view reported) {
    return syncDirectoryWith(Env::Default(), dir, op, reported);
}

FileStamp stampOf(const std::string& path) {
    FileStamp stamp;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) stamp.kind = FileStamp::Kind::Missing;
        return stamp;
    }
    stamp.kind = S_ISREG(st.st_mode) ? FileStamp::Kind::Regular : FileStamp::Kind::Other;
    stamp.dev = st.st_dev;
    stamp.ino = st.st_ino;
    stamp.size = st.st_size;
    stamp.links = st.st_nlink;
    stamp.mode = st.st_mode;
    stamp.mtime = st.st_mtim;
    stamp.ctime = st.st_ctim;
    return stamp;
}

Result<std::string> finalTarget(const std::string& path) {
    constexpr int kMaxLinks = 40;  // as the kernel allows on one path
    std::string at = path;
    bool linked = false;
    for (int hops = 0;; ++hops) {
        struct stat st {};
        if (::lstat(at.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) break;
        if (hops == kMaxLinks) return std::unexpected(fsError("open", path, ELOOP));
        std::array<char, PATH_MAX> text{};
        const ssize_t n = ::readlink(at.c_str(), text.data(), text.size());
        if (n < 0) return std::unexpected(fsError("open", path, errno));
        if (static_cast<std::size_t>(n) == text.size()) return std::unexpected(fsError("open", path, ENAMETOOLONG));
        const std::string_view target(text.data(), static_cast<std::size_t>(n));
        if (target.starts_with('/')) {
            at = std::string(target);
        } else {
            // Relative to the directory that holds the link.
            const std::size_t slash = at.rfind('/');
            at = (slash == std::string::npos ? std::string() : at.substr(0, slash + 1)) + std::string(target);
        }
        linked = true;
    }
    if (!linked) return path;
    const std::size_t slash = at.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : at.substr(0, slash);
    const std::string base = slash == std::string::npos ? at : at.substr(slash + 1);
    if (base.empty() || base == "." || base == "..") return std::unexpected(fsError("open", path, EISDIR));
    char* real = ::realpath(dir.c_str(), nullptr);
    if (real == nullptr) return std::unexpected(fsError("open", path, errno));
    std::string resolved = real;
    std::free(real);
    if (resolved != "/") resolved += '/';
    return resolved + base;
}

std::string cleanPath(std::string_view path) {
    const bool rooted = !path.empty() && path.front() == '/';
    std::vector<std::string_view> parts;
    std::size_t pos = 0;
    while (pos <= path.size()) {
        std::size_t next = path.find('/', pos);
        if (next == std::string_view::npos) next = path.size();
        const std::string_view part = path.substr(pos, next - pos);
        pos = next + 1;
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            if (!parts.empty() && parts.back() != "..") {
                parts.pop_back();
            } else if (!rooted) {
                parts.push_back(part);
            }
            continue;
        }
        parts.push_back(part);
    }
    if (parts.empty()) return std::string(rooted ? "/" : ".");
    std::string out;
    if (rooted) out += '/';
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) out += '/';
        out.append(parts[i]);
    }
    return out;
}

std::string dirName(std::string_view path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string_view::npos) return ".";
    return cleanPath(path.substr(0, slash + 1));
}

bool isMissing(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) != 0 && errno == ENOENT;
}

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

Status makeDirAll(const std::string& path, mode_t mode, std::vector<std::string>* created) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return {};
        return std::unexpected(fsError("mkdir", path, ENOTDIR));
    }
    // Make sure the parent exists, then this element.
    std::size_t end = path.size();
    while (end > 0 && path[end - 1] == '/') --end;
    std::size_t start = end;
    while (start > 0 && path[start - 1] != '/') --start;
    if (start > 1) {
        if (auto parent = makeDirAll(path.substr(0, start - 1), mode, created); !parent) return parent;
    }
    if (::mkdir(path.c_str(), mode) != 0) {
        const int err = errno;
        // Someone else may have made it meanwhile.
        if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
        return std::unexpected(fsError("mkdir", path, err));
    }
    if (created) created->push_back(path);
    return {};
}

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
    auto replacement = FileReplacement::begin(path, newFileMode);
    if (!replacement) return std::unexpected(replacement.error());
    if (auto st = replacement->write(pieces); !st) return st;
    return replacement->commit(hooks);
}

Result<FileReplacement> FileReplacement::begin(const std::string& path, mode_t newFileMode) {
    struct stat old {};
    bool keepMode = false;
    if (::stat(path.c_str(), &old) == 0) {
        if (S_ISDIR(old.st_mode)) return std::unexpected(fsError("open", path, EISDIR));
        keepMode = true;
    }

    std::string tmp;
    int raw = -1;
    for (int attempt = 0; attempt < 100 && raw < 0; ++attempt) {
        tmp = temporaryNameFor(path);
        raw = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, newFileMode);
        if (raw < 0 && errno != EEXIST && errno != EINTR) break;
    }
    if (raw < 0) return std::unexpected(fsError("open", path, errno));
    FileReplacement replacement(path, std::move(tmp), Fd(raw));
    if (keepMode && ::fchmod(raw, old.st_mode & 07777) != 0) {
        return std::unexpected(replacement.fail("open", errno).error());
    }
    struct stat made {};
    if (::fstat(raw, &made) != 0) return std::unexpected(replacement.fail("open", errno).error());
    replacement.mode_ = made.st_mode & 07777;
    return replacement;
}

std::optional<FileReplacement> FileReplacement::reuse(const std::string& path, const std::string& spare) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return std::nullopt;
    Fd fd(::open(spare.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1 || openElsewhere(fd.get())) {
        return std::nullopt;
    }
    FileReplacement replacement(path, spare, std::move(fd));
    replacement.mode_ = st.st_mode & 07777;
    replacement.existing_ = st.st_size;
    return replacement;
}

FileReplacement::FileReplacement(FileReplacement&& other) noexcept
    : path_(std::move(other.path_)),
      tmp_(std::exchange(other.tmp_, {})),
      fd_(std::move(other.fd_)),
      mode_(other.mode_),
      existing_(other.existing_) {}

FileReplacement& FileReplacement::operator=(FileReplacement&& other) noexcept {
    if (this != &other) {
        discard();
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
    if (!tmp_.empty()) ::unlink(std::exchange(tmp_, {}).c_str());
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
        same = matchingPrefix(fd_.get(), pieces, std::min(existing_, static_cast<off_t>(total)));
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
    if (const int err = writeAll(fd_.get(), head); err != 0) return fail("write", err);
    std::size_t written = 0;
    const off_t at = same + static_cast<off_t>(head.size());
    if (const int err = writeAll(fd_.get(), after, at, written); err != 0) return fail("write", err);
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
    Env& env = hooks.env != nullptr ? *hooks.env : Env::Default();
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
            return syncDirectoryWith(env, dirName(path_), "write", path_);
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
    return syncDirectoryWith(env, dirName(path_), "write", path_);
}

Status FileReplacement::renameFailed(const std::string& tmp, int err) {
    ::unlink(tmp.c_str());
    std::string message = "rename " + tmp + " " + path_ + ": " + systemReason(err);
    return std::unexpected(Error{std::move(message)});
}

}  // namespace util
