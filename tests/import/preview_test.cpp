#include "import/preview.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace imports {
namespace {

models::Customer named(std::string name) {
    models::Customer c;
    c.CustomerName = std::move(name);
    c.ID = "ignored";
    return c;
}

TEST(PreviewBody, ShowsCountsHeaderAndRowsTextFieldsOnly) {
    storage::ImportResult counts;
    counts.imported = 1;
    counts.duplicates = 2;
    const std::vector<std::string> header{"n\"ame", "product"};
    const std::vector<models::Customer> rows{named("a")};
    EXPECT_EQ(previewBody(counts, header, rows),
              "{\"duplicateCount\":2,\"header\":[\"n\\\"ame\",\"product\"],\"importedCount\":1,"
              "\"message\":\"Preview only: nothing was stored\",\"rows\":[{\"customerName\":\"a\","
              "\"intendedProduct\":\"\",\"version\":\"\",\"description\":\"\",\"solution\":\"\",\"type\":\"\","
              "\"module\":\"\",\"statusProgress\":\"\",\"reporter\":\"\"}]}");
}

TEST(PreviewBody, ShowsAtMostTheFirstRows) {
    struct Case {
        std::size_t rows, shown;
    };
    for (const Case c : {Case{0, 0}, Case{1, 1}, Case{kPreviewRows, kPreviewRows}, Case{kPreviewRows + 5, kPreviewRows}}) {
        std::vector<models::Customer> rows;
        for (std::size_t i = 0; i < c.rows; ++i) rows.push_back(named("row" + std::to_string(i)));
        const std::string body = previewBody({}, {}, rows);
        std::size_t count = 0;
        for (std::size_t at = body.find("\"customerName\""); at != std::string::npos;
             at = body.find("\"customerName\"", at + 1)) {
            ++count;
        }
        EXPECT_EQ(count, c.shown) << c.rows;
        if (c.shown > 0) {
            EXPECT_NE(body.find("\"row" + std::to_string(c.shown - 1) + "\""), std::string::npos);
        }
    }
}

}  // namespace
}  // namespace imports
