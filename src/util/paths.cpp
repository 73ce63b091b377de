/*
 * Looks at paths in two separate ways. finalTarget asks the file system: it walks the links in the
 * last element one at a time, then resolves the final target's directory with realpath and puts
 * the file name back on. cleanPath and dirName work on the text alone and never query the disk, so
 * they cannot see links. isMissing is a single status query.
 */
#include "util/paths.h"

#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace util {

Result<std::string> finalTarget(const std::string& path) {
    constexpr int kMaxLinks = 40;  // as the kernel allows on one path
    std::string at = path;
    bool linked = false;
    for (int hops = 0;; ++hops) {
        struct stat st {};
        // A failed lstat ends the walk just as a non-link does, so a dangling link still yields
        // its target's name.
        if (::lstat(at.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) break;
        // Forty links are followed; finding a forty-first fails with ELOOP.
        if (hops == kMaxLinks) return std::unexpected(fsError("open", path, ELOOP));
        std::array<char, PATH_MAX> text{};
        const ssize_t n = ::readlink(at.c_str(), text.data(), text.size());
        if (n < 0) return std::unexpected(fsError("open", path, errno));
        // readlink cuts long text without an error, so a full buffer may hold only part of the
        // target.
        if (static_cast<std::size_t>(n) == text.size()) return std::unexpected(fsError("open", path, ENAMETOOLONG));
        const std::string_view target(text.data(), static_cast<std::size_t>(n));
        if (target.starts_with('/')) {
            at = std::string(target);
        } else {
            // Relative to the directory that holds the link.
            const std::size_t slash = at.rfind('/');
            // A link "a/b/link" holding "../c" gives "a/b/../c"; the ".." is left for realpath,
            // since b may itself be a link.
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
            // "a/../../b" becomes "../b", while "/../a" becomes "/a" because nothing lies above
            // the root.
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
    // The slash is kept so that "/a" gives "/" and not ".".
    return cleanPath(path.substr(0, slash + 1));
}

bool isMissing(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) != 0 && errno == ENOENT;
}

}  // namespace util
