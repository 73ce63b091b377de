// Edits made to the data file behind the store's back, by other programs:
// the very next operation must answer as the file is now, with the watch and
// with the byte-compare fallback alike.
#include "storage/file_customer_storage.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "models/customer_json.h"
#include "storage/store_test_support.h"
#include "support/watch_flood.h"
#include "util/file_read.h"
#include "util/file_stamp.h"
#include "util/paths.h"

namespace fs = std::filesystem;
using models::Customer;

namespace {

using storetest::encode;
using storetest::kPath;
using storetest::named;
using storetest::readAll;

// Writes with plain system calls, in place: the file keeps its inode.
void writeInPlace(const std::string& path, const std::string& content, int flags = O_TRUNC) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | flags, 0644);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(::write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
    ::close(fd);
}

// What any reader of the file must get now: the records, or the failure
// message of reading them.
struct Expected {
    std::optional<std::vector<Customer>> records;
    std::string failure;
};

Expected fromDisk() {
    if (util::isMissing(kPath)) return {std::vector<Customer>{}, {}};
    auto bytes = util::readFile(kPath);
    if (!bytes) return {std::nullopt, bytes.error().message};
    auto decoded = models::decodeCustomerFile(*bytes);
    if (!decoded) return {std::nullopt, decoded.error().message};
    return {std::move(*decoded), {}};
}

void expectAnswersAsDisk(storage::FileCustomerStorage& store, const std::string& step) {
    const Expected want = fromDisk();
    auto all = store.GetAllCustomers();
    if (!want.records) {
        ASSERT_FALSE(all) << step;
        EXPECT_EQ(all.error().message, want.failure) << step;
        EXPECT_EQ(store.GetCustomerByID("x").error().message, want.failure) << step;
        return;
    }
    ASSERT_TRUE(all) << step << ": " << all.error().message;
    EXPECT_EQ(**all, *want.records) << step;
    for (const Customer& c : *want.records) {
        auto found = store.GetCustomerByID(c.ID);
        ASSERT_TRUE(found && *found) << step << " " << c.ID;
        EXPECT_EQ(**found, c) << step;  // the first one with that identifier, as on disk
        break;
    }
    EXPECT_EQ(*store.GetCustomerByID("no-such-id"), std::nullopt) << step;
}

class OutsideEditTest : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override { ASSERT_NO_FATAL_FAILURE(workdir_.enter("outside_edit_test")); }
    void TearDown() override { workdir_.leave(); }
    storage::StoreOptions options() const {
        storage::StoreOptions o;
        o.watchFile = GetParam();
        return o;
    }

    storetest::WorkingDirectory workdir_;
};

struct Edit {
    std::string name;
    std::function<void()> run;
};

// Each edit follows a read that cached the file; the next read must see it.
TEST_P(OutsideEditTest, NextOperationSeesEveryKindOfEdit) {
    storage::FileCustomerStorage store(kPath, options());
    ASSERT_TRUE(store.CreateCustomer(named("a", "Ann")));
    ASSERT_TRUE(store.CreateCustomer(named("b", "Bob")));

    const std::vector<Edit> edits = {
        {"same size in place", [] {
             std::string bytes = readAll(kPath);
             bytes[bytes.find("Bob")] = 'R';
             writeInPlace(kPath, bytes);
         }},
        {"one byte overwritten without truncation", [] {
             const std::string bytes = readAll(kPath);
             const int fd = ::open(kPath.c_str(), O_WRONLY);
             ASSERT_EQ(::pwrite(fd, "S", 1, static_cast<off_t>(bytes.find("Rob"))), 1);
             ::close(fd);
         }},
        {"replaced by rename", [] {
             writeInPlace("data/incoming", encode({named("c", "Cid"), named("a", "Ann2")}));
             ASSERT_EQ(::rename("data/incoming", kPath.c_str()), 0);
         }},
        {"appended to (still valid)", [] { writeInPlace(kPath, "\n\n", O_APPEND); }},
        {"appended to (now malformed)", [] { writeInPlace(kPath, " x", O_APPEND); }},
        {"mended", [] { writeInPlace(kPath, encode({named("d", "Dee")})); }},
        {"truncated to half", [] { ASSERT_EQ(::truncate(kPath.c_str(), 10), 0); }},
        {"truncated to nothing", [] { ASSERT_EQ(::truncate(kPath.c_str(), 0), 0); }},
        {"written anew", [] { writeInPlace(kPath, encode({named("e", "Eve"), named("e", "Eve2")})); }},
        {"malformed", [] { writeInPlace(kPath, "[}"); }},
        {"null", [] { writeInPlace(kPath, "null"); }},
        {"deleted", [] { ASSERT_EQ(::unlink(kPath.c_str()), 0); }},
        {"created again", [] { writeInPlace(kPath, encode({named("f", "Fay")})); }},
        {"directory deleted", [] { fs::remove_all("data"); }},
        {"directory recreated with a file", [] {
             fs::create_directory("data");
             writeInPlace(kPath, encode({named("g", "Gus")}));
         }},
        {"directory renamed away and another moved in", [] {
             fs::create_directory("other");
             writeInPlace("other/customers.json", encode({named("h", "Hal")}));
             fs::rename("data", "old");
             fs::rename("other", "data");
         }},
        {"old directory edited (no longer ours)", [] { writeInPlace("old/customers.json", "[}"); }},
        {"file replaced by a directory", [] {
             ASSERT_EQ(::unlink(kPath.c_str()), 0);
             fs::create_directory(kPath);
         }},
        {"directory replaced by a regular file", [] {
             fs::remove_all("data");
             writeInPlace("data", "not a directory");
         }},
        {"back to normal", [] {
             ASSERT_EQ(::unlink("data"), 0);
             fs::create_directory("data");
             writeInPlace(kPath, encode({named("i", "Ida")}));
         }},
    };
    for (const Edit& edit : edits) {
        expectAnswersAsDisk(store, "before: " + edit.name);  // the store has the file cached
        edit.run();
        expectAnswersAsDisk(store, edit.name);
    }
}

// A rewrite of the same size right after a read usually keeps the file's
// size and times: only the change events tell.
TEST_P(OutsideEditTest, RepeatedSameSizeRewritesAreAllSeen) {
    storage::FileCustomerStorage store(kPath, options());
    ASSERT_TRUE(store.CreateCustomer(named("a", "N000")));
    int sameStamp = 0;
    for (int round = 1; round <= 200; ++round) {
        ASSERT_TRUE(store.GetAllCustomers());
        const util::FileStamp before = util::stampOf(kPath);
        char name[8];
        std::snprintf(name, sizeof name, "N%03d", round);
        writeInPlace(kPath, encode({named("a", name)}));
        if (util::stampOf(kPath) == before) ++sameStamp;
        auto all = store.GetAllCustomers();
        ASSERT_TRUE(all);
        ASSERT_EQ((*all)->at(0).CustomerName, name) << "round " << round;
    }
    RecordProperty("rewrites_with_unchanged_status", sameStamp);
}

// Changes build on the file as it is, not on what was cached.
TEST_P(OutsideEditTest, ChangesApplyToTheEditedFile) {
    storage::FileCustomerStorage store(kPath, options());
    ASSERT_TRUE(store.CreateCustomer(named("a", "Ann")));
    writeInPlace(kPath, encode({named("x", "Xan"), named("a", "Ann")}));
    ASSERT_TRUE(store.CreateCustomer(named("b", "Bob")));
    EXPECT_EQ(readAll(kPath), encode({named("x", "Xan"), named("a", "Ann"), named("b", "Bob")}));

    writeInPlace(kPath, encode({named("y", "Yul")}));
    ASSERT_TRUE(store.UpdateCustomer("a", {}));  // gone now: nothing to do
    EXPECT_EQ(readAll(kPath), encode({named("y", "Yul")}));
    ASSERT_TRUE(store.DeleteCustomer("y"));
    EXPECT_EQ(readAll(kPath), "[]");

    writeInPlace(kPath, "[}");
    EXPECT_FALSE(store.CreateCustomer(named("c", "Cid")));
    EXPECT_EQ(readAll(kPath), "[}");
}

// Permission bits bind only an unprivileged user: as root, the case runs in
// a child process that gave up its privileges.
TEST_P(OutsideEditTest, UnreadableFileIsDeniedAndReadableAgainAfterwards) {
    const bool watch = GetParam();
    auto scenario = [watch]() -> int {
        std::string pattern = (fs::temp_directory_path() / "outside_edit_perm.XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) return 10;
        if (::chdir(pattern.c_str()) != 0) return 11;
        int code = 0;
        {
            storage::StoreOptions o;
            o.watchFile = watch;
            storage::FileCustomerStorage store(kPath, o);
            if (!store.CreateCustomer(named("a", "Ann"))) code = 12;
            if (!code && !store.GetAllCustomers()) code = 13;
            if (!code && ::chmod(kPath.c_str(), 0) != 0) code = 14;
            const std::string denied = "open ./data/customers.json: permission denied";
            if (!code) {
                auto all = store.GetAllCustomers();
                if (all || all.error().message != denied) code = 15;
                auto found = store.GetCustomerByID("a");
                if (found || found.error().message != denied) code = 16;
                auto created = store.CreateCustomer(named("b", "Bob"));
                if (created || created.error().message != denied) code = 17;
            }
            if (!code && ::chmod(kPath.c_str(), 0644) != 0) code = 18;
            if (!code) {
                auto all = store.GetAllCustomers();
                if (!all || (*all)->size() != 1) code = 19;
            }
            if (!code && ::chmod("data", 0) != 0) code = 20;
            if (!code) {
                auto all = store.GetAllCustomers();
                if (all || all.error().message != denied) code = 21;
            }
            (void)::chmod("data", 0755);
        }
        std::error_code ec;
        fs::remove_all(pattern, ec);
        return code;
    };
    if (::geteuid() != 0) {
        EXPECT_EQ(scenario(), 0);
        return;
    }
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
        ::_exit(scenario());
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the step that failed, see the scenario's codes";
}

INSTANTIATE_TEST_SUITE_P(Modes, OutsideEditTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Watched" : "ReadEveryTime"; });

// During our own save, after its rename, events for other files fill the
// watch's queue past its end and another program then rewrites the file:
// its event is lost with the rest. The store must not take the file it
// saved for the file on disk.
TEST(WatchOverflowTest, EditLostInAFullQueueIsSeen) {
    storetest::WorkingDirectory workdir;
    ASSERT_NO_FATAL_FAILURE(workdir.enter("watch_overflow_test"));
    const std::string edited = encode({named("a", "Ann"), named("x", "Xia")});
    // Right after the save's rename, when asked to: the flood, then the edit.
    struct FloodAfterRename : util::PosixEnv {
        const std::string& edited;
        std::atomic<bool> flood{false};
        explicit FloodAfterRename(const std::string& e) : edited(e) {}
        util::SysStatus rename(const std::string& from, const std::string& to) override {
            auto renamed = PosixEnv::rename(from, to);
            if (renamed && flood.exchange(false)) {
                EXPECT_TRUE(testsupport::floodWatchQueue("data"));
                writeInPlace(kPath, edited);
            }
            return renamed;
        }
    } env(edited);
    storage::StoreOptions o;
    o.spareKept = std::chrono::milliseconds(0);  // every save renames its file in
    o.env = &env;
    storage::FileCustomerStorage store(kPath, o);
    ASSERT_TRUE(store.CreateCustomer(named("a", "Ann")));
    env.flood = true;
    ASSERT_TRUE(store.CreateCustomer(named("b", "Bob")));
    EXPECT_FALSE(env.flood);
    EXPECT_EQ(**store.GetAllCustomers(), *models::decodeCustomerFile(edited));
    EXPECT_EQ(*store.GetCustomerByID("b"), std::nullopt);
    workdir.leave();
}

}  // namespace
