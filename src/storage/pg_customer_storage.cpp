#include "storage/pg_customer_storage.h"

#include <libpq-fe.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <span>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "models/customer_fields.h"
#include "models/record_rules.h"
#include "util/time.h"
#include "util/utf8.h"

namespace storage {

namespace {

using models::Customer;

struct ConnectionCloser {
    void operator()(PGconn* c) const { PQfinish(c); }
};
using Connection = std::unique_ptr<PGconn, ConnectionCloser>;
struct ResultClearer {
    void operator()(PGresult* r) const { PQclear(r); }
};
using PgResult = std::unique_ptr<PGresult, ResultClearer>;

// The columns of the nine texts, in the order of models::kTextFields.
constexpr std::array<std::string_view, 9> kColumns{"customer_name", "intended_product", "version",
                                                  "description",   "solution",         "type",
                                                  "module",        "status_progress",  "reporter"};
static_assert(kColumns.size() == models::kTextFields.size());

constexpr Oid kTextOid = 25;
// Keys of the transaction-scoped advisory locks every instance shares.
constexpr std::int64_t kSchemaLock = 0x637573746f6d6572;  // "customer"
constexpr std::int64_t kImportLock = kSchemaLock + 1;

// "p.a, p.b, ..." over the nine columns (no prefix when p is empty).
std::string columnList(std::string_view p) {
    std::string out;
    for (std::string_view c : kColumns) {
        if (!out.empty()) out += ", ";
        if (!p.empty()) out.append(p).append(".");
        out.append(c);
    }
    return out;
}

// "a.x = b.x AND ..." over the nine columns.
std::string sameColumns(std::string_view a, std::string_view b) {
    std::string out;
    for (std::string_view c : kColumns) {
        if (!out.empty()) out += " AND ";
        out.append(a).append(".").append(c).append(" = ").append(b).append(".").append(c);
    }
    return out;
}

// Stored records have a texts_hash; staged rows get it computed the same way.
std::string textsHashOf(std::string_view p) { return "customer_texts_hash(" + columnList(p) + ")"; }

const std::string kSelectColumns = "id, created_at, " + columnList("");

std::string schemaStatements() {
    std::string hashBody;
    for (std::size_t i = 1; i <= kColumns.size(); ++i) {
        if (i > 1) hashBody += " || ";
        const std::string arg = "$" + std::to_string(i);
        hashBody += "length(" + arg + ")::text || ':' || " + arg;
    }
    std::string columns;
    for (std::string_view c : kColumns) columns.append("  ").append(c).append(" text NOT NULL,\n");
    return "CREATE FUNCTION customer_texts_hash(text, text, text, text, text, text, text, text, text)\n"
           "  RETURNS uuid LANGUAGE sql IMMUTABLE STRICT PARALLEL SAFE\n"
           "  RETURN md5(" + hashBody + ")::uuid;\n"
           "CREATE TABLE customers (\n"
           "  seq bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,\n"
           "  id text NOT NULL,\n"
           "  created_at text NOT NULL,\n" + columns +
           "  texts_hash uuid NOT NULL GENERATED ALWAYS AS (" + textsHashOf("") + ") STORED\n"
           ");\n"
           "CREATE INDEX customers_id ON customers (id, seq);\n"
           "CREATE INDEX customers_texts_hash ON customers (texts_hash);\n"
           "INSERT INTO schema_version (version) VALUES (1);\n";
}

// Slots of the record count and of the number of changes: a change adds to
// the slot of its connection's server process, so concurrent changes rarely
// wait for each other's row lock; the totals are the sums of the slots.
constexpr int kCountSlots = 16;

// From version 1 to 2: the record count kept by the changes themselves, so
// that a page and the total need not count the table, and a count of
// changing statements, by which an instance knows that the records it read
// earlier are still the records stored.
std::string schemaVersion2Statements() {
    const std::string slot = "slot = pg_backend_pid() % " + std::to_string(kCountSlots);
    return "LOCK TABLE customers IN SHARE ROW EXCLUSIVE MODE;\n"
           "CREATE TABLE customer_count (slot integer PRIMARY KEY, n bigint NOT NULL, changes bigint NOT NULL);\n"
           "INSERT INTO customer_count SELECT s, CASE WHEN s = 0 THEN (SELECT count(*) FROM customers) ELSE 0 END, 0"
           " FROM generate_series(0, " + std::to_string(kCountSlots - 1) + ") s;\n"
           "CREATE FUNCTION customer_count_added() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN\n"
           "  UPDATE customer_count SET n = n + (SELECT count(*) FROM added), changes = changes + 1 WHERE " + slot + ";\n"
           "  RETURN NULL; END $$;\n"
           "CREATE FUNCTION customer_count_removed() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN\n"
           "  UPDATE customer_count SET n = n - (SELECT count(*) FROM removed), changes = changes + 1 WHERE " + slot + ";\n"
           "  RETURN NULL; END $$;\n"
           "CREATE FUNCTION customer_count_changed() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN\n"
           "  UPDATE customer_count SET changes = changes + 1 WHERE " + slot + ";\n"
           "  RETURN NULL; END $$;\n"
           "CREATE TRIGGER customers_added AFTER INSERT ON customers REFERENCING NEW TABLE AS added\n"
           "  FOR EACH STATEMENT EXECUTE FUNCTION customer_count_added();\n"
           "CREATE TRIGGER customers_removed AFTER DELETE ON customers REFERENCING OLD TABLE AS removed\n"
           "  FOR EACH STATEMENT EXECUTE FUNCTION customer_count_removed();\n"
           "CREATE TRIGGER customers_changed AFTER UPDATE ON customers\n"
           "  FOR EACH STATEMENT EXECUTE FUNCTION customer_count_changed();\n"
           "INSERT INTO schema_version (version) VALUES (2);\n";
}

std::string trimmed(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ' || s.back() == '\t')) s.pop_back();
    return s;
}

// The connection's password, when the connection string names one.
std::string passwordOf(const std::string& conninfo) {
    std::string password;
    if (PQconninfoOption* options = PQconninfoParse(conninfo.c_str(), nullptr)) {
        for (PQconninfoOption* o = options; o->keyword != nullptr; ++o) {
            if (std::string_view(o->keyword) == "password" && o->val != nullptr) password = o->val;
        }
        PQconninfoFree(options);
    }
    return password;
}

}  // namespace

std::string describeConnection(const std::string& conninfo) {
    PQconninfoOption* options = PQconninfoParse(conninfo.c_str(), nullptr);
    if (options == nullptr) return "(unreadable connection settings)";
    std::string out;
    for (PQconninfoOption* o = options; o->keyword != nullptr; ++o) {
        if (o->val == nullptr || *o->val == '\0' || std::string_view(o->keyword) == "password") continue;
        if (!out.empty()) out += ' ';
        out.append(o->keyword).append("=").append(o->val);
    }
    PQconninfoFree(options);
    return out.empty() ? "(libpq defaults)" : out;
}

// Idle connections kept for the next operation; one is made when none is
// idle. Connections that broke or were left inside a transaction are closed
// instead of kept.
class PgConnectionPool {
public:
    explicit PgConnectionPool(std::string conninfo)
        : conninfo_(std::move(conninfo)), password_(passwordOf(conninfo_)) {}

    // reused: the connection was idle in the pool, and may have died there.
    util::Result<Connection> take(bool& reused) {
        {
            std::lock_guard lock(mutex_);
            if (!idle_.empty()) {
                Connection c = std::move(idle_.back());
                idle_.pop_back();
                reused = true;
                return c;
            }
        }
        reused = false;
        // The connection string goes in as the database name with expansion,
        // so a URI and a keyword string both work; the encoding is ours.
        const char* keys[] = {"dbname", "client_encoding", "application_name", nullptr};
        const char* values[] = {conninfo_.c_str(), "UTF8", "customer-service", nullptr};
        Connection c(PQconnectdbParams(keys, values, 1));
        if (!c) return util::fail("database: out of memory");
        if (PQstatus(c.get()) != CONNECTION_OK) return util::fail(redact(trimmed(PQerrorMessage(c.get()))));
        // Notices ("relation ... already exists, skipping") are not the log's business.
        PQsetNoticeProcessor(c.get(), [](void*, const char*) {}, nullptr);
        return c;
    }

    void give(Connection c) {
        if (PQstatus(c.get()) != CONNECTION_OK || PQtransactionStatus(c.get()) != PQTRANS_IDLE) return;
        std::lock_guard lock(mutex_);
        if (idle_.size() < kMaxIdle) idle_.push_back(std::move(c));
    }

    // The message with the password, should it appear, blotted out.
    std::string redact(std::string message) const {
        if (password_.empty()) return message;
        for (std::size_t at = message.find(password_); at != std::string::npos;
             at = message.find(password_, at + 3)) {
            message.replace(at, password_.size(), "***");
        }
        return message;
    }

    std::atomic<bool> schemaReady{false};

private:
    static constexpr std::size_t kMaxIdle = 32;
    const std::string conninfo_;
    const std::string password_;
    std::mutex mutex_;
    std::vector<Connection> idle_;
};

namespace {

// The failure of the last command on c, as the database or libpq put it.
util::Error errorOf(PGconn* c, const PGresult* r, const PgConnectionPool& pool) {
    std::string message;
    if (r != nullptr) {
        if (const char* primary = PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY)) message = primary;
    }
    if (message.empty()) message = trimmed(PQerrorMessage(c));
    if (message.empty()) message = "database: unknown failure";
    return util::Error{pool.redact(std::move(message))};
}

// Runs sql with text parameters sent as raw bytes (binary format), so no
// text needs a terminating NUL; `want` is the status of success.
util::Result<PgResult> exec(PGconn* c, const PgConnectionPool& pool, const std::string& sql,
                            std::span<const std::string> params = {}, ExecStatusType want = PGRES_COMMAND_OK) {
    std::vector<const char*> values(params.size());
    std::vector<int> lengths(params.size());
    std::vector<int> formats(params.size(), 1);
    std::vector<Oid> types(params.size(), kTextOid);
    for (std::size_t i = 0; i < params.size(); ++i) {
        values[i] = params[i].c_str();  // never null: a null pointer would mean SQL NULL
        lengths[i] = static_cast<int>(params[i].size());
    }
    PgResult r(PQexecParams(c, sql.c_str(), static_cast<int>(params.size()), types.data(), values.data(),
                            lengths.data(), formats.data(), 0));
    if (!r || PQresultStatus(r.get()) != want) return std::unexpected(errorOf(c, r.get(), pool));
    return r;
}

util::Status execScript(PGconn* c, const PgConnectionPool& pool, const std::string& sql) {
    PgResult r(PQexec(c, sql.c_str()));
    if (!r || (PQresultStatus(r.get()) != PGRES_COMMAND_OK && PQresultStatus(r.get()) != PGRES_TUPLES_OK)) {
        return std::unexpected(errorOf(c, r.get(), pool));
    }
    return {};
}

// Leaves a failed transaction so the connection can go back to the pool.
void rollback(PGconn* c) { PgResult(PQexec(c, "ROLLBACK")); }

// The database cannot hold U+0000 in a text.
util::Status checkStorable(std::string_view text) {
    if (text.find('\0') != std::string_view::npos) {
        return util::fail("a text holds the character U+0000, which the database cannot store");
    }
    return {};
}

// The eleven column texts of a record as the database keeps them: id,
// creation time, the nine texts; invalid UTF-8 as it reads back (U+FFFD).
util::Result<std::array<std::string, 11>> storedTexts(const Customer& c) {
    std::array<std::string, 11> out;
    out[0] = util::toValidUTF8(c.ID);
    if (auto st = util::appendRFC3339(out[1], c.CreatedAt); !st) return std::unexpected(st.error());
    for (std::size_t i = 0; i < kColumns.size(); ++i) out[2 + i] = util::toValidUTF8(c.*models::kTextFields[i].member);
    for (const std::string& text : out) {
        if (auto st = checkStorable(text); !st) return std::unexpected(st.error());
    }
    return out;
}

// The record in row `row` of a result over kSelectColumns, which start at
// column `first`.
util::Result<StoredCustomerPtr> recordAt(const PGresult* r, int row, int first = 0) {
    auto text = [&](int column) {
        return std::string(PQgetvalue(r, row, first + column), PQgetlength(r, row, first + column));
    };
    auto entry = std::make_shared<StoredCustomer>();
    entry->customer().ID = text(0);
    auto created = util::parseRFC3339(text(1));
    if (!created) return std::unexpected(created.error());
    entry->customer().CreatedAt = *created;
    for (std::size_t i = 0; i < kColumns.size(); ++i) {
        entry->customer().*models::kTextFields[i].member = text(static_cast<int>(2 + i));
    }
    return entry;
}

// Whether an identifier can name a stored record at all: stored ones are
// valid UTF-8 without U+0000, and the database refuses to compare others.
bool couldBeStored(const std::string& id) { return util::isValidUTF8(id) && id.find('\0') == std::string::npos; }

// COPY's text form of one field: backslash, tab, line feed and carriage
// return escaped.
void appendCopyField(std::string& out, std::string_view text) {
    for (char ch : text) {
        switch (ch) {
            case '\\': out += "\\\\"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            default: out += ch;
        }
    }
}

// Where a multi-statement step failed: before the records went in (the
// connection, the staging table, the copy), or while they went in.
enum class Step { Stage, Insert };

// Sends rows into a fresh temporary table import_rows (ord, id, created_at,
// the nine texts) with COPY, in pieces. Inside an open transaction.
util::Status stageRows(PGconn* c, const PgConnectionPool& pool, const std::vector<std::array<std::string, 11>>& rows) {
    std::string create = "CREATE TEMP TABLE import_rows (ord bigint, id text, created_at text";
    for (std::string_view col : kColumns) create.append(", ").append(col).append(" text");
    create += ") ON COMMIT DROP";
    if (auto st = exec(c, pool, create); !st) return std::unexpected(st.error());
    PgResult started(PQexec(c, "COPY import_rows FROM STDIN"));
    if (!started || PQresultStatus(started.get()) != PGRES_COPY_IN) return std::unexpected(errorOf(c, started.get(), pool));

    constexpr std::size_t kPiece = 256 * 1024;
    std::string buffer;
    buffer.reserve(kPiece + 4096);
    bool sent = true;
    for (std::size_t i = 0; sent && i < rows.size(); ++i) {
        buffer += std::to_string(i);
        for (const std::string& text : rows[i]) {
            buffer += '\t';
            appendCopyField(buffer, text);
        }
        buffer += '\n';
        if (buffer.size() >= kPiece || i + 1 == rows.size()) {
            sent = PQputCopyData(c, buffer.data(), static_cast<int>(buffer.size())) == 1;
            buffer.clear();
        }
    }
    if (PQputCopyEnd(c, sent ? nullptr : "the copy was cut short") != 1) return std::unexpected(errorOf(c, nullptr, pool));
    util::Status outcome;
    while (PGresult* raw = PQgetResult(c)) {
        PgResult r(raw);
        if (PQresultStatus(r.get()) != PGRES_COMMAND_OK && outcome) outcome = std::unexpected(errorOf(c, r.get(), pool));
    }
    if (outcome && !sent) outcome = std::unexpected(errorOf(c, nullptr, pool));
    return outcome;
}

}  // namespace

PgCustomerStorage::PgCustomerStorage(std::string conninfo)
    : pool_(std::make_unique<PgConnectionPool>(std::move(conninfo))) {}

PgCustomerStorage::~PgCustomerStorage() = default;

namespace {

// Creates or checks the schema on c, under a lock that makes instances
// starting together take turns.
util::Status ensureSchemaOn(PGconn* c, const PgConnectionPool& pool) {
    auto st = execScript(c, pool,
                         "BEGIN; SELECT pg_advisory_xact_lock(" + std::to_string(kSchemaLock) +
                             "); CREATE TABLE IF NOT EXISTS schema_version (version integer NOT NULL)");
    if (st) {
        auto version = exec(c, pool, "SELECT coalesce(max(version), 0) FROM schema_version", {}, PGRES_TUPLES_OK);
        if (!version) {
            st = std::unexpected(version.error());
        } else {
            const int found = std::atoi(PQgetvalue(version->get(), 0, 0));
            if (found > kPgSchemaVersion) {
                st = util::fail("the database's schema is version " + std::to_string(found) + ", newer than this service's " +
                                std::to_string(kPgSchemaVersion));
            }
            // Each step brings the schema one version further.
            if (st && found < 1) st = execScript(c, pool, schemaStatements());
            if (st && found < 2) st = execScript(c, pool, schemaVersion2Statements());
        }
    }
    if (st) st = execScript(c, pool, "COMMIT");
    if (!st) rollback(c);
    return st;
}

util::Status asStatus(const util::Result<bool>& r) {
    if (!r) return std::unexpected(r.error());
    return {};
}

// Runs op(connection) with a pooled connection, the schema in place. A
// connection that sat idle may have died with the database behind it (a
// restart): when op fails on one that is now broken, op runs once more on
// a new connection.
template <class T, class Op>
util::Result<T> withConnection(PgConnectionPool& pool, Op&& op) {
    for (int attempt = 0;; ++attempt) {
        bool reused = false;
        auto conn = pool.take(reused);
        if (!conn) return std::unexpected(conn.error());
        PGconn* c = conn->get();
        util::Result<T> result;
        if (!pool.schemaReady.load(std::memory_order_acquire)) {
            if (auto st = ensureSchemaOn(c, pool); !st) {
                result = std::unexpected(st.error());
            } else {
                pool.schemaReady.store(true, std::memory_order_release);
            }
        }
        if (result) result = op(c);
        if (!result && reused && attempt == 0 && PQstatus(c) != CONNECTION_OK) continue;
        if (PQtransactionStatus(c) != PQTRANS_IDLE) rollback(c);
        pool.give(std::move(*conn));
        return result;
    }
}

}  // namespace

util::Status PgCustomerStorage::EnsureSchema() {
    return asStatus(withConnection<bool>(*pool_, [](PGconn*) -> util::Result<bool> { return true; }));
}

util::Result<CustomerList> PgCustomerStorage::GetAllCustomers(ReadContext) {
    static const std::string changesSql = "SELECT sum(changes)::bigint FROM customer_count";
    return withConnection<CustomerList>(*pool_, [&](PGconn* c) -> util::Result<CustomerList> {
        // Every change adds to the count of changes in its own transaction,
        // and a later moment of the database holds every change an earlier
        // one held: an equal count means the very records read before.
        auto changes = exec(c, *pool_, changesSql, {}, PGRES_TUPLES_OK);
        if (!changes) return std::unexpected(changes.error());
        {
            std::lock_guard lock(cacheMutex_);
            if (cached_ && cachedChanges_ == std::atoll(PQgetvalue(changes->get(), 0, 0))) return cached_;
        }
        // The records and their count of changes from one moment.
        if (auto st = execScript(c, *pool_, "BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY"); !st) {
            return std::unexpected(st.error());
        }
        changes = exec(c, *pool_, changesSql, {}, PGRES_TUPLES_OK);
        if (!changes) return std::unexpected(changes.error());
        const std::int64_t readAt = std::atoll(PQgetvalue(changes->get(), 0, 0));
        auto r = exec(c, *pool_, "SELECT " + kSelectColumns + " FROM customers ORDER BY seq", {}, PGRES_TUPLES_OK);
        if (!r) return std::unexpected(r.error());
        if (auto st = execScript(c, *pool_, "COMMIT"); !st) return std::unexpected(st.error());
        const int rows = PQntuples(r->get());
        std::vector<StoredCustomerPtr> entries;
        entries.reserve(static_cast<std::size_t>(rows));
        for (int i = 0; i < rows; ++i) {
            auto entry = recordAt(r->get(), i);
            if (!entry) return std::unexpected(entry.error());
            entries.push_back(std::move(*entry));
        }
        r->reset();
        CustomerList list = std::make_shared<const CustomerRecords>(std::move(entries));
        std::lock_guard lock(cacheMutex_);
        if (readAt >= cachedChanges_) {
            cached_ = list;
            cachedChanges_ = readAt;
        }
        return list;
    });
}

util::Result<RecordPage> PgCustomerStorage::GetCustomerPage(std::int64_t offset, std::int64_t limit, ReadContext) {
    return withConnection<RecordPage>(*pool_, [&](PGconn* c) -> util::Result<RecordPage> {
        // One statement, so the page and the total are of one moment. With
        // no record on the page, one row of nulls still carries the total.
        static const std::string sql =
            "SELECT t.total, p.* FROM (SELECT sum(n)::bigint AS total FROM customer_count) t"
            " LEFT JOIN LATERAL (SELECT " + kSelectColumns +
            " FROM customers ORDER BY seq OFFSET $1::bigint LIMIT $2::bigint) p ON true";
        const std::string params[] = {std::to_string(offset), std::to_string(limit)};
        auto r = exec(c, *pool_, sql, params, PGRES_TUPLES_OK);
        if (!r) return std::unexpected(r.error());
        const PGresult* result = r->get();
        const int rows = PQntuples(result);
        if (rows == 0) return util::fail("database: the record count is missing");
        RecordPage page;
        page.total = std::atoll(PQgetvalue(result, 0, 0));
        std::vector<StoredCustomerPtr> entries;
        entries.reserve(static_cast<std::size_t>(rows));
        for (int i = 0; i < rows && !PQgetisnull(result, i, 1); ++i) {
            auto entry = recordAt(result, i, 1);
            if (!entry) return std::unexpected(entry.error());
            entries.push_back(std::move(*entry));
        }
        auto list = std::make_shared<const CustomerRecords>(std::move(entries));
        page.records = list->entries();
        page.list = std::move(list);
        return page;
    });
}

util::Result<StoredCustomerPtr> PgCustomerStorage::FindCustomer(const std::string& id, ReadContext) {
    if (!couldBeStored(id)) return StoredCustomerPtr{};
    return withConnection<StoredCustomerPtr>(*pool_, [&](PGconn* c) -> util::Result<StoredCustomerPtr> {
        const std::string params[] = {id};
        auto r = exec(c, *pool_, "SELECT " + kSelectColumns + " FROM customers WHERE id = $1 ORDER BY seq LIMIT 1",
                      params, PGRES_TUPLES_OK);
        if (!r) return std::unexpected(r.error());
        if (PQntuples(r->get()) == 0) return StoredCustomerPtr{};
        return recordAt(r->get(), 0);
    });
}

util::Result<std::optional<Customer>> PgCustomerStorage::GetCustomerByID(const std::string& id, ReadContext) {
    auto found = FindCustomer(id);
    if (!found) return std::unexpected(found.error());
    if (!*found) return std::optional<Customer>{};
    return std::optional<Customer>((*found)->customer());
}

util::Status PgCustomerStorage::CreateCustomer(Customer customer) {
    models::fillNewRecordDefaults(customer);
    auto texts = storedTexts(customer);
    if (!texts) return std::unexpected(texts.error());
    static const std::string sql = [] {
        std::string s = "INSERT INTO customers (id, created_at, " + columnList("") + ") VALUES ($1, $2";
        for (std::size_t i = 0; i < kColumns.size(); ++i) s += ", $" + std::to_string(3 + i);
        return s + ")";
    }();
    return asStatus(withConnection<bool>(*pool_, [&](PGconn* c) -> util::Result<bool> {
               if (auto r = exec(c, *pool_, sql, *texts); !r) return std::unexpected(r.error());
               return true;
           }));
}

util::Status PgCustomerStorage::UpdateCustomer(const std::string& id, models::UpdateCustomerRequest updates) {
    if (!couldBeStored(id)) return {};
    // Only the given fields are set, so updates of other fields from other
    // instances in between are kept.
    std::vector<std::string> params{id};
    std::string assignments;
    for (std::size_t i = 0; i < kColumns.size(); ++i) {
        auto& value = updates.*models::kTextFields[i].update;
        if (!value) continue;
        params.push_back(util::toValidUTF8(*value));
        if (auto st = checkStorable(params.back()); !st) return st;
        if (!assignments.empty()) assignments += ", ";
        assignments.append(kColumns[i]).append(" = $").append(std::to_string(params.size()));
    }
    if (assignments.empty()) return {};  // nothing to change
    const std::string sql = "UPDATE customers SET " + assignments +
                            " WHERE seq = (SELECT seq FROM customers WHERE id = $1 ORDER BY seq LIMIT 1)";
    return asStatus(withConnection<bool>(*pool_, [&](PGconn* c) -> util::Result<bool> {
               if (auto r = exec(c, *pool_, sql, params); !r) return std::unexpected(r.error());
               return true;
           }));
}

util::Status PgCustomerStorage::DeleteCustomer(const std::string& id) {
    if (!couldBeStored(id)) return {};
    return asStatus(withConnection<bool>(*pool_, [&](PGconn* c) -> util::Result<bool> {
               const std::string params[] = {id};
               auto r = exec(c, *pool_,
                             "DELETE FROM customers WHERE seq = "
                             "(SELECT seq FROM customers WHERE id = $1 ORDER BY seq LIMIT 1)",
                             params);
               if (!r) return std::unexpected(r.error());
               return true;
           }));
}

namespace {

// Stages rows and runs insert (which reads import_rows) in one transaction
// that imports and copies of other instances wait for; the number of rows
// the insert added.
util::Result<std::int64_t> insertStaged(PGconn* c, const PgConnectionPool& pool,
                                        const std::vector<std::array<std::string, 11>>& rows,
                                        const std::string& insert, Step& step) {
    step = Step::Stage;
    if (auto st = execScript(c, pool, "BEGIN; SELECT pg_advisory_xact_lock(" + std::to_string(kImportLock) + ")"); !st) {
        return std::unexpected(st.error());
    }
    if (auto st = stageRows(c, pool, rows); !st) return std::unexpected(st.error());
    step = Step::Insert;
    auto inserted = exec(c, pool, insert);
    if (!inserted) return std::unexpected(inserted.error());
    const std::int64_t added = std::atoll(PQcmdTuples(inserted->get()));
    if (auto st = execScript(c, pool, "COMMIT"); !st) return std::unexpected(st.error());
    return added;
}

// Keeps the first of the staged rows with equal nine texts, in order.
void dropRepeatedTexts(std::vector<std::array<std::string, 11>>& rows) {
    using Row = std::array<std::string, 11>;
    constexpr std::size_t kFirstText = 2;  // after the identifier and the time
    struct TextsHash {
        std::size_t operator()(const Row* row) const {
            std::size_t h = 0;
            for (std::size_t i = kFirstText; i < row->size(); ++i) {
                h = h * 1000003 ^ std::hash<std::string>{}((*row)[i]);
            }
            return h;
        }
    };
    struct SameTexts {
        bool operator()(const Row* a, const Row* b) const {
            return std::equal(a->begin() + kFirstText, a->end(), b->begin() + kFirstText);
        }
    };
    std::unordered_set<const Row*, TextsHash, SameTexts> seen;
    seen.reserve(rows.size());
    std::vector<bool> keep(rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) keep[i] = seen.insert(&rows[i]).second;
    seen.clear();  // its pointers are about to move
    std::size_t kept = 0;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (!keep[i]) continue;
        if (kept != i) rows[kept] = std::move(rows[i]);
        ++kept;
    }
    rows.resize(kept);
}

}  // namespace

std::expected<ImportResult, ImportFailure> PgCustomerStorage::ImportCustomers(models::ImportRows rows) {
    std::vector<std::array<std::string, 11>> staged;
    staged.reserve(rows.size());
    Customer row;  // reused
    for (std::size_t i = 0; i < rows.size(); ++i) {
        rows.read(i, row);
        models::fillNewRecordDefaults(row);
        auto texts = storedTexts(row);
        if (!texts) return std::unexpected(ImportFailure{ImportFailure::Stage::Save, texts.error()});
        staged.push_back(std::move(*texts));
    }
    rows = models::ImportRows();  // the staged texts are all that is needed now
    const auto total = static_cast<std::int64_t>(staged.size());
    // Repeats among the rows are left out here, which costs the database a
    // sort of every row by its nine texts; it tests the rest against the
    // stored records.
    dropRepeatedTexts(staged);
    static const std::string insert =
        "INSERT INTO customers (id, created_at, " + columnList("") + ") SELECT id, created_at, " + columnList("") +
        " FROM import_rows f WHERE NOT EXISTS (SELECT 1 FROM customers c WHERE c.texts_hash = " +
        textsHashOf("f") + " AND " + sameColumns("c", "f") + ") ORDER BY ord";
    Step step = Step::Stage;
    auto added = withConnection<std::int64_t>(
        *pool_, [&](PGconn* c) { return insertStaged(c, *pool_, staged, insert, step); });
    if (!added) {
        return std::unexpected(ImportFailure{
            step == Step::Stage ? ImportFailure::Stage::Load : ImportFailure::Stage::Save, added.error()});
    }
    return ImportResult{*added, total - *added};
}

util::Result<std::int64_t> PgCustomerStorage::CopyRecords(const std::vector<Customer>& records) {
    std::vector<std::array<std::string, 11>> staged;
    staged.reserve(records.size());
    for (const Customer& record : records) {
        auto texts = storedTexts(record);
        if (!texts) return std::unexpected(texts.error());
        staged.push_back(std::move(*texts));
    }
    // The n-th copy of a record among the rows goes in only when fewer than
    // n equal records are stored.
    static const std::string insert =
        "INSERT INTO customers (id, created_at, " + columnList("") + ") SELECT id, created_at, " + columnList("") +
        " FROM (SELECT s.*, row_number() OVER (PARTITION BY id, created_at, " + columnList("s") +
        " ORDER BY ord) AS nth FROM import_rows s) f WHERE nth > (SELECT count(*) FROM customers c"
        " WHERE c.id = f.id AND c.created_at = f.created_at AND c.texts_hash = " + textsHashOf("f") + " AND " +
        sameColumns("c", "f") + ") ORDER BY ord";
    Step step = Step::Stage;
    return withConnection<std::int64_t>(*pool_,
                                        [&](PGconn* c) { return insertStaged(c, *pool_, staged, insert, step); });
}

}  // namespace storage
