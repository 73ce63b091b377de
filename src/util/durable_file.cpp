#include "util/durable_file.h"

#include "util/directory.h"
#include "util/paths.h"

#include <optional>
#include <utility>
#include <vector>

namespace util {

namespace {

constexpr mode_t kDirMode = 0755;
constexpr mode_t kFileMode = 0644;

std::unexpected<DurableWriteFailure> failed(Error error, bool stopped = false, bool atPlacement = false) {
    return std::unexpected(DurableWriteFailure{std::move(error), stopped, atPlacement});
}

}  // namespace

DurableFile::DurableFile(std::string path, Env& env, std::chrono::milliseconds spareKept, ThreadStart start)
    : path_(std::move(path)), env_(env), closer_(start), spare_(spareKept, start) {}

std::expected<void, DurableWriteFailure> DurableFile::write(std::span<const std::string_view> pieces,
                                                            Placement placement, const DurableWriteHooks& hooks) {
    std::vector<std::string> created;
    if (auto st = makeDirAll(dirName(path_), kDirMode, &created, env_); !st) return failed(st.error());
    for (const std::string& dir : created) {
        if (auto st = syncDirectory(dirName(dir), "mkdir", dir, env_); !st) return failed(st.error());
    }
    if (!created.empty() && hooks.directoriesMade) hooks.directoriesMade();
    const auto target = finalTarget(path_);
    if (!target) return failed(target.error());
    Fd replaced;
    auto written = writeTo(*target, pieces, placement, hooks, replaced);
    // Freeing the replaced file's blocks takes a while: not on the way of
    // the caller, who is likely awaited by the next write.
    closer_.close(std::move(replaced));
    return written;
}

std::expected<void, DurableWriteFailure> DurableFile::writeTo(const std::string& target,
                                                              std::span<const std::string_view> pieces,
                                                              Placement placement, const DurableWriteHooks& hooks,
                                                              Fd& replaced) {
    bool stopped = false;
    ReplaceHooks replace;
    replace.env = &env_;
    replace.replaced = &replaced;
    if (hooks.confirm) {
        replace.confirm = [&] {
            stopped = !hooks.confirm(target);
            return !stopped;
        };
    }
    if (hooks.beforeRename && target == path_) replace.beforeRename = hooks.beforeRename;
    if (!tidied_) {
        // What a killed process left beside the file goes, once, on the way.
        tidied_ = true;
        for (std::string& left : leftTemporaries(target)) spare_.remove(std::move(left));
    }
    auto file = replacementOf(target);
    if (!file) return failed(file.error());
    if (auto st = file->write(pieces); !st) return failed(st.error());
    std::string swappedOut;
    if (placement == Placement::Swap) replace.spare = &swappedOut;
    if (auto st = file->commit(replace); !st) {
        spare_.remove(std::move(swappedOut));
        return failed(st.error(), stopped, true);
    }
    if (!swappedOut.empty()) spare_.keep(std::move(swappedOut));
    return {};
}

// A new temporary file, or the spare kept by the last swap when it lies
// beside this target and nobody has it open.
Result<FileReplacement> DurableFile::replacementOf(const std::string& target) {
    if (std::string spare = spare_.take(); !spare.empty()) {
        // A spare left beside an earlier target (the link was pointed
        // elsewhere since) is of no use here.
        std::optional<FileReplacement> reused;
        if (spare.starts_with(target + ".")) reused = FileReplacement::reuse(target, spare, env_);
        if (reused) return std::move(*reused);
        spare_.remove(std::move(spare));
    }
    return FileReplacement::begin(target, kFileMode, env_);
}

void DurableFile::removeSpares() { spare_.removeAll(); }

}  // namespace util
