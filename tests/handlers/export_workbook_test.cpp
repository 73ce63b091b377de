// The workbook export with descriptors running out: the workbook needs a
// directory, a scratch file for its sheet, the file it writes and the file
// it hands back. With any number of them to be had, from none up, the
// export gives a file or an error, and never takes the process down.
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "handlers/export_formats.h"
#include "support/descriptors.h"
#include "support/records.h"

namespace {

// Runs in a child process: 0 when a file came back, 1 for an error; 3 when
// the export kept a descriptor once its file was closed.
void exportWithFreeDescriptors(int free) {
    const std::vector<models::Customer> records = {testsupport::namedRecord("a", "Ann"),
                                                   testsupport::namedRecord("b", "Bob")};
    (void)testsupport::takeDescriptorsLeaving(free);
    const int before = testsupport::freeDescriptors();
    int code = 1;
    {
        auto file = handlers::writeWorkbookExport([&](const handlers::ExportVisitor& visit) -> util::Status {
            for (const auto& c : records) {
                if (auto st = visit(c); !st) return st;
            }
            return {};
        });
        if (file) code = file->size > 0 ? 0 : 2;
    }
    std::_Exit(testsupport::freeDescriptors() == before ? code : 3);
}

class WorkbookWithFewDescriptors : public ::testing::TestWithParam<int> {};

TEST_P(WorkbookWithFewDescriptors, GivesAFileOrAnError) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const int free = GetParam();
    if (free == 0) {
        // Not even the sheet's scratch file.
        EXPECT_EXIT(exportWithFreeDescriptors(free), ::testing::ExitedWithCode(1), "");
    } else if (free >= 8) {
        // Enough for every step: the file comes back.
        EXPECT_EXIT(exportWithFreeDescriptors(free), ::testing::ExitedWithCode(0), "");
    } else {
        EXPECT_EXIT(exportWithFreeDescriptors(free), [](int status) {
            return WIFEXITED(status) && (WEXITSTATUS(status) == 0 || WEXITSTATUS(status) == 1);
        }, "");
    }
}

INSTANTIATE_TEST_SUITE_P(Free, WorkbookWithFewDescriptors, ::testing::Range(0, 9));

}  // namespace
