#pragma once
// Edits made to a running service's data file by other programs (a shell and
// the usual tools), and what the service must answer after each one: the
// file as it is now.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "models/customer.h"
#include "models/customer_json.h"
#include "support/records.h"
#include "support/http_client.h"
#include "support/temp_dir.h"
#include "util/file_read.h"
#include "util/paths.h"

extern char** environ;

namespace testsupport {

// Runs `command` with /bin/sh in dir; its exit status.
inline int runShell(const std::string& dir, const std::string& command) {
    const std::string script = "cd '" + dir + "' && " + command;
    const char* argv[] = {"sh", "-c", script.c_str(), nullptr};
    pid_t pid = 0;
    if (::posix_spawn(&pid, "/bin/sh", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) return -1;
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

struct OutsideEdit {
    std::string name;
    // Content the test puts in "stage.json" (beside the data directory)
    // before the command runs, made from the file's current content.
    std::function<std::string(const std::string& current)> stage;
    std::string command;  // run by a shell in the service's working directory
    bool needsUnprivilegedService = false;
    std::string failure;  // when set: the message every read must fail with (the data path as "{path}")
};

inline std::vector<OutsideEdit> outsideEdits() {
    auto records = [](std::vector<models::Customer> list) {
        return [list](const std::string&) { return models::encodeCustomerFile(list).value(); };
    };
    auto edit = [](std::string name, std::function<std::string(const std::string&)> stage, std::string command,
                   bool unprivileged = false, std::string failure = {}) {
        return OutsideEdit{std::move(name), std::move(stage), std::move(command), unprivileged, std::move(failure)};
    };
    return {
        edit("rewritten in place with the same size",
             [](const std::string& current) {
                 std::string next = current;
                 next[next.find("Bob")] = 'R';
                 return next;
             },
             "cp stage.json data/customers.json"),
        edit("replaced by rename", records({namedRecord("c", "Cid"), namedRecord("a", "Ann")}),
             "mv stage.json data/customers.json"),
        edit("appended to", nullptr, "printf ' x' >> data/customers.json"),
        edit("mended", records({namedRecord("d", "Dee")}), "cp stage.json data/customers.json"),
        edit("truncated", nullptr, "truncate -s 7 data/customers.json"),
        edit("made malformed", nullptr, "printf '[}' > data/customers.json"),
        edit("mended again", records({namedRecord("e", "Eve"), namedRecord("e", "Eve2")}),
             "cp stage.json data/customers.json"),
        edit("made unreadable", nullptr, "chmod 000 data/customers.json", true, "open {path}: permission denied"),
        edit("made readable again", nullptr, "chmod 644 data/customers.json", true),
        edit("deleted", nullptr, "rm data/customers.json"),
        edit("created again", records({namedRecord("f", "Fay")}), "cp stage.json data/customers.json"),
        edit("data directory deleted", nullptr, "rm -r data"),
        edit("data directory recreated", records({namedRecord("g", "Gus")}),
             "mkdir -m 777 data && cp stage.json data/customers.json"),
    };
}

// The list reply for these records on one page of 100.
inline std::string listBody(const std::vector<models::Customer>& list) {
    std::string out = "{\"customers\":[";
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (i) out += ',';
        (void)models::appendCustomerCompact(out, list[i]);
    }
    out += "],\"page\":1,\"pageSize\":100,\"total\":" + std::to_string(list.size()) +
           ",\"totalPages\":" + (list.empty() ? "0" : "1") + "}\n";
    return out;
}

// Checks that list and lookup answer as the file at dataFile now is;
// `shownAs` is the data path as the service names it in messages.
inline void expectServedAsOnDisk(std::uint16_t port, const std::string& dataFile, const std::string& shownAs,
                                 const std::string& step, const std::string& failure = {}) {
    std::optional<std::vector<models::Customer>> records;
    std::string message = failure;
    if (message.empty()) {
        if (util::isMissing(dataFile)) {
            records.emplace();
        } else if (auto bytes = util::readFile(dataFile); !bytes) {
            message = bytes.error().message;
        } else if (auto decoded = models::decodeCustomerFile(*bytes); !decoded) {
            message = decoded.error().message;
        } else {
            records = std::move(*decoded);
        }
    }
    auto replaceAll = [&](const std::string& from, const std::string& to) {
        for (std::size_t at = 0; (at = message.find(from, at)) != std::string::npos; at += to.size()) {
            message.replace(at, from.size(), to);
        }
    };
    replaceAll(dataFile, shownAs);
    replaceAll("{path}", shownAs);

    auto list = roundTrip(port, buildRequest("GET", "/api/customers?pageSize=100"));
    ASSERT_TRUE(list) << step;
    const std::string firstId = records && !records->empty() ? records->front().ID : "zz";
    auto one = roundTrip(port, buildRequest("GET", "/api/customers/" + firstId));
    ASSERT_TRUE(one) << step;
    if (!records) {
        EXPECT_EQ(list->status, 500) << step << "\n" << list->raw;
        EXPECT_EQ(list->body, message + "\n") << step;
        EXPECT_EQ(one->status, 500) << step;
        EXPECT_EQ(one->body, message + "\n") << step;
        return;
    }
    EXPECT_EQ(list->status, 200) << step << "\n" << list->raw;
    EXPECT_EQ(list->body, listBody(*records)) << step;
    if (records->empty()) {
        EXPECT_EQ(one->status, 404) << step;
    } else {
        std::string compact;
        (void)models::appendCustomerCompact(compact, records->front());
        EXPECT_EQ(one->status, 200) << step;
        EXPECT_EQ(one->body, compact + "\n") << step;
    }
}

}  // namespace testsupport
