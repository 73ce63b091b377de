// Lookups by identifier gathered into batches: each caller gets its own
// record, a failed batch fails only its own lookups.
#include "storage/pg_lookup_batcher.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pg_fixture.h"
#include "storage/pg_customer_storage.h"

namespace {

using pgtest::record;
using storage::PgLookupBatcher;
using storage::StoredCustomerPtr;

// The name is derived from the identifier, so an answer shows which lookup it was fetched for: "a"
// gives "name of a".
StoredCustomerPtr named(std::string_view id) {
    auto entry = std::make_shared<storage::StoredCustomer>();
    entry->customer() = record(std::string(id), "name of " + std::string(id));
    return entry;
}

// A fetch whose batches wait at a gate until the test opens it; the
// identifiers of each batch are kept, and the batches numbered in `failing`
// fail.
class GatedFetch {
public:
    // Numbers count from 1 in order of arrival. The fetch reads this list under its lock but the
    // test fills it without one, so it must be set before the first lookup starts.
    std::vector<int> failing;

    // Records the batch before waiting at the gate, so awaitBatches can report a batch that is
    // still in flight. Once opened the gate stays open, and later batches pass straight through.
    util::Result<std::vector<StoredCustomerPtr>> operator()(std::span<const std::string_view> ids) {
        std::unique_lock lock(mutex_);
        const int number = static_cast<int>(batches_.size()) + 1;
        // Copied into strings, because the views need not outlive the lookups while the test reads
        // the batches at its end.
        batches_.emplace_back(ids.begin(), ids.end());
        changed_.notify_all();
        // Waiting releases the mutex, which lets awaitBatches, batches and open run while this
        // batch is held.
        changed_.wait(lock, [&] { return open_; });
        if (std::find(failing.begin(), failing.end(), number) != failing.end()) {
            return util::fail("batch " + std::to_string(number) + " failed");
        }
        std::vector<StoredCustomerPtr> out;
        // An absent identifier still takes its place in the result as a null pointer, since
        // answers are matched to identifiers by position.
        for (std::string_view id : ids) out.push_back(id.starts_with("absent") ? nullptr : named(id));
        return out;
    }

    void open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }

    // Waits until `count` batches have come (generous: only to fail instead of hang).
    bool awaitBatches(std::size_t count) {
        std::unique_lock lock(mutex_);
        // The condition is checked under the mutex before any waiting, so batches that came before
        // this call count too. A timeout returns false.
        return changed_.wait_for(lock, std::chrono::minutes(2), [&] { return batches_.size() >= count; });
    }

    std::vector<std::vector<std::string>> batches() {
        std::lock_guard lock(mutex_);
        return batches_;
    }

private:
    // Guards the gate and the recorded batches. The one condition variable signals both a new
    // batch and the opened gate, so notify_all is needed: waiters may be waiting for different
    // things.
    std::mutex mutex_;
    std::condition_variable changed_;
    bool open_ = false;
    std::vector<std::vector<std::string>> batches_;
};

// Waits until `count` lookups wait for a batch.
bool awaitWaiting(PgLookupBatcher& batcher, std::size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (batcher.waiting() < count) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// What one lookup was answered: the name found, "(none)", or the error.
std::string answerText(const util::Result<StoredCustomerPtr>& answer) {
    // Keeps three outcomes apart: a failed lookup, a successful one that found nothing (null
    // pointer), and a found record.
    if (!answer) return "error: " + answer.error().message;
    return *answer ? (*answer)->customer().CustomerName : "(none)";
}

TEST(PgLookupBatcher, LookupsThatCameWhileABatchWasInFlightGoTogetherEachAnsweredItsOwn) {
    GatedFetch fetch;
    // Passed by reference because the test goes on to open the gate and read the batches of this
    // same object, which its mutex makes uncopyable.
    PgLookupBatcher batcher(std::ref(fetch), 1, 256);
    const std::vector<std::string> ids{"first", "a", "absent-1", "a", "b", "absent-2"};
    // Sized before the threads start and never resized, so each thread can write its own element
    // without a lock.
    std::vector<std::string> answers(ids.size());
    std::vector<std::thread> threads;
    threads.emplace_back([&] { answers[0] = answerText(batcher.lookup(ids[0])); });
    // The first lookup must already be at the gate, or the others could join its batch.
    ASSERT_TRUE(fetch.awaitBatches(1));
    for (std::size_t i = 1; i < ids.size(); ++i) {
        // The index is captured by value because the loop changes it while the threads run.
        threads.emplace_back([&, i] { answers[i] = answerText(batcher.lookup(ids[i])); });
    }
    // All five others must be queued before the gate opens; a late one would go in a third batch.
    ASSERT_TRUE(awaitWaiting(batcher, ids.size() - 1));
    fetch.open();
    for (auto& t : threads) t.join();

    EXPECT_EQ(answers, (std::vector<std::string>{"name of first", "name of a", "(none)", "name of a", "name of b",
                                                 "(none)"}));
    auto batches = fetch.batches();
    ASSERT_EQ(batches.size(), 2u);
    EXPECT_EQ(batches[0], std::vector<std::string>{"first"});
    // The order inside the second batch depends on thread scheduling, so it is sorted. Both
    // lookups of "a" remain: equal identifiers are not merged.
    std::sort(batches[1].begin(), batches[1].end());
    EXPECT_EQ(batches[1], (std::vector<std::string>{"a", "a", "absent-1", "absent-2", "b"}));
}

// The batches are {in flight}, {x, y} and {z}. Only the second fails, so x and y get its error
// while z is answered by the third.
TEST(PgLookupBatcher, AFailedBatchFailsItsOwnLookupsOnlyAndTheNextBatchIsAnswered) {
    GatedFetch fetch;
    fetch.failing = {2};
    // Batches of at most two: the three waiting lookups go as two batches.
    PgLookupBatcher batcher(std::ref(fetch), 1, 2);
    std::map<std::string, std::string> answers;
    std::mutex answersMutex;
    auto look = [&](std::string id) {
        // The lookup runs outside the lock. Held across it, the lock would keep the other threads
        // from recording answers until this batch returned.
        auto text = answerText(batcher.lookup(id));
        std::lock_guard lock(answersMutex);
        answers[id] = text;
    };
    std::vector<std::thread> threads;
    threads.emplace_back(look, "in flight");
    ASSERT_TRUE(fetch.awaitBatches(1));
    threads.emplace_back(look, "x");
    // Starting x, y and z one at a time fixes their order in the queue, and so which two share the
    // failing batch.
    ASSERT_TRUE(awaitWaiting(batcher, 1));
    threads.emplace_back(look, "y");
    ASSERT_TRUE(awaitWaiting(batcher, 2));
    threads.emplace_back(look, "z");
    ASSERT_TRUE(awaitWaiting(batcher, 3));
    fetch.open();
    for (auto& t : threads) t.join();

    EXPECT_EQ(answers, (std::map<std::string, std::string>{
                           {"in flight", "name of in flight"},
                           {"x", "error: batch 2 failed"},
                           {"y", "error: batch 2 failed"},
                           {"z", "name of z"},
                       }));
    // The gate is still open and this is batch 4, so it is answered at once.
    EXPECT_EQ(answerText(batcher.lookup("later")), "name of later");
}

// ---- on the database ----------------------------------------------------------

class PgLookups : public pgtest::FreshStoreTest {};

TEST_F(PgLookups, ABatchAnswersEachIdentifierInPlaceWithItsFirstRecord) {
    // These identifiers hold what has a meaning in PostgreSQL array text: quotes, backslashes,
    // braces, commas, outer spaces and the word NULL.
    const std::vector<std::string> stored{"same", "q\"uote", "back\\slash", "{brace},comma", " spaced ", "NULL",
                                          "Zoë"};
    std::vector<models::Customer> records;
    for (const std::string& id : stored) records.push_back(record(id, "first " + id));
    records.push_back(record("same", "second same"));
    ASSERT_TRUE(store->CopyRecords(records));

    // The explicit length keeps the part after the NUL character. That identifier and the invalid
    // UTF-8 byte must come back as not found without failing the rest of the batch.
    std::vector<std::string_view> ids{"missing", "same", "Zoë", std::string_view("a\0b", 3), "same",
                                      "\xff", "NULL", "q\"uote", "back\\slash", "{brace},comma", " spaced ", ""};
    auto found = store->FindCustomersByID(ids);
    ASSERT_TRUE(found) << found.error().message;
    std::vector<std::string> names;
    for (const auto& entry : *found) names.push_back(entry ? entry->customer().CustomerName : "(none)");
    EXPECT_EQ(names, (std::vector<std::string>{"(none)", "first same", "first Zoë", "(none)", "first same", "(none)",
                                               "first NULL", "first q\"uote", "first back\\slash",
                                               "first {brace},comma", "first  spaced ", "(none)"}));
    for (std::size_t i = 0; i < ids.size(); ++i) {
        if ((*found)[i]) {
            EXPECT_EQ((*found)[i]->customer().ID, ids[i]);
        }
    }
}

TEST_F(PgLookups, ManyConcurrentLookupsEachGetTheirOwnRecord) {
    std::vector<models::Customer> records;
    for (int i = 0; i < 40; ++i) records.push_back(record("id" + std::to_string(i), "first " + std::to_string(i)));
    records.push_back(record("id7", "second 7"));
    ASSERT_TRUE(store->CopyRecords(records));

    constexpr int kThreads = 16;
    constexpr int kEach = 40;
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int k = 0; k < kEach; ++k) {
                // Threads overlap on identifiers: thread 2 at k = 3 asks for 14 + 9 = 23, and
                // thread 0 at k = 14 asks for 42, which is absent.
                const int n = (t * 7 + k * 3) % 50;  // 40 and above are absent
                auto found = store->FindCustomer("id" + std::to_string(n));
                const std::string want = n < 40 ? "first " + std::to_string(n) : "(none)";
                if (answerText(found) != want) ++wrong;
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(wrong.load(), 0);
}

// Breaks the connection of every lookup sent while armed, right after it
// was sent: its reply is lost.
struct BreakLookups {
    std::atomic<bool> armed{true};
    std::atomic<int> broken{0};

    void operator()(int socket, std::string_view sql) {
        // Only statements containing "unnest" are broken; others pass untouched.
        if (!armed || sql.find("unnest") == std::string_view::npos) return;
        ++broken;
        // dup2 puts one end of the pair under the connection's own descriptor number, so the
        // client keeps using that number but reads an end of stream.
        int ends[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
        ::close(ends[1]);  // reading the other end finds the connection closed
        ::dup2(ends[0], socket);
        ::close(ends[0]);
    }
};

TEST_F(PgLookups, ALookupWhoseConnectionBreaksFailsAndTheNextIsAnswered) {
    ASSERT_TRUE(store->CopyRecords({record("id1", "one")}));  // a connection is pooled
    BreakLookups breaker;
    store->setAfterSendForTests(std::ref(breaker));
    auto failed = store->FindCustomer("id1");
    EXPECT_FALSE(failed);
    // At least one, not exactly one: the breaker stays armed, so a repeated attempt would be
    // broken and counted too.
    EXPECT_GE(breaker.broken.load(), 1);
    breaker.armed = false;
    auto found = store->FindCustomer("id1");
    EXPECT_EQ(answerText(found), "one");
    // The hook refers to a local object, so it is removed before that object goes away.
    store->setAfterSendForTests(nullptr);
}

}  // namespace
