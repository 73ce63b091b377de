#include "models/customer_json.h"

#include <array>

#include "json/reader.h"
#include "json/writer.h"

namespace models {

namespace {

using json::FieldKind;
using json::FieldSpec;

constexpr std::array<FieldSpec, 11> kCustomerFields{{
    {"id", FieldKind::Text},
    {"createdAt", FieldKind::Time},
    {"customerName", FieldKind::Text},
    {"intendedProduct", FieldKind::Text},
    {"version", FieldKind::Text},
    {"description", FieldKind::Text},
    {"solution", FieldKind::Text},
    {"type", FieldKind::Text},
    {"module", FieldKind::Text},
    {"statusProgress", FieldKind::Text},
    {"reporter", FieldKind::Text},
}};
constexpr json::RecordSpec kCustomerSpec{"Customer", kCustomerFields};

constexpr std::array<FieldSpec, 2> kCreateFields{{
    {"customerName", FieldKind::Text},
    {"intendedProduct", FieldKind::Text},
}};
constexpr json::RecordSpec kCreateSpec{"CreateCustomerRequest", kCreateFields};

constexpr std::array<FieldSpec, 9> kUpdateFields{{
    {"customerName", FieldKind::OptionalText},
    {"intendedProduct", FieldKind::OptionalText},
    {"version", FieldKind::OptionalText},
    {"description", FieldKind::OptionalText},
    {"solution", FieldKind::OptionalText},
    {"type", FieldKind::OptionalText},
    {"module", FieldKind::OptionalText},
    {"statusProgress", FieldKind::OptionalText},
    {"reporter", FieldKind::OptionalText},
}};
constexpr json::RecordSpec kUpdateSpec{"UpdateCustomerRequest", kUpdateFields};

// The text fields of a Customer, in key order (index 1 is the time).
std::string* customerText(Customer& c, std::size_t field) {
    switch (field) {
        case 0: return &c.ID;
        case 2: return &c.CustomerName;
        case 3: return &c.IntendedProduct;
        case 4: return &c.Version;
        case 5: return &c.Description;
        case 6: return &c.Solution;
        case 7: return &c.Type;
        case 8: return &c.Module;
        case 9: return &c.StatusProgress;
        case 10: return &c.Reporter;
        default: return nullptr;
    }
}

class CustomerListSink final : public json::RecordSink {
public:
    explicit CustomerListSink(std::vector<Customer>& out) : out_(out) {}

    void beginRecord() override { out_.emplace_back(); }
    void setText(std::size_t field, std::string_view value) override {
        if (std::string* s = customerText(out_.back(), field)) s->assign(value);
    }
    void clearText(std::size_t) override {}
    void setTime(std::size_t, const util::Time& value) override { out_.back().CreatedAt = value; }
    void restart() override { out_.clear(); }

private:
    std::vector<Customer>& out_;
};

class CreateSink final : public json::RecordSink {
public:
    explicit CreateSink(CreateCustomerRequest& out) : out_(out) {}

    void beginRecord() override {}
    void setText(std::size_t field, std::string_view value) override {
        (field == 0 ? out_.CustomerName : out_.IntendedProduct).assign(value);
    }
    void clearText(std::size_t) override {}
    void setTime(std::size_t, const util::Time&) override {}
    void restart() override { out_ = CreateCustomerRequest{}; }

private:
    CreateCustomerRequest& out_;
};

std::optional<std::string>* updateField(UpdateCustomerRequest& r, std::size_t field) {
    switch (field) {
        case 0: return &r.CustomerName;
        case 1: return &r.IntendedProduct;
        case 2: return &r.Version;
        case 3: return &r.Description;
        case 4: return &r.Solution;
        case 5: return &r.Type;
        case 6: return &r.Module;
        case 7: return &r.StatusProgress;
        case 8: return &r.Reporter;
        default: return nullptr;
    }
}

class UpdateSink final : public json::RecordSink {
public:
    explicit UpdateSink(UpdateCustomerRequest& out) : out_(out) {}

    void beginRecord() override {}
    void setText(std::size_t field, std::string_view value) override {
        if (auto* f = updateField(out_, field)) f->emplace(value);
    }
    void clearText(std::size_t field) override {
        if (auto* f = updateField(out_, field)) f->reset();
    }
    void setTime(std::size_t, const util::Time&) override {}
    void restart() override { out_ = UpdateCustomerRequest{}; }

private:
    UpdateCustomerRequest& out_;
};

// Writes the key/value pairs; sep goes before each key but the first, and
// colon between key and value.
util::Status appendFields(std::string& out, const Customer& c, std::string_view firstPrefix,
                          std::string_view prefix, std::string_view colon) {
    const std::size_t mark = out.size();
    const auto key = [&](std::string_view k, bool first) {
        out.append(first ? firstPrefix : prefix);
        out += '"';
        out.append(k);  // keys need no escaping
        out += '"';
        out.append(colon);
    };
    key("id", true);
    json::appendString(out, c.ID);
    key("createdAt", false);
    out += '"';
    if (auto st = util::appendRFC3339(out, c.CreatedAt); !st) {
        out.resize(mark);
        return util::fail("json: cannot write Customer.createdAt: " + st.error().message);
    }
    out += '"';
    key("customerName", false);
    json::appendString(out, c.CustomerName);
    key("intendedProduct", false);
    json::appendString(out, c.IntendedProduct);
    key("version", false);
    json::appendString(out, c.Version);
    key("description", false);
    json::appendString(out, c.Description);
    key("solution", false);
    json::appendString(out, c.Solution);
    key("type", false);
    json::appendString(out, c.Type);
    key("module", false);
    json::appendString(out, c.Module);
    key("statusProgress", false);
    json::appendString(out, c.StatusProgress);
    key("reporter", false);
    json::appendString(out, c.Reporter);
    return {};
}

std::size_t textBytes(const Customer& c) {
    return c.ID.size() + c.CustomerName.size() + c.IntendedProduct.size() + c.Version.size() +
           c.Description.size() + c.Solution.size() + c.Type.size() + c.Module.size() +
           c.StatusProgress.size() + c.Reporter.size();
}

}  // namespace

util::Status appendCustomerCompact(std::string& out, const Customer& c) {
    const std::size_t mark = out.size();
    out.reserve(out.size() + textBytes(c) + 200);
    out += '{';
    if (auto st = appendFields(out, c, "", ",", ":"); !st) {
        out.resize(mark);
        return st;
    }
    out += '}';
    return {};
}

util::Status appendCustomerIndented(std::string& out, const Customer& c) {
    const std::size_t mark = out.size();
    out.reserve(out.size() + textBytes(c) + 260);
    out.append("  {");
    if (auto st = appendFields(out, c, "\n    ", ",\n    ", ": "); !st) {
        out.resize(mark);
        return st;
    }
    out.append("\n  }");
    return {};
}

util::Result<std::string> encodeCustomerFile(std::span<const Customer> customers) {
    if (customers.empty()) return std::string("[]");
    // Generous on purpose: growing a large text copies it into fresh pages,
    // while reserved pages that stay unused cost nothing.
    std::size_t estimate = 4;
    for (const Customer& c : customers) {
        const std::size_t text = textBytes(c);
        estimate += text + text / 4 + 300;
    }
    std::string out;
    out.reserve(estimate);
    out.append("[\n");
    for (std::size_t i = 0; i < customers.size(); ++i) {
        if (i != 0) out.append(",\n");
        if (auto st = appendCustomerIndented(out, customers[i]); !st) return std::unexpected(st.error());
    }
    out.append("\n]");
    return out;
}

util::Result<std::vector<Customer>> decodeCustomerFile(std::string_view document) {
    std::vector<Customer> customers;
    // Records of this service take 250 bytes or more in the file's layout.
    customers.reserve(document.size() / 256);
    CustomerListSink sink(customers);
    const json::ReadOptions options{.arrayOfRecords = true, .firstValueOnly = false, .topTypeName = "[]Customer"};
    if (auto st = json::readRecords(document, kCustomerSpec, options, sink); !st) {
        return std::unexpected(st.error());
    }
    return customers;
}

util::Result<CreateCustomerRequest> decodeCreateRequest(std::string_view body) {
    CreateCustomerRequest req;
    CreateSink sink(req);
    const json::ReadOptions options{.arrayOfRecords = false, .firstValueOnly = true, .topTypeName = {}};
    if (auto st = json::readRecords(body, kCreateSpec, options, sink); !st) return std::unexpected(st.error());
    return req;
}

util::Result<UpdateCustomerRequest> decodeUpdateRequest(std::string_view body) {
    UpdateCustomerRequest req;
    UpdateSink sink(req);
    const json::ReadOptions options{.arrayOfRecords = false, .firstValueOnly = true, .topTypeName = {}};
    if (auto st = json::readRecords(body, kUpdateSpec, options, sink); !st) return std::unexpected(st.error());
    return req;
}

}  // namespace models
