#pragma once
// Pieces every store test uses: a fresh working directory per test (so the
// store works on the service's own relative path and its messages name that
// path), a plain record, and the data file's text for a list.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "models/customer.h"
#include "models/customer_json.h"
#include "storage/customer_records.h"
#include "support/records.h"

namespace storetest {

inline const std::string kPath = "./data/customers.json";

// Makes a temporary directory and works in it until leave().
class WorkingDirectory {
public:
    void enter(const std::string& prefix) {
        std::string pattern = (std::filesystem::temp_directory_path() / (prefix + ".XXXXXX")).string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        previous_ = std::filesystem::current_path();
        std::filesystem::current_path(dir_);
    }
    void leave() {
        if (dir_.empty()) return;
        std::filesystem::current_path(previous_);
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
        dir_.clear();
    }
    const std::filesystem::path& path() const { return dir_; }

private:
    std::filesystem::path dir_;
    std::filesystem::path previous_;
};

inline models::Customer named(std::string id, std::string name) {
    return testsupport::namedRecord(std::move(id), std::move(name));
}

inline std::string encode(const std::vector<models::Customer>& list) {
    auto bytes = models::encodeCustomerFile(list);
    EXPECT_TRUE(bytes) << bytes.error().message;
    return bytes.value_or("");
}

inline std::string encode(const storage::CustomerRecords& list) {
    return encode(std::vector<models::Customer>(list.begin(), list.end()));
}

inline std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The names in a directory, sorted: what a store left beside its file.
inline std::vector<std::string> entriesOf(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// The names in the data file's directory.
inline std::vector<std::string> dataEntries() { return entriesOf("data"); }

}  // namespace storetest
