// The index finds the first record with each identifier, also after records
// are added and the table grows.
#include "storage/id_index.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using storage::IdIndex;
using storage::StoredCustomer;
using storage::StoredCustomerPtr;

// Checks index lookups against a plain linear search over the same records, so no expected
// position is written by hand. The parameterized test builds an index in one go from a list of
// identifiers, while the growth test extends an existing index in rounds. Lookups take the record
// vector along with the identifier, so both tests pass the vector the index was built from.
std::vector<StoredCustomerPtr> withIds(const std::vector<std::string>& ids) {
    std::vector<StoredCustomerPtr> entries;
    for (const auto& id : ids) {
        auto entry = std::make_shared<StoredCustomer>();
        entry->customer().ID = id;
        entries.push_back(std::move(entry));
    }
    return entries;
}

// The position a linear search finds, the meaning the index must keep.
std::optional<std::size_t> firstOf(const std::vector<StoredCustomerPtr>& entries, const std::string& id) {
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (entries[i]->customer().ID == id) return i;
    }
    return std::nullopt;
}

struct IndexCase {
    const char* name;
    std::vector<std::string> ids;
};

class IdIndexTest : public ::testing::TestWithParam<IndexCase> {};

TEST_P(IdIndexTest, FindsTheFirstRecordWithEachIdentifier) {
    const auto entries = withIds(GetParam().ids);
    const IdIndex index = IdIndex::of(entries);
    // Repeats are looked up again: in a, b, a the third identifier must still give position 0, not
    // 2.
    for (const auto& id : GetParam().ids) EXPECT_EQ(index.find(entries, id), firstOf(entries, id)) << id;
    // "a " differs from a stored "a" only by its trailing space, so a lookup that trimmed or
    // matched prefixes would fail here.
    for (const std::string absent : {"", "zz", "a "}) {
        EXPECT_EQ(index.find(entries, absent), firstOf(entries, absent)) << "'" << absent << "'";
    }
}

std::vector<std::string> many(int n) {
    std::vector<std::string> ids;
    // For n = 5000 the modulus is 2501: id0 to id2498 come twice, id2499 and id2500 once.
    for (int i = 0; i < n; ++i) ids.push_back("id" + std::to_string(i % (n / 2 + 1)));  // each about twice
    return ids;
}

INSTANTIATE_TEST_SUITE_P(Cases, IdIndexTest,
                         ::testing::Values(IndexCase{"none", {}}, IndexCase{"one", {"a"}},
                                           IndexCase{"repeated", {"a", "b", "a", "", "b", ""}},
                                           IndexCase{"many", many(5000)}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(IdIndexGrowthTest, AddedRecordsAreFoundAndEarlierOnesKeepTheirPlace) {
    auto entries = withIds({"a", "b"});
    IdIndex index = IdIndex::of(entries);
    // Appended in rounds, past several growths of the table.
    for (int round = 0; round < 6; ++round) {
        // Taken before the inserts, as it is both the first new position for addFrom and a fixed
        // loop bound. Each round turns n records into 3n + 6: 2, 12, 42, up to 3642.
        const std::size_t from = entries.size();
        for (std::size_t i = 0; i < from + 3; ++i) {
            auto more = withIds({"r" + std::to_string(round) + "-" + std::to_string(i), "a"});
            entries.insert(entries.end(), more.begin(), more.end());
        }
        index.addFrom(entries, from);
        // Goes over the old records too, so an entry lost or moved by growth shows up.
        for (const auto& entry : entries) {
            EXPECT_EQ(index.find(entries, entry->customer().ID), firstOf(entries, entry->customer().ID));
        }
    }
    // Every added pair carried another "a", yet the first record still wins.
    EXPECT_EQ(index.find(entries, "a"), 0u);
}

}  // namespace
