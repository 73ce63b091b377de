// A data file that is a symbolic link to a file elsewhere (a volume mounted
// apart from the service, say): every save goes to the link's target, the
// link stays as it is, and edits of the target are seen.
#include "storage/file_customer_storage.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>

#include "models/customer_json.h"
#include "storage/store_test_support.h"

namespace fs = std::filesystem;
using models::Customer;

namespace {

using storetest::encode;
using storetest::entriesOf;
using storetest::kPath;
using storetest::named;
using storetest::readAll;

struct Link {
    const char* name;
    std::string text;    // what the link says
    bool targetExists;   // a dangling link is a file yet to be made
};

class LinkedFileTest : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override { ASSERT_NO_FATAL_FAILURE(workdir_.enter("linked_file_test")); }
    void TearDown() override { workdir_.leave(); }
    storetest::WorkingDirectory workdir_;
};

TEST_P(LinkedFileTest, SavesGoToTheTargetAndTheLinkStays) {
    const std::string target = "volume/store/customers.json";
    const std::vector<Link> links = {
        {"relative", "../volume/store/customers.json", true},
        {"absolute", (workdir_.path() / target).string(), true},
        {"through a linked directory", "../mount/customers.json", true},
        {"dangling", "../volume/store/customers.json", false},
    };
    for (const Link& link : links) {
        SCOPED_TRACE(link.name);
        fs::remove_all("data");
        fs::remove_all("volume");
        fs::remove("mount");
        fs::create_directories("volume/store");
        fs::create_directory("data");
        fs::create_directory_symlink("volume/store", "mount");
        std::vector<Customer> all;
        if (link.targetExists) {
            all.push_back(named("a", "Ann"));
            std::ofstream(target, std::ios::binary) << encode(all);
        }
        fs::create_symlink(link.text, kPath);

        storage::StoreOptions o;
        o.watchFile = GetParam();
        o.spareKept = std::chrono::milliseconds(30000);  // quick saves swap and write over a spare
        auto store = std::make_unique<storage::FileCustomerStorage>(kPath, o);
        for (const char* id : {"b", "c", "d"}) {
            all.push_back(named(id, id));
            ASSERT_TRUE(store->CreateCustomer(all.back()));
        }
        models::UpdateCustomerRequest rename;
        rename.CustomerName = "Cat";
        ASSERT_TRUE(store->UpdateCustomer("c", rename));
        all[all.size() - 2].CustomerName = "Cat";
        ASSERT_TRUE(store->DeleteCustomer("b"));
        all.erase(all.end() - 3);

        EXPECT_TRUE(fs::is_symlink(kPath));
        EXPECT_EQ(fs::read_symlink(kPath).string(), link.text);
        EXPECT_EQ(entriesOf("data"), std::vector<std::string>{"customers.json"});
        EXPECT_EQ(readAll(target), encode(all));
        EXPECT_EQ(**store->GetAllCustomers(), all);

        // Another program edits the target: the next read sees it.
        all.push_back(named("x", "Xia"));
        std::ofstream(target, std::ios::binary) << encode(all);
        EXPECT_EQ(**store->GetAllCustomers(), all);

        // A restart reads every acknowledged change through the link, and
        // nothing but the target is left beside it.
        store.reset();
        EXPECT_EQ(entriesOf("volume/store"), std::vector<std::string>{"customers.json"});
        store = std::make_unique<storage::FileCustomerStorage>(kPath, o);
        EXPECT_EQ(**store->GetAllCustomers(), all);
        EXPECT_TRUE(fs::is_symlink(kPath));
    }
}

// Links that lead nowhere a file can be written fail the change and leave
// everything as it was.
TEST_P(LinkedFileTest, LinkLoopFailsTheChange) {
    fs::create_directory("data");
    fs::create_symlink("customers.json", kPath);
    storage::StoreOptions o;
    o.watchFile = GetParam();
    storage::FileCustomerStorage store(kPath, o);
    auto st = store.CreateCustomer(named("a", "Ann"));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message, "open ./data/customers.json: too many levels of symbolic links");
    EXPECT_TRUE(fs::is_symlink(kPath));
    EXPECT_EQ(entriesOf("data"), std::vector<std::string>{"customers.json"});
}

INSTANTIATE_TEST_SUITE_P(Modes, LinkedFileTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Watched" : "ReadEveryTime"; });

}  // namespace
