// The CSV export, made while it is sent: each call fills the server's
// buffer with whole rows written straight into it, so an export holds its
// snapshot, its place in it and at most one row that did not fit a buffer.
#include <algorithm>
#include <cstring>
#include <string>
#include <variant>

#include "handlers/export_formats.h"
#include "storage/customer_records.h"
#include "util/time.h"

namespace handlers {

CsvExportBody::CsvExportBody(ExportRows rows) : rows_(std::move(rows)) {}

namespace {

// A row's input: the entry's record when it holds one, otherwise its
// element's texts in place (read into `texts`) when they can be, otherwise
// the element decoded into scratch.
using RowInput = std::variant<const models::Customer*, const models::ElementTexts*>;

RowInput rowInput(const storage::StoredCustomer& entry, models::ElementTexts& texts, models::Customer& scratch) {
    if (const models::Customer* c = entry.held()) return c;
    if (entry.textsInPlace(texts)) return &texts;
    return &entry.customerUnkept(scratch);
}

}  // namespace

util::Result<std::shared_ptr<CsvExportBody>> CsvExportBody::make(ExportRows rows, bool measure) {
    auto body = std::shared_ptr<CsvExportBody>(new CsvExportBody(std::move(rows)));
    body->carry_ = CsvRowWriter::head();
    if (!measure) return body;
    // The length first, for the reply's head: each row's fields measured,
    // not written.
    std::uint64_t size = body->carry_.size();
    for (std::size_t i = 0; i < body->rows_.size(); ++i) {
        body->rows_.prefetchAhead(i);
        const RowInput input = rowInput(body->rows_.entry(i), body->inPlace_, body->scratch_);
        if (const auto* texts = std::get_if<const models::ElementTexts*>(&input)) {
            size += body->writer_.size(**texts);
            continue;
        }
        const models::Customer& c = *std::get<const models::Customer*>(input);
        const std::optional<std::size_t> row = body->writer_.size(c);
        if (!row) {
            std::string why;
            return std::unexpected(util::appendRFC3339(why, c.CreatedAt).error());
        }
        size += *row;
    }
    body->size_ = size;
    return body;
}

util::Result<std::size_t> CsvExportBody::produce(char* out, std::size_t room) {
    char* p = out;
    char* const end = out + room;
    if (carryAt_ < carry_.size()) {
        const std::size_t n = std::min(room, carry_.size() - carryAt_);
        std::memcpy(p, carry_.data() + carryAt_, n);
        carryAt_ += n;
        p += n;
        if (carryAt_ < carry_.size()) return n;
        std::string().swap(carry_);
        carryAt_ = 0;
    }
    while (next_ < rows_.size()) {
        rows_.prefetchAhead(next_);
        const RowInput input = rowInput(rows_.entry(next_), inPlace_, scratch_);
        const std::size_t worst = std::visit([](auto in) { return CsvRowWriter::worstSize(*in); }, input);
        auto putRow = [&](char* at) { return std::visit([&](auto in) { return writer_.put(at, *in); }, input); };
        if (static_cast<std::size_t>(end - p) >= worst) {
            p = putRow(p);
            if (p == nullptr) return util::fail("export: a creation time has no text form");
            ++next_;
            continue;
        }
        // A row that may not fit waits for the next, empty buffer; one
        // larger than a whole buffer goes out through the carry.
        if (worst <= room) break;
        carry_.resize(worst);
        const char* rowEnd = putRow(carry_.data());
        if (rowEnd == nullptr) return util::fail("export: a creation time has no text form");
        carry_.resize(static_cast<std::size_t>(rowEnd - carry_.data()));
        ++next_;
        const std::size_t n = std::min(static_cast<std::size_t>(end - p), carry_.size());
        std::memcpy(p, carry_.data(), n);
        carryAt_ = n;
        p += n;
        if (carryAt_ == carry_.size()) {
            std::string().swap(carry_);
            carryAt_ = 0;
        }
        break;
    }
    return static_cast<std::size_t>(p - out);
}

}  // namespace handlers
