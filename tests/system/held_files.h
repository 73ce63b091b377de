#pragma once
// The files a running process holds open directly in a directory, seen through
// /proc/<pid>/fd: whether each still has a name there, and how much disk
// they take together.
#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <set>
#include <string>

namespace systemtest {

struct HeldFiles {
    std::size_t count = 0;   // descriptors into the directory
    std::size_t named = 0;   // of them, files that still have a name
    std::uint64_t bytes = 0;  // the sizes of the distinct files
    std::set<ino_t> inodes;
};

// Files in except (say, ones inherited from the test: a lock file) are
// left out.
inline HeldFiles heldFilesIn(pid_t pid, const std::filesystem::path& dir, const std::set<ino_t>& except = {}) {
    namespace fs = std::filesystem;
    HeldFiles held;
    std::error_code ec;
    const std::string prefix = dir.string() + "/";
    for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end; !ec && it != end;
         it.increment(ec)) {
        std::error_code linkError;
        const std::string target = fs::read_symlink(it->path(), linkError).string();
        // Directly in the directory, not below it.
        if (linkError || !target.starts_with(prefix) || target.find('/', prefix.size()) != std::string::npos) continue;
        struct stat st {};
        if (::stat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode) || except.contains(st.st_ino)) continue;
        ++held.count;
        if (!target.ends_with(" (deleted)")) ++held.named;
        if (held.inodes.insert(st.st_ino).second) held.bytes += static_cast<std::uint64_t>(st.st_size);
    }
    return held;
}

}  // namespace systemtest
