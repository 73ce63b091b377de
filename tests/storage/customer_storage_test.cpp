/*
 * Runs the file-backed customer store against real files and holds it to one rule: what the store
 * hands out equals a fresh decode of the data file, and what it saves equals the full encoding of
 * its list. Most tests share a fixture that moves into a fresh working directory, writes or reads
 * the file directly to play an outside program, and then calls the store through its public
 * operations. Because the path is relative, a store belongs inside the span between entering and
 * leaving that directory. Separate cases force load and save failures, keep old lists alive across
 * changes, and run readers beside writers. The last two tests need no fixture: one checks
 * generated identifiers, the other that building a store leaves the disk alone.
 */
#include "storage/file_customer_storage.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <set>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "models/customer_fields.h"
#include "models/customer_json.h"
#include "models/record_rules.h"
#include "storage/store_test_support.h"
#include "util/arrival.h"

namespace fs = std::filesystem;
using models::Customer;
using models::UpdateCustomerRequest;

namespace {

using storetest::dataEntries;
using storetest::kPath;

// Fills all nine text fields, so two records made with the same name and product differ at most in
// ID and count as duplicates on import. An empty id asks the store to assign one. The time has a
// fraction and a non-zero offset so that both must survive a save and a reload.
Customer record(std::string id, std::string name, std::string product = "product") {
    Customer c;
    c.ID = std::move(id);
    c.CreatedAt = util::Time{1700000000, 120000000, 3600};
    c.CustomerName = std::move(name);
    c.IntendedProduct = std::move(product);
    c.Version = "1.0";
    c.Description = "needs <help> & more";
    c.Solution = "none yet";
    c.Type = "bug";
    c.Module = "core";
    c.StatusProgress = "open";
    c.Reporter = "rita";
    return c;
}

// An update that gives one field.
UpdateCustomerRequest setting(std::optional<std::string> UpdateCustomerRequest::*field, std::string value) {
    // The member pointer picks the one optional to fill; the others stay unset, which an update
    // takes as "leave this field alone". An empty string is still a value: setting Version to ""
    // clears it.
    UpdateCustomerRequest u;
    u.*field = std::move(value);
    return u;
}

using storetest::encode;

// Runs each test in a fresh working directory so the store uses the
// service's own relative path and messages name it as the service would.
class StoreTest : public ::testing::Test {
protected:
    // A fatal failure inside enter() would otherwise return from that helper alone and let the
    // test body run in the wrong directory.
    void SetUp() override { ASSERT_NO_FATAL_FAILURE(workdir_.enter("customer_store_test")); }
    void TearDown() override { workdir_.leave(); }

    static void writeData(const std::string& content) {
        fs::create_directories("data");
        // The temporary stream closes at the end of this statement, so the bytes are in the file
        // before the caller's next store call. The file is truncated in place, which keeps its
        // permission bits.
        std::ofstream(kPath, std::ios::binary | std::ios::trunc) << content;
    }
    static std::string readData() {
        // A file that can't be opened reads as an empty string here, which lets callers take a
        // "before" copy even when nothing has been saved yet.
        std::ifstream in(kPath, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }
    static mode_t modeOf(const std::string& p) {
        struct stat st {};
        ::stat(p.c_str(), &st);
        // Drops the file type bits and keeps the permission, set-id and sticky bits, so the result
        // compares directly with values such as 0600.
        return st.st_mode & 07777;
    }
    static ino_t inodeOf(const std::string& p) {
        struct stat st {};
        ::stat(p.c_str(), &st);
        // Renaming another file over a path gives the path a different inode number, so comparing
        // numbers before and after a call shows whether the file was replaced.
        return st.st_ino;
    }
    static mode_t umaskValue() {
        // The mask can be read only by setting it, so it is set to 0 and put straight back. It
        // belongs to the whole process: no other thread should be creating files during these two
        // calls.
        const mode_t m = ::umask(0);
        ::umask(m);
        return m;
    }

    // What the store hands out must equal a fresh decode of the file.
    void expectStoreMatchesFile(storage::FileCustomerStorage& store) {
        auto all = store.GetAllCustomers();
        ASSERT_TRUE(all) << all.error().message;
        auto fromFile = models::decodeCustomerFile(readData());
        ASSERT_TRUE(fromFile) << fromFile.error().message;
        // One star unwraps the result and the second the shared list, so the records themselves
        // are compared, in order.
        EXPECT_EQ(**all, *fromFile);
    }

    storetest::WorkingDirectory workdir_;
};

// A missing file is a valid empty store, not a load failure. Reads, and changes to an unknown ID,
// succeed without creating even the directory; the first creation makes both directory and file.
TEST_F(StoreTest, MissingFileIsAnEmptyListAndOnlyCreationWrites) {
    storage::FileCustomerStorage store(kPath);
    auto all = store.GetAllCustomers();
    ASSERT_TRUE(all);
    EXPECT_TRUE((*all)->empty());
    // The lookup succeeds and holds no record; not finding an ID is kept apart from failing to
    // read the file.
    EXPECT_EQ(*store.GetCustomerByID("x"), std::nullopt);
    EXPECT_TRUE(store.UpdateCustomer("x", setting(&UpdateCustomerRequest::Version, "2")));
    EXPECT_TRUE(store.DeleteCustomer("x"));
    EXPECT_FALSE(fs::exists("data"));

    ASSERT_TRUE(store.CreateCustomer(record("id1", "Ann")));
    EXPECT_EQ(readData(), encode({record("id1", "Ann")}));
    // The expected mode follows the mask of whoever runs the tests: a mask of 022 leaves 0755,
    // while 027 leaves 0750. The same holds for the file's 0644 below.
    EXPECT_EQ(modeOf("data"), 0755 & ~umaskValue());
    EXPECT_EQ(modeOf(kPath), 0644 & ~umaskValue());
    // The data file must be the sole entry, so a save may not leave a helper file beside it.
    EXPECT_EQ(dataEntries(), std::vector<std::string>{"customers.json"});
}

// Under a common mask such as 022 a new file would get 0644. Starting from 0600 therefore shows
// whether a save carries the old file's mode over.
TEST_F(StoreTest, ExistingFileKeepsItsPermissions) {
    writeData("[]");
    ASSERT_EQ(::chmod(kPath.c_str(), 0600), 0);
    storage::FileCustomerStorage store(kPath);
    ASSERT_TRUE(store.CreateCustomer(record("id1", "Ann")));
    EXPECT_EQ(modeOf(kPath), 0600);
}

// Each spelling of an empty list must load, and the next save must drop its spacing: after one
// creation the bytes are the same whichever document came first. A new store per round keeps the
// rounds independent.
TEST_F(StoreTest, EmptyListDocuments) {
    for (const std::string content : {"[]", "null", " \n[ ]\t", "null\n"}) {
        writeData(content);
        storage::FileCustomerStorage store(kPath);
        auto all = store.GetAllCustomers();
        ASSERT_TRUE(all) << content;
        EXPECT_TRUE((*all)->empty());
        ASSERT_TRUE(store.CreateCustomer(record("id1", "Ann")));
        EXPECT_EQ(readData(), encode({record("id1", "Ann")})) << content;
    }
}

// The name becomes part of the test's name, so it may hold only letters, digits and underscores.
// The content is written byte for byte.
struct BadFileCase {
    std::string name;
    std::string content;
    std::string message;  // empty: any failure
};

// Takes the working directory from the fixture and adds GetParam(), so every bad document gets a
// directory of its own.
class BadFileTest : public StoreTest, public ::testing::WithParamInterface<BadFileCase> {};

// Every operation fails, changes nothing and reports the reader's message.
TEST_P(BadFileTest, EveryOperationFailsAndFileStaysAsItIs) {
    const BadFileCase& c = GetParam();
    writeData(c.content);
    storage::FileCustomerStorage store(kPath);
    auto check = [&](const util::Error& e) {
        if (!c.message.empty()) {
            EXPECT_EQ(e.message, c.message);
        } else {
            EXPECT_FALSE(e.message.empty());
        }
    };
    for (int round = 0; round < 2; ++round) {  // failures are not remembered either
        check(store.GetAllCustomers().error());
        check(store.GetCustomerByID("a").error());
        check(store.FindCustomer("a").error());
        // The record itself is acceptable, so the failure can come only from loading the file.
        // Creation must not treat an unreadable file as empty and write over it.
        check(store.CreateCustomer(record("", "a")).error());
        check(store.UpdateCustomer("a", {}).error());
        check(store.DeleteCustomer("a").error());
        auto imported = store.ImportCustomers({record("", "a")});
        ASSERT_FALSE(imported);
        // Import says at which stage it failed: Load when the present file can't be read, Save
        // when the new one can't be written. The inner error carries the same message as the other
        // operations.
        EXPECT_EQ(imported.error().stage, storage::ImportFailure::Stage::Load);
        check(imported.error().error);
        EXPECT_EQ(readData(), c.content);
    }
    EXPECT_EQ(dataEntries(), std::vector<std::string>{"customers.json"});
}

// The first three inputs end too early and must give exactly the same message; the rest have an
// empty message, so any non-empty error will do. The generator names the tests after the cases,
// for example Contents/BadFileTest.EveryOperationFailsAndFileStaysAsItIs/CutOff.
INSTANTIATE_TEST_SUITE_P(
    Contents, BadFileTest,
    ::testing::Values(BadFileCase{"Empty", "", "unexpected end of JSON input"},
                      BadFileCase{"Blank", " \n\t ", "unexpected end of JSON input"},
                      BadFileCase{"CutOff", "[\n  {\n    \"id\": \"a\"", "unexpected end of JSON input"},
                      BadFileCase{"StrayCharacter", "[}", ""},
                      BadFileCase{"TextAfterValue", "[] x", ""},
                      BadFileCase{"NotAnArray", "{}", ""},
                      BadFileCase{"NumberInTextField", "[{\"id\": 5}]", ""},
                      BadFileCase{"BadTime", "[{\"createdAt\": \"\"}]", ""}),
    [](const auto& info) { return info.param.name; });

// With a plain file where the directory should be, opening fails with "not a directory" rather
// than "no such file". That must be reported and not taken for the empty store of a missing file.
TEST_F(StoreTest, RegularFileNamedDataFailsEveryOperation) {
    std::ofstream("data") << "not a directory";
    storage::FileCustomerStorage store(kPath);
    const std::string message = "open ./data/customers.json: not a directory";
    EXPECT_EQ(store.GetAllCustomers().error().message, message);
    EXPECT_EQ(store.GetCustomerByID("a").error().message, message);
    EXPECT_EQ(store.CreateCustomer(record("", "a")).error().message, message);
    EXPECT_EQ(store.UpdateCustomer("a", {}).error().message, message);
    EXPECT_EQ(store.DeleteCustomer("a").error().message, message);
}

// A directory can be opened for reading and fails at the first read, which is why the message
// starts with "read" and not "open".
TEST_F(StoreTest, DataPathThatIsADirectoryFailsEveryOperation) {
    fs::create_directories(kPath);
    storage::FileCustomerStorage store(kPath);
    const std::string message = "read ./data/customers.json: is a directory";
    EXPECT_EQ(store.GetAllCustomers().error().message, message);
    EXPECT_EQ(store.CreateCustomer(record("", "a")).error().message, message);
    EXPECT_EQ(store.DeleteCustomer("a").error().message, message);
}

TEST_F(StoreTest, UnreadableFileIsDenied) {
    if (::geteuid() == 0) GTEST_SKIP() << "permission bits do not bind root";
    writeData("[]");
    ASSERT_EQ(::chmod(kPath.c_str(), 0), 0);
    storage::FileCustomerStorage store(kPath);
    EXPECT_EQ(store.GetAllCustomers().error().message, "open ./data/customers.json: permission denied");
}

// Each step changes the expected list the same way; after every step the
// file must be byte for byte the full encoding of that list.
struct Step {
    // Shown when a step fails, and also read by the test: a name ending in "zz" marks a step that
    // must leave the file untouched.
    std::string name;
    std::function<util::Status(storage::FileCustomerStorage&)> run;
    // Makes the same change on a plain vector, independently of the store, to give the list the
    // file is compared with.
    std::function<void(std::vector<Customer>&)> expect;
};

// The parameter says whether the test keeps every list it was handed. The expected bytes are the
// same either way.
class ExactBytesTest : public StoreTest, public ::testing::WithParamInterface<bool> {};

TEST_P(ExactBytesTest, FileIsTheFullEncodingAfterEveryOperation) {
    const bool holdSnapshots = GetParam();  // readers keeping old lists force copies
    storage::FileCustomerStorage store(kPath);

    // The lambdas capture the record by value because the step runs long after this call has
    // returned.
    auto create = [](Customer c) {
        return Step{"create " + c.ID, [c](auto& s) { return s.CreateCustomer(c); },
                    [c](auto& list) { list.push_back(c); }};
    };
    // The model copies only the three fields that the steps below set. A step that updates another
    // field needs a matching line here, or the expected list will lack the change.
    auto update = [](std::string id, UpdateCustomerRequest u) {
        return Step{"update " + id, [id, u](auto& s) { return s.UpdateCustomer(id, u); },
                    [id, u](auto& list) {
                        // The model changes the first match, the same rule the store follows when
                        // an ID occurs more than once.
                        auto it = std::find_if(list.begin(), list.end(), [&](auto& c) { return c.ID == id; });
                        if (it == list.end()) return;
                        if (u.CustomerName) it->CustomerName = *u.CustomerName;
                        if (u.Version) it->Version = *u.Version;
                        if (u.Reporter) it->Reporter = *u.Reporter;
                    }};
    };
    auto remove = [](std::string id) {
        return Step{"delete " + id, [id](auto& s) { return s.DeleteCustomer(id); },
                    [id](auto& list) {
                        auto it = std::find_if(list.begin(), list.end(), [&](auto& c) { return c.ID == id; });
                        if (it != list.end()) list.erase(it);
                    }};
    };

    // The order matters, since each step depends on the list left by those before it. After four
    // creations the list is a, b, c, d; removing b and d leaves a, c; adding e and removing a
    // leaves c, e; then it empties and is filled again with f. First, middle and last positions
    // are thus each changed and removed at least once.
    const std::vector<Step> steps = {
        create(record("a", "Ann")),
        create(record("b", "Bob")),
        create(record("c", "Cid")),
        create(record("d", "Dee")),
        update("a", setting(&UpdateCustomerRequest::CustomerName, "Ann Longer Name")),  // first, grows
        update("b", setting(&UpdateCustomerRequest::Version, "")),                       // middle, shrinks
        update("d", setting(&UpdateCustomerRequest::Reporter, "a \"quoted\" reporter")), // last
        update("c", {}),                                    // no field: rewritten unchanged
        update("zz", setting(&UpdateCustomerRequest::Version, "x")),                     // unknown: nothing
        remove("b"),                                        // middle
        remove("d"),                                        // last
        create(record("e", "Eve")),
        remove("a"),                                        // first
        remove("zz"),                                       // unknown
        remove("c"),
        remove("e"),                                        // down to "[]"
        create(record("f", "Fay")),
    };

    std::vector<Customer> expected;
    std::vector<storage::CustomerList> held;
    for (const Step& step : steps) {
        // Before the first step there is no file, so this is an empty string; it matters only for
        // the "zz" steps.
        auto before = readData();
        ASSERT_TRUE(step.run(store)) << step.name;
        step.expect(expected);
        // The bytes are compared, not just the records, so a wrong separator or a leftover tail
        // after a shrinking change shows at once.
        EXPECT_EQ(readData(), expected.empty() ? std::string("[]") : encode(expected)) << step.name;
        if (step.name.ends_with("zz")) {
            EXPECT_EQ(readData(), before) << step.name;
        }
        expectStoreMatchesFile(store);
        if (holdSnapshots) held.push_back(*store.GetAllCustomers());
    }
    EXPECT_EQ(readData(), encode({record("f", "Fay")}));

    // Lists handed out earlier never change afterwards.
    if (holdSnapshots) {
        // One list is kept per step, so index 0 is the state after the first creation and index 3
        // the state after the fourth. Record a was since renamed and deleted, yet the first list
        // must still show "Ann".
        EXPECT_EQ(held.front()->size(), 1u);
        EXPECT_EQ(held.front()->front(), record("a", "Ann"));
        EXPECT_EQ(held[3]->size(), 4u);
    }
}

INSTANTIATE_TEST_SUITE_P(Snapshots, ExactBytesTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Held" : "Released"; });

TEST_F(StoreTest, DeletingTheOnlyRecordLeavesEmptyBrackets) {
    storage::FileCustomerStorage store(kPath);
    ASSERT_TRUE(store.CreateCustomer(record("a", "Ann")));
    ASSERT_TRUE(store.DeleteCustomer("a"));
    EXPECT_EQ(readData(), "[]");
}

// The store must notice changes made by others before each answer, and a save after such a change
// must write the whole document in its own layout.
TEST_F(StoreTest, OutsideEditsAreSeenAndNormalisedOnSave) {
    storage::FileCustomerStorage store(kPath);
    ASSERT_TRUE(store.CreateCustomer(record("a", "Ann")));
    ASSERT_TRUE(store.CreateCustomer(record("b", "Bob")));
    ASSERT_TRUE(store.GetAllCustomers());

    // Same size, one byte different.
    std::string edited = readData();
    // The search is case-sensitive, so it skips the ID "b" and lands on the name. Turning "Bob"
    // into "Rob" keeps the length, so the file size alone can't reveal the edit.
    const auto at = edited.find("Bob");
    edited[at] = 'R';
    writeData(edited);
    auto all = store.GetAllCustomers();
    ASSERT_TRUE(all);
    EXPECT_EQ((**all)[1].CustomerName, "Rob");
    // The row matches the edited record, so import has to compare with the file's present content
    // and not with what the store itself last saved.
    EXPECT_EQ(store.ImportCustomers({record("", "Rob")})->duplicates, 1);

    // Another program's layout, spelling and extra keys.
    writeData(R"([{"ID":"x","CUSTOMERNAME":"Xan","extra":[1,2],"createdAt":"2024-02-29T10:00:00.500+00:00"}, null])");
    EXPECT_EQ((*store.GetCustomerByID("x"))->CustomerName, "Xan");
    // An update that sets no field still saves, and so turns the foreign layout into the store's
    // own.
    ASSERT_TRUE(store.UpdateCustomer("x", {}));
    auto normal = models::decodeCustomerFile(readData());
    ASSERT_TRUE(normal);
    EXPECT_EQ(readData(), encode(*normal));
    // The time is rewritten too: the trailing zeros of .500 go, and an offset of +00:00 becomes Z.
    EXPECT_NE(readData().find("\"createdAt\": \"2024-02-29T10:00:00.5Z\""), std::string::npos);
    // The null element counts as a record and is kept as one, so the list has two entries.
    EXPECT_EQ(normal->size(), 2u);

    writeData(R"([{"id":"y"}])");
    ASSERT_TRUE(store.CreateCustomer(record("z", "Zed")));
    auto after = models::decodeCustomerFile(readData());
    ASSERT_TRUE(after);
    ASSERT_EQ(after->size(), 2u);
    EXPECT_EQ(readData(), encode(*after));
    expectStoreMatchesFile(store);

    // The file removed from outside reads as empty again.
    fs::remove(kPath);
    // A list held from earlier reads must not be served once the file is gone.
    EXPECT_TRUE((*store.GetAllCustomers())->empty());
}

TEST_F(StoreTest, FindCustomerSharesTheStoredRecord) {
    storage::FileCustomerStorage store(kPath);
    ASSERT_TRUE(store.CreateCustomer(record("dup", "First")));
    ASSERT_TRUE(store.CreateCustomer(record("dup", "Second")));
    auto found = store.FindCustomer("dup");
    ASSERT_TRUE(found);
    ASSERT_TRUE(*found);
    EXPECT_EQ((*found)->customer().CustomerName, "First");
    // The very entry the list holds, reply text included, not a copy.
    auto all = *store.GetAllCustomers();
    // Compares addresses: the lookup and the list must share one entry, so its compact text is
    // also the same object.
    EXPECT_EQ(found->get(), all->entries()[0].get());
    EXPECT_EQ((*found)->compact(), all->entries()[0]->compact());
    // Identifiers match by exact case. A miss is a successful result that holds a null pointer, so
    // callers check both.
    EXPECT_EQ(*store.FindCustomer("DUP"), nullptr);

    // What was found stays as it was while the store changes.
    ASSERT_TRUE(store.UpdateCustomer("dup", setting(&UpdateCustomerRequest::CustomerName, "Renamed")));
    EXPECT_EQ((*found)->customer().CustomerName, "First");
    EXPECT_EQ((*store.FindCustomer("dup"))->customer().CustomerName, "Renamed");
    ASSERT_TRUE(store.DeleteCustomer("dup"));
    EXPECT_EQ((*store.FindCustomer("dup"))->customer().CustomerName, "Second");
}

TEST_F(StoreTest, RequestsTakenInBeforeACheckShareIt) {
    storage::FileCustomerStorage store(kPath);
    ASSERT_TRUE(store.CreateCustomer(record("a", "Before")));
    // The mark is taken before the first check starts. Reads that carry it may be answered by any
    // check begun later, which is what the next lines rely on.
    const storage::ReadContext earlier{util::arrivalMark()};
    // A check begun after `earlier`.
    const storage::CustomerList checked = *store.GetAllCustomers(earlier);
    writeData(encode({record("a", "After")}));  // from outside, after that check

    // Taken in before the check: ordered before the edit, served by it.
    EXPECT_EQ(store.GetAllCustomers(earlier)->get(), checked.get());
    // The file already says "After", but this request arrived before the check that saw "Before",
    // so the older answer is still a valid one for it.
    EXPECT_EQ((*store.FindCustomer("a", earlier))->customer().CustomerName, "Before");
    // Taken in now: the edit shows.
    EXPECT_EQ((*store.FindCustomer("a", {util::arrivalMark()}))->customer().CustomerName, "After");
    // Outside a request, and in another store, nothing is shared.
    writeData(encode({record("a", "Again")}));
    EXPECT_EQ((*store.FindCustomer("a"))->customer().CustomerName, "Again");
    fs::create_directories("other");
    std::ofstream("other/customers.json") << encode({record("a", "Other")});
    storage::FileCustomerStorage other("other/customers.json");
    // The same mark gets no answer from the first store's check: this store has made none of its
    // own yet and has to read its file.
    EXPECT_EQ((*other.FindCustomer("a", earlier))->customer().CustomerName, "Other");
}

TEST_F(StoreTest, ReadsOutsideARequestKeepNoOldState) {
    storage::FileCustomerStorage store(kPath);
    ASSERT_TRUE(store.CreateCustomer(record("a", "First")));
    // A thread that reads outside of any request (as the workers do) and
    // stays alive.
    std::promise<storage::CustomerList> read;
    std::promise<void> release;
    std::thread reader([&] {
        // Only the promise keeps the list; the reader then blocks, so anything its thread still
        // held would stay alive and show in the count below.
        read.set_value(*store.GetAllCustomers());
        release.get_future().wait();
    });
    // get() moves the list out of the promise, which leaves the test with the one reference it
    // expects to count.
    auto before = read.get_future().get();
    ASSERT_TRUE(store.UpdateCustomer("a", setting(&UpdateCustomerRequest::CustomerName, "Second")));
    EXPECT_EQ((**store.GetAllCustomers())[0].CustomerName, "Second");
    // Only the test still holds the old state: the reader keeps none.
    EXPECT_EQ(before.use_count(), 1);
    // The reader waits for this signal, so it must be set before the join or the test would hang.
    release.set_value();
    reader.join();
}

TEST_F(StoreTest, DuplicateIdentifiersActOnTheFirstMatch) {
    storage::FileCustomerStorage store(kPath);
    ASSERT_TRUE(store.CreateCustomer(record("dup", "First")));
    ASSERT_TRUE(store.CreateCustomer(record("dup", "Second")));
    ASSERT_TRUE(store.CreateCustomer(record("other", "Third")));
    EXPECT_EQ((*store.GetCustomerByID("dup"))->CustomerName, "First");
    EXPECT_EQ(*store.GetCustomerByID("DUP"), std::nullopt);

    // Version 9 must land on the first "dup" alone. Each deletion likewise removes one record, so
    // it takes two to clear the ID.
    ASSERT_TRUE(store.UpdateCustomer("dup", setting(&UpdateCustomerRequest::Version, "9")));
    auto all = *store.GetAllCustomers();
    EXPECT_EQ((*all)[0].Version, "9");
    EXPECT_EQ((*all)[1].Version, "1.0");

    ASSERT_TRUE(store.DeleteCustomer("dup"));
    EXPECT_EQ((*store.GetCustomerByID("dup"))->CustomerName, "Second");
    ASSERT_TRUE(store.DeleteCustomer("dup"));
    EXPECT_EQ(*store.GetCustomerByID("dup"), std::nullopt);
    EXPECT_EQ(readData(), encode({record("other", "Third")}));
}

TEST_F(StoreTest, CreationAssignsIdentifierAndTimeOnlyWhenMissing) {
    storage::FileCustomerStorage store(kPath);
    Customer given = record("my-own-id", "Kept");
    // One second, five nanoseconds and a negative offset: an unusual time, but not the zero time,
    // so it must be stored as given.
    given.CreatedAt = util::Time{1, 5, -7 * 3600};
    ASSERT_TRUE(store.CreateCustomer(given));

    Customer bare = record("", "Bare");
    // An empty ID and a zero time are the two values that count as missing; both are filled in on
    // creation.
    bare.CreatedAt = util::Time{};
    ASSERT_TRUE(store.CreateCustomer(bare));

    auto all = *store.GetAllCustomers();
    ASSERT_EQ(all->size(), 2u);
    EXPECT_EQ((*all)[0], given);
    const Customer& assigned = (*all)[1];
    EXPECT_EQ(assigned.ID.size(), 32u);
    EXPECT_FALSE(assigned.CreatedAt.isZero());
    EXPECT_EQ(assigned.CustomerName, "Bare");
}

TEST_F(StoreTest, StoredFormsComeBackAsTheFileGivesThem) {
    storage::FileCustomerStorage store(kPath);
    Customer raw = record("r", "bad \xff byte");
    ASSERT_TRUE(store.CreateCustomer(raw));
    // Rows are compared as they will read back.
    EXPECT_EQ(store.ImportCustomers({raw, record("", "bad \xEF\xBF\xBD byte")})->duplicates, 2);
    ASSERT_TRUE(store.UpdateCustomer("r", setting(&UpdateCustomerRequest::Version, "v\xfe")));
    EXPECT_EQ((*store.GetCustomerByID("r"))->Version, "v\xEF\xBF\xBD");
    expectStoreMatchesFile(store);
}

TEST_F(StoreTest, ImportComparesTheNineTextsExactly) {
    storage::FileCustomerStorage store(kPath);
    const Customer stored = record("a", "Ann");
    ASSERT_TRUE(store.CreateCustomer(stored));
    // Each row below differs from every other, so only a match with the
    // stored record makes it a duplicate.
    auto isDuplicate = [&](const Customer& c) {
        // A row that is not a duplicate gets stored, so the list grows with each such call and
        // later rows are compared with it as well.
        auto result = store.ImportCustomers({c});
        EXPECT_TRUE(result);
        return result && result->duplicates == 1;
    };

    Customer otherIdAndTime = stored;
    otherIdAndTime.ID = "zzz";
    otherIdAndTime.CreatedAt = util::Time{};
    // A different ID and a zero time make no difference: only the texts decide.
    EXPECT_TRUE(isDuplicate(otherIdAndTime));

    for (const models::TextField& text : models::kTextFields) {
        const auto field = text.member;
        Customer c = stored;
        c.*field += " ";
        EXPECT_FALSE(isDuplicate(c));
        c = stored;
        std::transform((c.*field).begin(), (c.*field).end(), (c.*field).begin(), ::toupper);
        // Some values have no letters: "1.0" in upper case is still "1.0", and that row really
        // would be a duplicate.
        if (c.*field != stored.*field) {
            EXPECT_FALSE(isDuplicate(c)) << c.*field;
        }
    }
    Customer moved = stored;  // same bytes, different field boundaries
    // The name becomes "Annproduct" and the product is empty. Joined without boundaries, both
    // records give the same text, so the fields must be compared one by one or with their limits
    // kept.
    moved.CustomerName = stored.CustomerName + stored.IntendedProduct;
    moved.IntendedProduct = "";
    EXPECT_FALSE(isDuplicate(moved));
}

// A write refused by the file-size limit fails even as root.
class SizeLimit {
public:
    explicit SizeLimit(rlim_t bytes) {
        ::getrlimit(RLIMIT_FSIZE, &saved_);
        // The default action of SIGXFSZ ends the process. With the signal ignored, the write
        // instead fails with "file too large", an error the store can report.
        previous_ = std::signal(SIGXFSZ, SIG_IGN);
        struct rlimit small = saved_;
        // Lowers only the soft limit. The hard limit stays, so the destructor can raise the soft
        // one again without special rights. The limit covers the whole process, so it should be
        // held briefly.
        small.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &small);
    }
    ~SizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &saved_);
        std::signal(SIGXFSZ, previous_);
    }

private:
    struct rlimit saved_ {};
    void (*previous_)(int) = nullptr;
};

TEST_F(StoreTest, FailedSaveLeavesOldFileAndStoreIntact) {
    storage::FileCustomerStorage store(kPath);
    const std::vector<Customer> three = {record("a", "Ann"), record("b", "Bob"), record("c", "Cid")};
    for (const auto& c : three) ASSERT_TRUE(store.CreateCustomer(c));
    const std::string before = readData();
    const std::string failure = "write ./data/customers.json: file too large";
    {
        // Sixteen bytes are fewer than any document these calls would write, so each save fails.
        // Reading is not limited, which lets the checks inside this block look at the old file.
        SizeLimit limit(16);
        EXPECT_EQ(store.CreateCustomer(record("d", "Dee")).error().message, failure);
        EXPECT_EQ(store.UpdateCustomer("a", setting(&UpdateCustomerRequest::Description, "x")).error().message, failure);
        // Even a change that shortens the last record must fail cleanly and leave the old document
        // whole.
        EXPECT_EQ(store.UpdateCustomer("c", setting(&UpdateCustomerRequest::Version, "")).error().message, failure);
        EXPECT_EQ(store.DeleteCustomer("b").error().message, failure);
        EXPECT_EQ(store.DeleteCustomer("c").error().message, failure);
        auto imported = store.ImportCustomers({record("", "New")});
        ASSERT_FALSE(imported);
        EXPECT_EQ(imported.error().stage, storage::ImportFailure::Stage::Save);
        EXPECT_EQ(imported.error().error.message, failure);
        EXPECT_EQ(readData(), before);
        EXPECT_EQ(dataEntries(), std::vector<std::string>{"customers.json"});
        // The failed changes must not show in what the store hands out, any more than in the file.
        EXPECT_EQ(**store.GetAllCustomers(), three);
    }
    // The store's own view was not changed by the failures: later splices
    // still produce the exact document.
    ASSERT_TRUE(store.UpdateCustomer("c", setting(&UpdateCustomerRequest::Version, "")));
    ASSERT_TRUE(store.DeleteCustomer("b"));
    ASSERT_TRUE(store.CreateCustomer(record("d", "Dee")));
    Customer c = record("c", "Cid");
    c.Version = "";
    EXPECT_EQ(readData(), encode({record("a", "Ann"), c, record("d", "Dee")}));
    expectStoreMatchesFile(store);
}

TEST_F(StoreTest, ConcurrentCreationsLoseNothing) {
    storage::FileCustomerStorage store(kPath);
    // Six writers with twenty creations each run beside six readers, so 120 records must be there
    // at the end.
    constexpr int kThreads = 6;
    constexpr int kEach = 20;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&store, t] {
            for (int i = 0; i < kEach; ++i) {
                // Each name is unique while a thread makes fewer than 1000 records: thread 2 at
                // step 5 gives "2005". A lost or doubled creation then shows in the set of names.
                const std::string name = std::to_string(t * 1000 + i);
                EXPECT_TRUE(store.CreateCustomer(record("", name)));
            }
        });
        threads.emplace_back([&store] {
            for (int i = 0; i < kEach; ++i) {
                auto all = store.GetAllCustomers();
                EXPECT_TRUE(all);
                // Checks that the read succeeded; no record with this ID exists.
                EXPECT_TRUE(store.GetCustomerByID("nobody"));
            }
        });
    }
    for (auto& t : threads) t.join();

    auto all = *store.GetAllCustomers();
    ASSERT_EQ(all->size(), static_cast<std::size_t>(kThreads * kEach));
    std::set<std::string> ids, names;
    for (const auto& c : *all) {
        ids.insert(c.ID);
        names.insert(c.CustomerName);
    }
    EXPECT_EQ(ids.size(), all->size());
    EXPECT_EQ(names.size(), all->size());
    EXPECT_EQ(readData(), encode(*all));
}

TEST_F(StoreTest, ImportSkipsDuplicatesAndStoresTheRestInOrder) {
    storage::FileCustomerStorage store(kPath);
    ASSERT_TRUE(store.CreateCustomer(record("s", "Stored")));

    Customer keptTime = record("", "Timed");
    Customer zeroTime = record("", "Zero");
    zeroTime.CreatedAt = util::Time{};
    // Name and product are "ab" and "c" here and "a" and "bc" in the next record. Both join to
    // "abc", yet they must count as different.
    Customer split1 = record("", "ab", "c");
    Customer split2 = record("", "a", "bc");
    Customer withId = record("given", "Given");

    // Of the eight rows, "Stored" matches the file, the second "Timed" matches an earlier row, and
    // the last matches split1 despite its ID. That leaves five to store after the one already
    // there.
    auto result = store.ImportCustomers({
        record("", "Stored"),   // equals the stored record
        keptTime, split1, split2,
        record("", "Timed"),    // equals an earlier row
        zeroTime, withId,
        record("x", "ab", "c"), // differs only in ID
    });
    ASSERT_TRUE(result);
    EXPECT_EQ(result->imported, 5);
    EXPECT_EQ(result->duplicates, 3);

    auto all = *store.GetAllCustomers();
    ASSERT_EQ(all->size(), 6u);
    std::vector<std::string> names;
    for (const auto& c : *all) names.push_back(c.CustomerName);
    EXPECT_EQ(names, (std::vector<std::string>{"Stored", "Timed", "ab", "a", "Zero", "Given"}));
    EXPECT_EQ((*all)[1].CreatedAt, keptTime.CreatedAt);
    EXPECT_EQ((*all)[1].ID.size(), 32u);
    // The zero time was filled in on import, while the time of "Timed" was kept and its empty ID
    // replaced by a new one.
    EXPECT_FALSE((*all)[4].CreatedAt.isZero());
    EXPECT_EQ((*all)[5].ID, "given");
    EXPECT_EQ(readData(), encode(*all));

    // Again: everything is a duplicate now and the file is not rewritten.
    const ino_t inode = inodeOf(kPath);
    // zeroTime still matches although its stored copy now has a real time, since the time plays no
    // part in the comparison.
    auto again = store.ImportCustomers({keptTime, split1, split2, zeroTime, withId});
    ASSERT_TRUE(again);
    EXPECT_EQ(again->imported, 0);
    EXPECT_EQ(again->duplicates, 5);
    EXPECT_EQ(inodeOf(kPath), inode);
}

TEST_F(StoreTest, ImportIntoMissingOrForeignFile) {
    storage::FileCustomerStorage store(kPath);
    // With no rows there is nothing to save, so the directory is not created either.
    auto none = store.ImportCustomers({});
    ASSERT_TRUE(none);
    EXPECT_EQ(none->imported, 0);
    EXPECT_FALSE(fs::exists("data"));

    ASSERT_TRUE(store.ImportCustomers({record("a", "Ann"), record("b", "Bob")}));
    EXPECT_EQ(readData(), encode({record("a", "Ann"), record("b", "Bob")}));

    writeData(R"([{"id":"o","customerName":"Old"}])");
    Customer old;
    // Every other text stays empty. Keys absent from the file read as empty texts too, so this row
    // equals the sparse record and only "New" is imported.
    old.CustomerName = "Old";
    auto result = store.ImportCustomers({record("n", "New"), old});
    ASSERT_TRUE(result);
    EXPECT_EQ(result->imported, 1);
    auto all = *store.GetAllCustomers();
    ASSERT_EQ(all->size(), 2u);
    EXPECT_EQ(readData(), encode(*all));
}

TEST(GenerateUUID, FormAndUniqueness) {
    std::set<std::string> seen;
    for (int i = 0; i < 2000; ++i) {
        const std::string id = models::generateUUID();
        ASSERT_EQ(id.size(), 32u);
        EXPECT_TRUE(std::all_of(id.begin(), id.end(), [](char ch) {
            return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f');
        })) << id;
        // In the 32 digits without hyphens, index 12 holds the UUID version, here 4, and index 16
        // the variant, whose top two bits are 10, hence 8, 9, a or b.
        EXPECT_EQ(id[12], '4') << id;
        EXPECT_NE(std::string("89ab").find(id[16]), std::string::npos) << id;
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 2000u);
}

TEST(NewCustomerStorage, TouchesNothingOnDisk) {
    const std::string path = (fs::temp_directory_path() / "never-created-dir" / "customers.json").string();
    auto store = storage::NewCustomerStorage(path);
    ASSERT_NE(store, nullptr);
    EXPECT_FALSE(fs::exists(fs::path(path).parent_path()));
    // The factory returns the general interface; the cast relies on the object being the
    // file-backed store, so it must change if the factory ever returns another type.
    EXPECT_EQ(static_cast<storage::FileCustomerStorage&>(*store).filePath, path);
}

}  // namespace
