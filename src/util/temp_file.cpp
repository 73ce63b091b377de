/*
 * Forwards the free functions to the default Env and manages a private directory whose lifetime
 * follows its owning object. A PrivateDirectory owns the directory named by path_, and an empty
 * path_ means it owns nothing. Moves and remove() empty path_, so one object at a time is
 * responsible for the deletion.
 */
#include "util/temp_file.h"

#include <dirent.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <utility>
#include <vector>

#include "util/env.h"

namespace util {

std::string temporaryDirectory(std::string_view given) { return Env::Default().temporaryDirectory(given); }

Result<Fd> openUnnamedFile(const std::string& dir) { return Env::Default().openUnnamedFile(dir); }

Status writeAll(int fd, const char* data, std::size_t n, std::string_view what) {
    return writeAll(Env::Default(), fd, data, n, what);
}

Status readExactlyAt(int fd, std::uint64_t offset, char* buf, std::size_t n, std::string_view what) {
    return readExactlyAt(Env::Default(), fd, offset, buf, n, what);
}

Result<PrivateDirectory> PrivateDirectory::create(const std::string& prefix) {
    // mkdtemp makes the directory with mode 0700 whatever the umask.
    std::string path = temporaryDirectory() + "/" + prefix + "-XXXXXX";
    // mkdtemp overwrites the X's in place, so path holds the real name afterwards.
    if (::mkdtemp(path.data()) == nullptr) return std::unexpected(fsError("mkdir", path, errno));
    return PrivateDirectory(std::move(path));
}

PrivateDirectory::PrivateDirectory(PrivateDirectory&& other) noexcept : path_(std::exchange(other.path_, {})) {}

PrivateDirectory& PrivateDirectory::operator=(PrivateDirectory&& other) noexcept {
    if (this != &other) {
        // The directory held so far is deleted first; its name would otherwise be lost.
        remove();
        path_ = std::exchange(other.path_, {});
    }
    return *this;
}

PrivateDirectory::~PrivateDirectory() { remove(); }

void PrivateDirectory::remove() noexcept {
    if (path_.empty()) return;
    // Clearing path_ first makes a repeated call, or the destructor after it, return at once.
    const std::string path = std::exchange(path_, {});
    // Only the files the writer left directly inside; it makes no subdirectories.
    if (DIR* d = ::opendir(path.c_str())) {
        // Names are gathered before any unlink, so the directory does not change while readdir
        // walks it.
        std::vector<std::string> names;
        while (dirent* e = ::readdir(d)) {
            std::string name = e->d_name;
            if (name != "." && name != "..") names.push_back(std::move(name));
        }
        ::closedir(d);
        for (const std::string& name : names) ::unlink((path + "/" + name).c_str());
    }
    ::rmdir(path.c_str());
}

}  // namespace util
