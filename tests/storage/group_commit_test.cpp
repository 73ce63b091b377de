// Changes that meet in the queue share one save, keep their own rules and
// results, and fail together only when the save holding them fails.
#include "storage/file_customer_storage.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <future>
#include <set>
#include <sstream>
#include <system_error>
#include <thread>

#include "models/customer_json.h"
#include "storage/store_test_support.h"
#include "support/fault_env.h"

namespace fs = std::filesystem;
using models::Customer;

namespace {

using storetest::dataEntries;
using storetest::encode;
using storetest::kPath;
using storetest::named;
using storetest::readAll;

// Waits (with a generous bound, only to fail instead of hanging) until pred holds.
template <class Pred>
bool eventually(Pred pred) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Runs op on a thread of its own and tells whether it returned within a
// generous bound. A change that never returns leaves no way to end the
// test cleanly, so the process ends instead of hanging.
bool finishes(std::function<void()> op) {
    std::packaged_task<void()> task(std::move(op));
    auto done = task.get_future();
    std::thread(std::move(task)).detach();
    if (done.wait_for(std::chrono::seconds(60)) == std::future_status::ready) {
        done.get();  // what it threw fails the test
        return true;
    }
    ADD_FAILURE() << "a change never returned";
    std::fflush(nullptr);
    std::_Exit(1);
}

// A save step that can be held at the gate and made to fail.
class Gate {
public:
    // Blocks the caller while closed; tells whether the gate was passed.
    void pass() {
        std::unique_lock<std::mutex> lock(m_);
        ++waiting_;
        cv_.notify_all();
        cv_.wait(lock, [&] { return open_; });
        --waiting_;
    }
    void open() {
        std::lock_guard<std::mutex> lock(m_);
        open_ = true;
        cv_.notify_all();
    }
    void close() {
        std::lock_guard<std::mutex> lock(m_);
        open_ = false;
    }
    bool someoneWaiting() {
        std::lock_guard<std::mutex> lock(m_);
        return waiting_ > 0;
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    bool open_ = true;
    int waiting_ = 0;
};

class GroupCommitTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_NO_FATAL_FAILURE(workdir_.enter("group_commit_test")); }
    void TearDown() override { workdir_.leave(); }

    // Counts saves (one rename or swap each), holds fsyncs at the gate and fails
    // those of files on demand.
    class SaveEnv : public util::PosixEnv {
    public:
        explicit SaveEnv(GroupCommitTest& test) : t_(test) {}

        util::SysStatus fsync(int fd) override {
            t_.gate.pass();
            struct stat st {};
            // Only a file's data fails to sync, never a directory.
            const bool file = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
            const int n = file ? ++t_.fileSyncs : 0;
            if (file && t_.onFileSync) t_.onFileSync(n);
            if (file && t_.failFileSyncFrom.load() > 0 && n >= t_.failFileSyncFrom.load()) {
                return std::unexpected(EIO);
            }
            return PosixEnv::fsync(fd);
        }
        util::SysStatus rename(const std::string& from, const std::string& to) override {
            if (t_.failRename.load()) return std::unexpected(EXDEV);
            ++t_.saves;
            return PosixEnv::rename(from, to);
        }
        // Busy saves swap the new file with the old one instead.
        util::SysStatus exchange(const std::string& a, const std::string& b) override {
            if (t_.failRename.load()) return std::unexpected(EXDEV);
            ++t_.saves;
            ++t_.swaps;
            return PosixEnv::exchange(a, b);
        }

    private:
        GroupCommitTest& t_;
    };

    storage::StoreOptions options() {
        storage::StoreOptions o;
        o.env = &saveEnv_;
        return o;
    }

    // Starts op on a thread of its own and returns once its change is queued
    // behind those before it.
    static void queueBehind(storage::FileCustomerStorage& store, std::vector<std::thread>& threads,
                            std::function<void()> op) {
        const std::size_t before = store.queuedChanges();
        threads.emplace_back(std::move(op));
        ASSERT_TRUE(eventually([&] { return store.queuedChanges() == before + 1; }));
    }

    // One busy stretch: the first creation's save is held at the gate until
    // the others have queued behind it; they then share the next save.
    void busyRound(storage::FileCustomerStorage& store, const std::vector<Customer>& made) {
        gate.close();
        std::vector<std::thread> threads;
        threads.emplace_back([&store, c = made[0]] { EXPECT_TRUE(store.CreateCustomer(c)); });
        ASSERT_TRUE(eventually([&] { return gate.someoneWaiting(); }));
        for (std::size_t i = 1; i < made.size(); ++i) {
            queueBehind(store, threads, [&store, c = made[i]] { EXPECT_TRUE(store.CreateCustomer(c)); });
        }
        gate.open();
        for (auto& t : threads) t.join();
    }

    // The one file beside the data file, or "" when there is none.
    static std::string spareBeside() {
        std::string found;
        for (const std::string& name : dataEntries()) {
            if (name == "customers.json") continue;
            EXPECT_EQ(found, "") << "more than one file beside the data file";
            found = "data/" + name;
        }
        return found;
    }

    static ino_t inodeOf(const std::string& path) {
        struct stat st {};
        EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
        return st.st_ino;
    }

    storetest::WorkingDirectory workdir_;
    Gate gate;
    std::atomic<int> fileSyncs{0};
    std::atomic<int> failFileSyncFrom{0};  // 0: never
    std::atomic<bool> failRename{false};
    std::atomic<int> saves{0};
    std::atomic<int> swaps{0};
    // Runs in the save, with the number of the file's sync, once its
    // content is written and before it is renamed in; set before saving.
    std::function<void(int)> onFileSync;
    SaveEnv saveEnv_{*this};
};

// Writes with plain system calls, in place: the file keeps its inode.
void writeInPlace(const std::string& path, const std::string& content) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(::write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
    ::close(fd);
}

// The edit of another program: in place or by renaming a new file over it.
void editFile(const std::string& content, bool byRename) {
    if (!byRename) return writeInPlace(kPath, content);
    std::ofstream("data/edited", std::ios::binary) << content;
    ASSERT_EQ(::rename("data/edited", kPath.c_str()), 0);
}

TEST_F(GroupCommitTest, ConcurrentCreationsAllSucceedInFewerSaves) {
    storage::FileCustomerStorage store(kPath, options());
    constexpr int kThreads = 32;
    constexpr int kEach = 8;
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                char name[32];
                std::snprintf(name, sizeof name, "t%d-%d", t, i);
                if (!store.CreateCustomer(named("", name))) ++failures;
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);

    auto decoded = models::decodeCustomerFile(readAll(kPath));
    ASSERT_TRUE(decoded);
    ASSERT_EQ(decoded->size(), static_cast<std::size_t>(kThreads * kEach));
    std::set<std::string> names, ids;
    for (const Customer& c : *decoded) {
        names.insert(c.CustomerName);
        ids.insert(c.ID);
    }
    EXPECT_EQ(names.size(), decoded->size());
    EXPECT_EQ(ids.size(), decoded->size());
    EXPECT_EQ(readAll(kPath), encode(*decoded));
    EXPECT_EQ(**store.GetAllCustomers(), *decoded);
    EXPECT_LT(saves.load(), kThreads * kEach);
    RecordProperty("saves", saves.load());
}

// The first save is held at the gate while the next changes queue up one
// by one, so the second save holds exactly them, in this order.
TEST_F(GroupCommitTest, QueuedChangesShareOneSaveInArrivalOrder) {
    storage::FileCustomerStorage store(kPath, options());
    ASSERT_TRUE(store.CreateCustomer(named("a", "Ann")));
    const int savesBefore = saves.load();

    gate.close();
    std::vector<std::thread> threads;
    std::vector<util::Status> results(5);
    threads.emplace_back([&] { results[0] = store.CreateCustomer(named("b", "Bob")); });
    ASSERT_TRUE(eventually([&] { return gate.someoneWaiting(); }));

    auto queue = [&](std::function<void()> op) { queueBehind(store, threads, std::move(op)); };
    models::UpdateCustomerRequest rename;
    rename.CustomerName = "Nia";
    queue([&] { results[1] = store.CreateCustomer(named("n", "New")); });
    queue([&] { results[2] = store.UpdateCustomer("n", rename); });       // sees the creation before it
    queue([&] { results[3] = store.DeleteCustomer("a"); });
    queue([&] { results[4] = store.UpdateCustomer("a", rename); });       // deleted just before: nothing
    gate.open();
    for (auto& t : threads) t.join();

    for (const auto& r : results) EXPECT_TRUE(r);
    Customer nia = named("n", "Nia");
    EXPECT_EQ(readAll(kPath), encode({named("b", "Bob"), nia}));
    EXPECT_EQ(saves.load() - savesBefore, 2);
}

// Within one save each change finds its record as the changes before it
// left the document: the next record with an identifier once the first is
// deleted, a record created earlier in the same save, and an import that
// no longer meets a deleted record but does meet an updated one.
TEST_F(GroupCommitTest, QueuedChangesFindRecordsAsTheSaveLeftThem) {
    storage::FileCustomerStorage store(kPath, options());
    for (const Customer& c : {named("a", "Ann"), named("a", "Ava"), named("b", "Bob")}) {
        ASSERT_TRUE(store.CreateCustomer(c));
    }
    ASSERT_TRUE(store.GetCustomerByID("a"));  // the index of this state is in use

    gate.close();
    std::vector<std::thread> threads;
    std::vector<util::Status> results(6);
    std::expected<storage::ImportResult, storage::ImportFailure> imported;
    threads.emplace_back([&] { results[0] = store.CreateCustomer(named("x", "Xia")); });
    ASSERT_TRUE(eventually([&] { return gate.someoneWaiting(); }));
    auto queue = [&](std::function<void()> op) { queueBehind(store, threads, std::move(op)); };
    auto renameTo = [](const char* name) {
        models::UpdateCustomerRequest u;
        u.CustomerName = name;
        return u;
    };
    queue([&] { results[1] = store.DeleteCustomer("a"); });                 // Ann
    queue([&] { results[2] = store.UpdateCustomer("a", renameTo("Amy")); }); // Ava, now the first "a"
    queue([&] { results[3] = store.CreateCustomer(named("c", "Cat")); });
    queue([&] { results[4] = store.UpdateCustomer("c", renameTo("Cid")); });
    queue([&] { results[5] = store.DeleteCustomer("b"); });
    queue([&] { imported = store.ImportCustomers({named("", "Bob"), named("", "Amy")}); });
    gate.open();
    for (auto& t : threads) t.join();

    for (const auto& r : results) EXPECT_TRUE(r);
    ASSERT_TRUE(imported);
    EXPECT_EQ(imported->imported, 1);
    EXPECT_EQ(imported->duplicates, 1);
    auto all = store.GetAllCustomers();
    ASSERT_TRUE(all);
    std::vector<Customer> got((*all)->begin(), (*all)->end());
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[3].CustomerName, "Bob");
    EXPECT_EQ(got[3].ID.size(), 32u);  // a new identifier, not the deleted record's
    const std::vector<Customer> fixed(got.begin(), got.begin() + 3);
    EXPECT_EQ(fixed, (std::vector<Customer>{named("a", "Amy"), named("x", "Xia"), named("c", "Cid")}));
    EXPECT_EQ(readAll(kPath), encode(got));
    EXPECT_EQ(**store.GetCustomerByID("a"), named("a", "Amy"));
    EXPECT_EQ(**store.GetCustomerByID("c"), named("c", "Cid"));
    EXPECT_FALSE(*store.GetCustomerByID("b"));
}

TEST_F(GroupCommitTest, FailedSaveFailsExactlyTheChangesItHeld) {
    storage::FileCustomerStorage store(kPath, options());
    ASSERT_TRUE(store.CreateCustomer(named("a", "Ann")));

    gate.close();
    std::vector<std::thread> threads;
    util::Status first, noOp, ownFailure, created, updated;
    std::expected<storage::ImportResult, storage::ImportFailure> imported;
    threads.emplace_back([&] { first = store.CreateCustomer(named("b", "Bob")); });
    ASSERT_TRUE(eventually([&] { return gate.someoneWaiting(); }));
    auto queue = [&](std::function<void()> op) { queueBehind(store, threads, std::move(op)); };
    Customer farFuture = named("f", "Far");
    farFuture.CreatedAt = util::Time{400000000000, 0, 0};  // beyond year 9999: cannot be written
    models::UpdateCustomerRequest change;
    change.Version = "2";
    queue([&] { noOp = store.DeleteCustomer("missing"); });
    queue([&] { ownFailure = store.CreateCustomer(farFuture); });
    queue([&] { created = store.CreateCustomer(named("c", "Cid")); });
    queue([&] { updated = store.UpdateCustomer("a", change); });
    queue([&] { imported = store.ImportCustomers({named("", "Imp")}); });

    // The first save goes through; the second one's file cannot be synced.
    failFileSyncFrom = fileSyncs.load() + 2;
    gate.open();
    for (auto& t : threads) t.join();

    const std::string failure = "write ./data/customers.json: input/output error";
    EXPECT_TRUE(first);
    EXPECT_TRUE(noOp);  // decided before anything unsaved
    ASSERT_FALSE(ownFailure);
    EXPECT_EQ(ownFailure.error().message, "json: cannot write Customer.createdAt: year outside of range [0,9999]");
    ASSERT_FALSE(created);
    EXPECT_EQ(created.error().message, failure);
    ASSERT_FALSE(updated);
    EXPECT_EQ(updated.error().message, failure);
    ASSERT_FALSE(imported);
    EXPECT_EQ(imported.error().stage, storage::ImportFailure::Stage::Save);
    EXPECT_EQ(imported.error().error.message, failure);

    // The old file stands whole, nothing else is left beside it, and the
    // store answers as the file is.
    const std::string kept = encode({named("a", "Ann"), named("b", "Bob")});
    EXPECT_EQ(readAll(kPath), kept);
    EXPECT_EQ(dataEntries(), std::vector<std::string>{"customers.json"});
    EXPECT_EQ(**store.GetAllCustomers(), *models::decodeCustomerFile(kept));

    failFileSyncFrom = 0;
    ASSERT_TRUE(store.CreateCustomer(named("c", "Cid")));
    EXPECT_EQ(readAll(kPath), encode({named("a", "Ann"), named("b", "Bob"), named("c", "Cid")}));
}

TEST_F(GroupCommitTest, FailedRenameLeavesNoTemporaryFile) {
    storage::FileCustomerStorage store(kPath, options());
    ASSERT_TRUE(store.CreateCustomer(named("a", "Ann")));
    failRename = true;
    auto st = store.CreateCustomer(named("b", "Bob"));
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().message.starts_with("rename ./data/customers.json.")) << st.error().message;
    EXPECT_TRUE(st.error().message.ends_with(".tmp ./data/customers.json: invalid cross-device link"))
        << st.error().message;
    EXPECT_EQ(readAll(kPath), encode({named("a", "Ann")}));
    EXPECT_EQ(dataEntries(), std::vector<std::string>{"customers.json"});
    EXPECT_EQ((*store.GetAllCustomers())->size(), 1u);
    failRename = false;
    ASSERT_TRUE(store.CreateCustomer(named("b", "Bob")));
    EXPECT_EQ(readAll(kPath), encode({named("a", "Ann"), named("b", "Bob")}));
}

// A failed directory sync comes after the rename: the changes are reported
// failed, and the store then answers as the file is, not from its old view.
TEST_F(GroupCommitTest, FailedDirectorySyncIsReportedAndTheFileReadAgain) {
    testsupport::FaultEnv env;
    storage::StoreOptions o;
    o.env = &env;
    storage::FileCustomerStorage store(kPath, o);
    ASSERT_TRUE(store.CreateCustomer(named("a", "Ann")));
    env.directorySyncErrno = EIO;
    auto st = store.CreateCustomer(named("b", "Bob"));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message, "write ./data/customers.json: input/output error");
    EXPECT_EQ(**store.GetAllCustomers(), *models::decodeCustomerFile(readAll(kPath)));
}

// While saves follow each other, each one swaps its file with the old one
// and the next writes over that old one; whoever opened the data file keeps
// reading the version they opened, and once the saves stop, nothing is left
// beside the file.
TEST_F(GroupCommitTest, BusySavesWriteOverTheOldFileButNeverUnderAReader) {
    storage::StoreOptions o = options();
    o.spareKept = std::chrono::seconds(30);  // taken by the next save, however slow the machine
    auto store = std::make_unique<storage::FileCustomerStorage>(kPath, o);
    std::vector<Customer> all = {named("a", "Ann")};
    auto round = [&](std::vector<Customer> made) {
        busyRound(*store, made);
        all.insert(all.end(), made.begin(), made.end());
        EXPECT_EQ(readAll(kPath), encode(all));
    };
    ASSERT_TRUE(store->CreateCustomer(all[0]));

    // The first save renamed its file in; from the next one on, each swaps.
    round({named("b", "Bob"), named("c", "Cid"), named("d", "Dan")});
    EXPECT_EQ(swaps.load(), 2);
    const ino_t file = inodeOf(kPath);
    const ino_t spare = inodeOf(spareBeside());

    // From then on the same two files take turns.
    round({named("e", "Eve"), named("f", "Fay")});
    EXPECT_EQ(swaps.load(), 4);
    EXPECT_EQ(inodeOf(kPath), file);
    EXPECT_EQ(inodeOf(spareBeside()), spare);

    // Someone opens the data file; the save that would write over it
    // after it was swapped out takes a fresh file instead.
    const std::string opened = readAll(kPath);
    const int reader = ::open(kPath.c_str(), O_RDONLY);
    ASSERT_GE(reader, 0);
    round({named("g", "Gus"), named("h", "Hal")});
    round({named("i", "Ida"), named("j", "Jon")});
    EXPECT_NE(inodeOf(kPath), file);
    std::string seen(opened.size() + 10, '\0');
    EXPECT_EQ(::pread(reader, seen.data(), seen.size(), 0), static_cast<ssize_t>(opened.size()));
    seen.resize(opened.size());
    EXPECT_TRUE(seen == opened);
    ::close(reader);

    EXPECT_EQ(**store->GetAllCustomers(), *models::decodeCustomerFile(encode(all)));
    EXPECT_NE(spareBeside(), "");
    store.reset();
    EXPECT_EQ(dataEntries(), std::vector<std::string>{"customers.json"});
    EXPECT_EQ(readAll(kPath), encode(all));
}

// One caller's saves in quick succession count as busy too: the first save
// after a pause renames its file in, the next ones swap and write over.
TEST_F(GroupCommitTest, OneCallersSavesInQuickSuccessionSwap) {
    storage::StoreOptions o = options();
    o.spareKept = std::chrono::seconds(30);
    storage::FileCustomerStorage store(kPath, o);
    std::vector<Customer> all;
    for (const char* id : {"a", "b", "c", "d"}) {
        all.push_back(named(id, id));
        ASSERT_TRUE(store.CreateCustomer(all.back()));
        EXPECT_EQ(readAll(kPath), encode(all));
    }
    EXPECT_EQ(saves.load(), 4);
    EXPECT_EQ(swaps.load(), 3);
    ASSERT_TRUE(store.DeleteCustomer("a"));
    all.erase(all.begin());
    EXPECT_EQ(readAll(kPath), encode(all));
    EXPECT_EQ(swaps.load(), 4);
}

TEST_F(GroupCommitTest, SpareGoesWhenTheSavesStop) {
    storage::StoreOptions o = options();
    o.spareKept = std::chrono::milliseconds(20);
    storage::FileCustomerStorage store(kPath, o);
    ASSERT_TRUE(store.CreateCustomer(named("a", "Ann")));
    busyRound(store, {named("b", "Bob"), named("c", "Cid"), named("d", "Dan")});
    EXPECT_GE(swaps.load(), 1);
    EXPECT_TRUE(eventually([] { return dataEntries() == std::vector<std::string>{"customers.json"}; }));
    EXPECT_EQ(readAll(kPath), encode({named("a", "Ann"), named("b", "Bob"), named("c", "Cid"), named("d", "Dan")}));
}

// A busy save whose swap fails reports the rename's failure, and neither
// its temporary file nor the spare it wrote over stays behind.
TEST_F(GroupCommitTest, FailedSwapLeavesTheOldFileAndNothingBeside) {
    storage::StoreOptions o = options();
    o.spareKept = std::chrono::seconds(30);
    storage::FileCustomerStorage store(kPath, o);
    ASSERT_TRUE(store.CreateCustomer(named("a", "Ann")));
    busyRound(store, {named("b", "Bob"), named("c", "Cid")});
    const std::string before = readAll(kPath);
    const std::string spare = spareBeside();
    ASSERT_NE(spare, "");

    gate.close();
    std::vector<std::thread> threads;
    util::Status first, second;
    threads.emplace_back([&] { first = store.CreateCustomer(named("d", "Dan")); });
    ASSERT_TRUE(eventually([&] { return gate.someoneWaiting(); }));
    queueBehind(store, threads, [&] { second = store.CreateCustomer(named("e", "Eve")); });
    failRename = true;
    gate.open();
    for (auto& t : threads) t.join();

    ASSERT_FALSE(first);
    EXPECT_EQ(first.error().message, "rename ./" + spare + " ./data/customers.json: invalid cross-device link");
    ASSERT_FALSE(second);
    EXPECT_TRUE(second.error().message.starts_with("rename ./data/customers.json.")) << second.error().message;
    EXPECT_EQ(readAll(kPath), before);
    EXPECT_EQ(dataEntries(), std::vector<std::string>{"customers.json"});
    EXPECT_EQ(**store.GetAllCustomers(), *models::decodeCustomerFile(before));
}

// Another program edits the file while a save is under way, after the
// save's file is written and before it is renamed in: the edit stays, and
// the save's changes are made again on the file as it is now, each under
// its own rules (an update of a record the edit removed changes nothing; an
// import meets the records the edit added).
TEST_F(GroupCommitTest, FileEditedDuringASaveKeepsTheEditAndTheChanges) {
    struct Case {
        bool watch;
        bool busy;
        bool byRename;
    };
    std::vector<Case> cases;
    for (bool watch : {true, false}) {
        for (bool busy : {false, true}) {
            for (bool byRename : {false, true}) cases.push_back({watch, busy, byRename});
        }
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "watch " << c.watch << ", busy " << c.busy << ", by rename " << c.byRename);
        fs::remove_all("data");
        onFileSync = nullptr;
        storage::StoreOptions o = options();
        o.watchFile = c.watch;
        o.spareKept = c.busy ? std::chrono::milliseconds(30000) : std::chrono::milliseconds(0);
        auto store = std::make_unique<storage::FileCustomerStorage>(kPath, o);
        for (const Customer& made : {named("a", "Ann"), named("b", "Bob"), named("c", "Cid")}) {
            ASSERT_TRUE(store->CreateCustomer(made));
        }

        gate.close();
        std::vector<std::thread> threads;
        std::vector<util::Status> results(4);
        std::expected<storage::ImportResult, storage::ImportFailure> imported;
        threads.emplace_back([&] { results[0] = store->CreateCustomer(named("d", "Dan")); });
        ASSERT_TRUE(eventually([&] { return gate.someoneWaiting(); }));
        auto queue = [&](std::function<void()> op) { queueBehind(*store, threads, std::move(op)); };
        models::UpdateCustomerRequest rename;
        rename.CustomerName = "Ben";
        models::UpdateCustomerRequest renameGone;
        renameGone.CustomerName = "Cat";
        queue([&] { results[1] = store->UpdateCustomer("b", rename); });
        queue([&] { results[2] = store->UpdateCustomer("c", renameGone); });
        queue([&] { results[3] = store->CreateCustomer(named("e", "Eve")); });
        queue([&] { imported = store->ImportCustomers({named("", "Xia"), named("", "Zoe")}); });

        // While the second save waits to rename its file in, c goes and x comes.
        const int editAt = fileSyncs.load() + 2;
        onFileSync = [&](int n) {
            if (n != editAt) return;
            auto now = models::decodeCustomerFile(readAll(kPath));
            ASSERT_TRUE(now);
            std::vector<Customer> edited;
            for (const Customer& r : *now) {
                if (r.ID != "c") edited.push_back(r);
            }
            edited.push_back(named("x", "Xia"));
            editFile(encode(edited), c.byRename);
        };
        gate.open();
        for (auto& t : threads) t.join();

        for (const auto& r : results) EXPECT_TRUE(r) << r.error().message;
        ASSERT_TRUE(imported);
        EXPECT_EQ(imported->imported, 1);
        EXPECT_EQ(imported->duplicates, 1);
        auto saved = models::decodeCustomerFile(readAll(kPath));
        ASSERT_TRUE(saved);
        ASSERT_EQ(saved->size(), 6u);
        EXPECT_EQ(std::vector<Customer>(saved->begin(), saved->begin() + 5),
                  (std::vector<Customer>{named("a", "Ann"), named("b", "Ben"), named("d", "Dan"), named("x", "Xia"),
                                         named("e", "Eve")}));
        EXPECT_EQ(saved->back().CustomerName, "Zoe");
        EXPECT_EQ(readAll(kPath), encode(*saved));
        EXPECT_EQ(**store->GetAllCustomers(), *saved);
        store.reset();
        EXPECT_EQ(dataEntries(), std::vector<std::string>{"customers.json"});
    }
}

// An editor that rewrites the file during every save: the save gives up
// after a few rounds and reports it; the editor's file stands.
TEST_F(GroupCommitTest, FileEditedDuringEverySaveFailsTheChange) {
    storage::FileCustomerStorage store(kPath, options());
    ASSERT_TRUE(store.CreateCustomer(named("a", "Ann")));
    int edits = 0;
    onFileSync = [&](int) { editFile(encode({named("a", "Ann"), named("x", std::to_string(++edits))}), true); };
    auto st = store.CreateCustomer(named("b", "Bob"));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message, "write ./data/customers.json: device or resource busy");
    EXPECT_GT(edits, 1);
    const std::string last = encode({named("a", "Ann"), named("x", std::to_string(edits))});
    EXPECT_EQ(readAll(kPath), last);
    EXPECT_EQ(**store.GetAllCustomers(), *models::decodeCustomerFile(last));
    onFileSync = nullptr;
    ASSERT_TRUE(store.CreateCustomer(named("b", "Bob")));
    EXPECT_EQ(readAll(kPath), encode({named("a", "Ann"), named("x", std::to_string(edits)), named("b", "Bob")}));
}

// The first save of a file renames it into place; when its directory cannot
// be flushed afterwards, the change is reported failed as on every later
// save, and the store answers as the file is.
// A directory made for the file is flushed before the file is written, so
// the first flush that fails is that one's, and nothing is stored; in a
// directory already there, the flush after the rename fails, and the store
// holds what the file holds.
TEST_F(GroupCommitTest, FailedDirectorySyncOfTheFirstSaveIsReported) {
    for (const bool dirExists : {false, true}) {
        SCOPED_TRACE(dirExists ? "directory there" : "directory made");
        fs::remove_all("data");
        if (dirExists) fs::create_directory("data");
        struct FirstSaveEnv : testsupport::FaultEnv {
            util::SysStatus exchange(const std::string&, const std::string&) override {
                ADD_FAILURE() << "a first save has nothing to swap with";
                return std::unexpected(EINVAL);
            }
        } env;
        env.directorySyncErrno = EIO;
        storage::StoreOptions o;
        o.env = &env;
        storage::FileCustomerStorage store(kPath, o);
        auto st = store.CreateCustomer(named("a", "Ann"));
        ASSERT_FALSE(st);
        if (!dirExists) {
            EXPECT_EQ(st.error().message, "mkdir data: input/output error");
            EXPECT_FALSE(fs::exists(kPath));
            EXPECT_TRUE((**store.GetAllCustomers()).empty());
            continue;
        }
        EXPECT_EQ(st.error().message, "write ./data/customers.json: input/output error");
        EXPECT_EQ(**store.GetAllCustomers(), *models::decodeCustomerFile(readAll(kPath)));
    }
}

// No helper thread can start (the process is at its limit of threads):
// the store does the helpers' work itself, every change that reached the
// disk is reported as saved, and the next change is answered too.
TEST_F(GroupCommitTest, ChangesFinishWhenNoHelperThreadStarts) {
    struct Case {
        const char* name;
        bool busy;  // swaps, keeping a spare; otherwise renames, closing the replaced file
    };
    for (const Case& c : {Case{"replaced file closed", false}, Case{"spare kept", true}}) {
        SCOPED_TRACE(c.name);
        fs::remove_all("data");
        storage::StoreOptions o = options();
        o.spareKept = c.busy ? std::chrono::milliseconds(30000) : std::chrono::milliseconds(0);
        std::atomic<int> starts{0};
        o.startThread = [&](std::function<void()>) -> std::thread {
            ++starts;
            throw std::system_error(EAGAIN, std::generic_category(), "thread");
        };
        auto store = std::make_unique<storage::FileCustomerStorage>(kPath, o);
        std::vector<Customer> all = {named("a", "Ann"), named("b", "Bob"), named("c", "Cid")};
        for (const Customer& made : all) {
            util::Status st;
            ASSERT_TRUE(finishes([&] { st = store->CreateCustomer(made); }));
            EXPECT_TRUE(st) << st.error().message;
        }
        EXPECT_GT(starts.load(), 0);
        EXPECT_EQ(readAll(kPath), encode(all));
        EXPECT_EQ(dataEntries(), std::vector<std::string>{"customers.json"});
        EXPECT_EQ(**store->GetAllCustomers(), all);
        store.reset();
        EXPECT_EQ(dataEntries(), std::vector<std::string>{"customers.json"});
    }
}

// Finishing the saves for a stop waits for the save in flight, then leaves
// nothing beside the data file; changes made afterwards are saved as before.
TEST_F(GroupCommitTest, FinishingSavesWaitsForTheSaveInFlightThenRemovesTheSpare) {
    storage::StoreOptions o = options();
    o.spareKept = std::chrono::seconds(30);
    storage::FileCustomerStorage store(kPath, o);
    ASSERT_TRUE(store.CreateCustomer(named("a", "Ann")));
    busyRound(store, {named("b", "Bob"), named("c", "Cid")});
    ASSERT_NE(spareBeside(), "");

    gate.close();
    std::thread creation([&] { EXPECT_TRUE(store.CreateCustomer(named("d", "Dan"))); });
    ASSERT_TRUE(eventually([&] { return gate.someoneWaiting(); }));
    std::atomic<bool> finished{false};
    bool saved = false;
    std::thread finishing([&] {
        saved = store.finishSaves(std::chrono::steady_clock::now() + std::chrono::seconds(60));
        finished = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(finished.load()) << "returned while a save was held";
    gate.open();
    creation.join();
    finishing.join();
    EXPECT_TRUE(saved);
    EXPECT_EQ(dataEntries(), std::vector<std::string>{"customers.json"});
    EXPECT_EQ(readAll(kPath), encode({named("a", "Ann"), named("b", "Bob"), named("c", "Cid"), named("d", "Dan")}));

    ASSERT_TRUE(store.CreateCustomer(named("e", "Eve")));
    EXPECT_EQ(readAll(kPath),
              encode({named("a", "Ann"), named("b", "Bob"), named("c", "Cid"), named("d", "Dan"), named("e", "Eve")}));
}

// A save still held at the deadline: finishing gives up and removes nothing
// from under it.
TEST_F(GroupCommitTest, FinishingSavesGivesUpAtTheDeadline) {
    storage::StoreOptions o = options();
    o.spareKept = std::chrono::seconds(30);
    storage::FileCustomerStorage store(kPath, o);
    ASSERT_TRUE(store.CreateCustomer(named("a", "Ann")));
    gate.close();
    std::thread creation([&] { EXPECT_TRUE(store.CreateCustomer(named("b", "Bob"))); });
    ASSERT_TRUE(eventually([&] { return gate.someoneWaiting(); }));
    EXPECT_FALSE(store.finishSaves(std::chrono::steady_clock::now() + std::chrono::milliseconds(20)));
    gate.open();
    creation.join();
    EXPECT_EQ(readAll(kPath), encode({named("a", "Ann"), named("b", "Bob")}));
    EXPECT_TRUE(store.finishSaves(std::chrono::steady_clock::now() + std::chrono::seconds(60)));
    EXPECT_EQ(dataEntries(), std::vector<std::string>{"customers.json"});
}

// A process killed during a save, or while a spare waited, leaves a
// temporary file; the next process's first save clears it away.
TEST_F(GroupCommitTest, FirstSaveRemovesWhatAKilledProcessLeft) {
    fs::create_directories("data");
    std::ofstream(kPath) << encode({named("a", "Ann")});
    std::ofstream("data/customers.json.0123456789abcdef.tmp") << "[]";
    storage::FileCustomerStorage store(kPath, options());
    EXPECT_EQ(dataEntries().size(), 2u);  // nothing is touched before a change
    ASSERT_TRUE(store.CreateCustomer(named("b", "Bob")));
    EXPECT_TRUE(eventually([] { return dataEntries() == std::vector<std::string>{"customers.json"}; }));
    EXPECT_EQ(readAll(kPath), encode({named("a", "Ann"), named("b", "Bob")}));
}

}  // namespace
