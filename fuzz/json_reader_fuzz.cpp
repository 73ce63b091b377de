// Feeds arbitrary bytes to the data-file and request-body readers and checks
// that what they accept writes back and reads again to the same records, and
// that the tokenizer and the message scanner agree on what is well-formed.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "json/syntax.h"
#include "models/customer_json.h"
#include "util/utf8.h"

namespace {

[[noreturn]] void die(const char* what) {
    std::fprintf(stderr, "check failed: %s\n", what);
    std::abort();
}

void check(bool ok, const char* what) {
    if (!ok) die(what);
}

bool isValueFault(const std::string& m) {
    return m.starts_with("json: cannot unmarshal") || m.starts_with("parsing time ");
}

models::Customer repaired(models::Customer c) {
    for (std::string* s : {&c.ID, &c.CustomerName, &c.IntendedProduct, &c.Version, &c.Description, &c.Solution,
                           &c.Type, &c.Module, &c.StatusProgress, &c.Reporter}) {
        *s = util::toValidUTF8(*s);
    }
    return c;
}

void checkAgreement(const util::Status& status, std::string_view text, bool firstValueOnly) {
    const auto syntax = json::findSyntaxError(text, firstValueOnly);
    if (syntax) {
        check(!status && status.error().message == *syntax, "syntax fault not reported as such");
    } else if (!status) {
        check(isValueFault(status.error().message), "well-formed text rejected as malformed");
    }
}

// Collects what the record-by-record reader hands over.
class Collector final : public models::CustomerFileVisitor {
public:
    void record(const models::Customer& c) override { records.push_back(c); }
    void restart() override { records.clear(); }
    std::vector<models::Customer> records;
};

// The record-by-record reader agrees with the whole-file one; each written
// element reads back alone, and its texts part is what the texts writer gives.
void checkRecordByRecord(std::string_view text, const util::Result<std::vector<models::Customer>>& list,
                         const std::vector<models::Customer>& again) {
    Collector collector;
    auto visited = models::visitCustomerFile(text, collector);
    check(visited.has_value() == list.has_value(), "record-by-record reader disagrees on acceptance");
    if (!list) {
        check(visited.error().message == list.error().message, "record-by-record reader reports another fault");
        return;
    }
    check(collector.records == *list, "record-by-record reader gives other records");
    for (const models::Customer& c : again) {
        std::string element;
        check(models::appendCustomerIndented(element, c).has_value(), "element write failed");
        auto one = models::decodeCustomerElement(element);
        check(one && *one == c, "element does not read back alone");
        std::string texts;
        models::appendCustomerTextsIndented(texts, c);
        check(models::indentedTexts(element) == texts, "texts of the element differ from the texts writer");
    }
}

void fuzzFile(std::string_view text) {
    auto list = models::decodeCustomerFile(text);
    checkAgreement(list ? util::Status{} : util::Status{std::unexpected(list.error())}, text, false);
    if (!list) {
        checkRecordByRecord(text, list, {});
        return;
    }

    auto doc = models::encodeCustomerFile(*list);
    check(doc.has_value(), "a record that was read cannot be written");
    auto again = models::decodeCustomerFile(*doc);
    check(again.has_value(), "own document does not read");
    check(again->size() == list->size(), "record count changed");
    for (std::size_t i = 0; i < list->size(); ++i) {
        check((*again)[i] == repaired((*list)[i]), "record changed in round trip");
        std::string compact = "[";
        check(models::appendCustomerCompact(compact, (*list)[i]).has_value(), "compact write failed");
        compact += "]";
        auto one = models::decodeCustomerFile(compact);
        check(one && one->size() == 1 && (*one)[0] == (*again)[i], "compact form does not round trip");
    }
    // Bytes that were not UTF-8 come back as U+FFFD, written raw from then
    // on; after that the document is a fixed point.
    auto doc2 = models::encodeCustomerFile(*again);
    check(doc2.has_value(), "second write failed");
    bool allValid = true;
    for (const auto& c : *list) allValid = allValid && c == repaired(c);
    check(!allValid || *doc2 == *doc, "document changed");
    auto third = models::decodeCustomerFile(*doc2);
    check(third && *third == *again, "second document reads differently");
    auto doc3 = models::encodeCustomerFile(*third);
    check(doc3 && *doc3 == *doc2, "document not stable");
    checkRecordByRecord(text, list, *again);
}

void fuzzBodies(std::string_view text) {
    auto create = models::decodeCreateRequest(text);
    checkAgreement(create ? util::Status{} : util::Status{std::unexpected(create.error())}, text, true);
    auto update = models::decodeUpdateRequest(text);
    checkAgreement(update ? util::Status{} : util::Status{std::unexpected(update.error())}, text, true);
    // Both read the same keys the same way.
    if (create && update && update->CustomerName) {
        check(*update->CustomerName == create->CustomerName, "create and update disagree");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    fuzzFile(text);
    fuzzBodies(text);
    return 0;
}
