// The index of a snapshot made from the previous snapshot's index: whatever
// the change, it must answer exactly as an index made afresh, and an edit of
// a few records must leave most of the index shared.
#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <thread>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "find/finder.h"

namespace find {
namespace {

using Entries = std::vector<storage::StoredCustomerPtr>;

storage::StoredCustomerPtr record(std::string name, std::string reporter, std::string type, std::int64_t second) {
    auto e = std::make_shared<storage::StoredCustomer>();
    e->customer().CustomerName = std::move(name);
    e->customer().Reporter = std::move(reporter);
    e->customer().Type = std::move(type);
    e->customer().Description = "case " + e->customer().CustomerName;
    e->customer().CreatedAt.unixSeconds = 1'700'000'000 + second;
    return e;
}

storage::StoredCustomerPtr renamed(const storage::StoredCustomerPtr& from, std::string name) {
    auto e = std::make_shared<storage::StoredCustomer>();
    e->customer() = from->customer();
    e->customer().CustomerName = std::move(name);
    return e;
}

// Records with names spread over the alphabet, a few reporters shared by
// many, and one reporter ("solo") held by a single record.
Entries baseRecords(int count) {
    const std::vector<std::string> reporters = {"ann", "Bob", "cid", "Dörte", "eve"};
    Entries entries;
    for (int i = 0; i < count; ++i) {
        std::string name = std::string(1, static_cast<char>('b' + (i * 7) % 24)) + "-name " + std::to_string(i % 97);
        entries.push_back(record(name, i == count / 2 ? "solo" : reporters[i % reporters.size()], i % 3 ? "Bug" : "Task",
                                 (i * 13) % 500));
    }
    return entries;
}

const std::vector<std::string> kQueries = {
    "sort=customerName",
    "sort=-customerName,createdAt",
    "sort=reporter,-createdAt",
    "facets=customerName,reporter,type",
    "q=name+1&sort=-reporter,customerName&facets=reporter",
    "type=Task&sort=customerName&facets=customerName",
    // Searches whose pieces come and go with the changes below: the counts
    // of which pieces the snapshot holds must follow each change.
    "q=a-first",
    "q=zz-last",
    "q=solo",
    "q=k-inserted+late",
    "q=again",
    "q=import+6",
    "q=%C3%A9clair",
};

std::string answer(const storage::CustomerList& list, Finder& finder, const std::string& query) {
    Selection s = finder.select(list, *parseFindRequest(query));
    std::string out;
    for (std::uint32_t p : s.positions) out += std::to_string(p) + ",";
    for (const FacetResult& f : s.facets) {
        out += " " + std::to_string(f.field) + ":";
        for (const FacetCount& c : f.counts) out += std::string(c.value) + "=" + std::to_string(c.count) + ";";
    }
    return out;
}

struct Step {
    std::string what;
    std::function<void(Entries&)> edit;
};

const std::vector<Step> kSteps = {
    {"the first record changed", [](Entries& es) { es.front() = renamed(es.front(), "a-first"); }},
    {"the last record changed", [](Entries& es) { es.back() = renamed(es.back(), "zz-last"); }},
    {"the first record removed", [](Entries& es) { es.erase(es.begin()); }},
    {"the last record removed", [](Entries& es) { es.pop_back(); }},
    {"a record created at the end", [](Entries& es) { es.push_back(record("m-new", "ann", "Bug", 900)); }},
    {"a record created at the start", [](Entries& es) { es.insert(es.begin(), record("", "", "", -5)); }},
    {"the last holder of a value removed",
     [](Entries& es) {
         std::erase_if(es, [](const auto& e) { return e->customer().Reporter == "solo"; });
     }},
    {"a new value between two neighbours", [](Entries& es) { es[700] = renamed(es[700], "c-name 10a"); }},
    {"a value collating equal to a known one, in other bytes",
     [](Entries& es) {
         es[5] = renamed(es[5], "\u00C9clair");
         es[900] = renamed(es[900], "E\u0301clair");
     }},
    {"values squeezed between the same two neighbours, one change at a time",
     [](Entries& es) {
         std::string name = "d-name 5";
         for (int i = 0; i < 40; ++i) {
             name += "z";
             es[300 + i] = renamed(es[300 + i], name);
         }
     }},
    {"records far apart changed, removed and added in one snapshot",
     [](Entries& es) {
         es[40] = renamed(es[40], "a-early");
         es.erase(es.begin() + 600);
         es.insert(es.begin() + 1100, record("k-inserted", "solo2", "Bug", 3));
         es[es.size() - 2] = renamed(es[es.size() - 2], "y-late");
     }},
    {"a record moved", [](Entries& es) { std::rotate(es.begin() + 100, es.begin() + 101, es.begin() + 900); }},
    {"many records changed in one batch",
     [](Entries& es) {
         for (std::size_t i = 3; i < es.size(); i += 37) es[i] = renamed(es[i], "batch " + std::to_string(i % 50));
     }},
    {"many rows imported at the end",
     [](Entries& es) {
         for (int i = 0; i < 700; ++i) es.push_back(record("import " + std::to_string(i), "eve", "Task", i));
     }},
    {"a run of records removed from the middle", [](Entries& es) { es.erase(es.begin() + 200, es.begin() + 650); }},
    {"every record replaced",
     [](Entries& es) {
         for (auto& e : es) e = renamed(e, e->customer().CustomerName + " again");
     }},
    {"every record removed", [](Entries& es) { es.clear(); }},
    {"records again after none", [](Entries& es) { es = baseRecords(300); }},
};

// Each step edits the records left by the one before, then one change at a
// time is taken as the store takes them; after each, every query is
// answered as by an index made afresh.
TEST(IndexUpdate, AnswersAsAFreshIndexAfterEveryKindOfChange) {
    Entries entries = baseRecords(1500);
    Finder carrying;
    auto first = std::make_shared<const storage::CustomerRecords>(entries);
    for (const std::string& query : kQueries) answer(first, carrying, query);
    for (const Step& step : kSteps) {
        if (step.what.find("one change at a time") != std::string::npos) {
            // Each edit of the step on its own snapshot.
            Entries before = entries;
            step.edit(entries);
            for (std::size_t i = 0; i < entries.size(); ++i) {
                if (entries[i] == before[i]) continue;
                before[i] = entries[i];
                auto list = std::make_shared<const storage::CustomerRecords>(before);
                Finder fresh;
                for (const std::string& query : kQueries) {
                    ASSERT_EQ(answer(list, carrying, query), answer(list, fresh, query)) << step.what << " " << i << ": " << query;
                }
            }
            continue;
        }
        step.edit(entries);
        auto list = std::make_shared<const storage::CustomerRecords>(entries);
        Finder fresh;
        for (const std::string& query : kQueries) {
            EXPECT_EQ(answer(list, carrying, query), answer(list, fresh, query)) << step.what << ": " << query;
        }
        if (!entries.empty()) {
            EXPECT_EQ(carrying.indexFor(list)->fieldsCarried(), 3u) << step.what;
        }
    }
}

// Values added one after another past the last one (as names counting up
// are) use up the room between keys; the keys are given again and the
// order stays exact.
TEST(IndexUpdate, ValuesAddedPastTheLastKeepTheirOrder) {
    Entries entries = baseRecords(200);
    Finder carrying;
    for (int i = 0; i < 80; ++i) {
        entries.push_back(record("zz " + std::string(static_cast<std::size_t>(i / 26), 'z') +
                                     static_cast<char>('a' + i % 26),
                                 "ann", "Bug", i));
        auto list = std::make_shared<const storage::CustomerRecords>(entries);
        Finder fresh;
        for (const char* query : {"sort=-customerName", "facets=customerName"}) {
            ASSERT_EQ(answer(list, carrying, query), answer(list, fresh, query)) << i << ": " << query;
        }
    }
}

// One record created, changed or removed remakes a segment or two (a few
// changes far apart, a segment or two each) and shares the rest with the
// previous index.
TEST(IndexUpdate, AnEditOfOneRecordSharesTheRestOfTheIndex) {
    struct Case {
        std::string what;
        std::function<void(Entries&)> edit;
        std::size_t records = 1;  // made afresh
        std::size_t segments = 2;  // at most
    };
    const std::vector<Case> cases = {
        {"created", [](Entries& es) { es.push_back(record("new", "ann", "Bug", 1)); }},
        {"changed in the middle", [](Entries& es) { es[1700] = renamed(es[1700], "changed"); }},
        {"removed from the middle", [](Entries& es) { es.erase(es.begin() + 2100); }, 0},
        {"first removed", [](Entries& es) { es.erase(es.begin()); }, 0},
        {"one inserted at the start", [](Entries& es) { es.insert(es.begin(), record("new", "ann", "Bug", 1)); }},
        {"three far apart: changed, removed, created",
         [](Entries& es) {
             es[300] = renamed(es[300], "changed");
             es.erase(es.begin() + 2500);
             es.push_back(record("new", "ann", "Bug", 1));
         },
         2, 6},
    };
    for (const Case& c : cases) {
        Entries entries = baseRecords(4000);
        Finder finder;
        auto list = std::make_shared<const storage::CustomerRecords>(entries);
        auto before = finder.indexFor(list);
        finder.select(list, *parseFindRequest("sort=customerName&facets=type"));
        c.edit(entries);
        auto after = finder.indexFor(std::make_shared<const storage::CustomerRecords>(entries));
        std::set<const Segment*> old;
        for (std::size_t s = 0; s < before->segmentCount(); ++s) old.insert(&before->segment(s));
        std::size_t shared = 0;
        for (std::size_t s = 0; s < after->segmentCount(); ++s) shared += old.contains(&after->segment(s));
        EXPECT_LE(after->segmentsMade(), c.segments) << c.what;
        EXPECT_EQ(shared + after->segmentsMade(), after->segmentCount()) << c.what;
        EXPECT_EQ(after->madeFresh(), c.records) << c.what;
        EXPECT_EQ(after->fieldsCarried(), 2u) << c.what;
    }
}

// Several threads asking about snapshots in any order (older ones too) while
// the finder's index moves between them get what a fresh index answers.
TEST(IndexUpdate, ThreadsAskingAboutSnapshotsInAnyOrderGetExactAnswers) {
    std::vector<storage::CustomerList> lists;
    Entries entries = baseRecords(400);
    std::mt19937 random(11);
    for (int i = 0; i < 24; ++i) {
        const std::size_t at = random() % entries.size();
        switch (i % 3) {
            case 0: entries[at] = renamed(entries[at], "edit " + std::to_string(random() % 30)); break;
            case 1: entries.erase(entries.begin() + static_cast<std::ptrdiff_t>(at)); break;
            default: entries.insert(entries.begin() + static_cast<std::ptrdiff_t>(at), record("new " + std::to_string(i), "eve", "Bug", i));
        }
        lists.push_back(std::make_shared<const storage::CustomerRecords>(entries));
    }
    std::vector<std::vector<std::string>> expected(lists.size());
    for (std::size_t l = 0; l < lists.size(); ++l) {
        Finder fresh;
        for (const std::string& query : kQueries) expected[l].push_back(answer(lists[l], fresh, query));
    }
    Finder shared;
    std::vector<std::thread> threads;
    std::vector<int> wrong(4, 0);
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (std::size_t i = 0; i < 60; ++i) {
                // Mostly forward, now and then back to an older snapshot.
                const std::size_t l = (i / 2 + (i % 7 == 3 ? lists.size() - 5 : 0) + static_cast<std::size_t>(t)) % lists.size();
                const std::size_t q = (i + static_cast<std::size_t>(t)) % kQueries.size();
                if (answer(lists[l], shared, kQueries[q]) != expected[l][q]) ++wrong[t];
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(wrong, std::vector<int>(4, 0));
}

}  // namespace
}  // namespace find
