#include "storage/pg_customer_storage.h"

#include <libpq-fe.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "models/customer_fields.h"
#include "models/record_rules.h"
#include "models/uuid.h"
#include "util/time.h"
#include "util/unicode_text.h"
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

// A record as sent to the database: identifier, creation time, the nine
// texts, their nine folded forms (empty for ASCII text, which the database
// folds itself), and the creation instant's seconds and nanoseconds.
constexpr std::size_t kTextsAt = 2;
constexpr std::size_t kFoldedAt = kTextsAt + kColumns.size();
constexpr std::size_t kSecondsAt = kFoldedAt + kColumns.size();
constexpr std::size_t kNanosAt = kSecondsAt + 1;
constexpr std::size_t kRowWidth = kNanosAt + 1;
using Row = std::array<std::string, kRowWidth>;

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

// The statement parameter "$n".
std::string parameter(std::size_t n) {
    std::string text(1, '$');
    text += std::to_string(n);
    return text;
}

std::string schemaStatements() {
    std::string hashBody;
    for (std::size_t i = 1; i <= kColumns.size(); ++i) {
        if (i > 1) hashBody += " || ";
        const std::string arg = parameter(i);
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

// Records per range of the sequence counted for deep pages: 2^12.
constexpr int kPageBucketBits = 12;

// The nine columns as the arguments of the search functions ("$1 ... $9"
// in their bodies).
std::string argumentList(std::size_t first) {
    std::string out;
    for (std::size_t i = 0; i < kColumns.size(); ++i) {
        if (i > 0) out += ", ";
        out += parameter(first + i);
    }
    return out;
}

// The text a search looks in: the nine texts folded, each followed by a
// line feed (terms hold no white space, so none matches across two). ASCII
// text is folded by lowering its letters ("C" rules touch only ASCII); the
// other texts' folded forms come with the record.
const std::string kSearchText = "customer_search_text(" + columnList("") + ", folded)";

// The folded forms as the database keeps them, from nine texts (empty for
// ASCII text): null when all are empty.
std::string foldedOf(std::string_view p) {
    std::string args;
    for (std::string_view c : kColumns) {
        if (!args.empty()) args += ", ";
        if (!p.empty()) args.append(p).append(".");
        args.append("folded_").append(c);
    }
    return "customer_folded(" + args + ")";
}

// From version 2 to 3: what searches, sorts and deep pages need. Each
// record keeps the folded forms of its texts that are not ASCII (the
// service folds them; the database's own lower() does not fold the full
// Unicode way) and its creation instant as numbers; a collation that sorts
// as the service does, equal texts comparing equal so that ties stay in
// creation order; counts of records per range of the sequence, kept by the
// same triggers as the total; and the keys of applied changes. The new
// columns of stored records are filled by the service afterwards.
std::string schemaVersion3Statements() {
    const std::string slot = "pg_backend_pid() % " + std::to_string(kCountSlots);
    const std::string bits = std::to_string(kPageBucketBits);
    std::string allEmpty, elements, searchText;
    for (std::size_t i = 1; i <= kColumns.size(); ++i) {
        const std::string arg = parameter(i);
        if (i > 1) {
            allEmpty += " AND ";
            elements += ", ";
            searchText += " || ";
        }
        allEmpty += arg + " = ''";
        elements += "nullif(" + arg + ", '')";
        searchText += "coalesce($10[" + std::to_string(i) + "], lower(" + arg + " COLLATE \"C\")) || E'\\n'";
    }
    // Filters compare bytes: an index per field in byte order serves them
    // and costs an insertion no collation work.
    std::string filterIndexes;
    for (std::string_view c : kColumns) {
        filterIndexes += "CREATE INDEX customers_" + std::string(c) + "_bytes ON customers (" + std::string(c) +
                         " COLLATE \"C\");\n";
    }
    auto pages = [&](std::string_view table, std::string_view sign) {
        return "  INSERT INTO customer_pages (bucket, slot, n) SELECT seq >> " + bits + ", " + slot + ", " +
               std::string(sign) + "count(*) FROM " + std::string(table) +
               " GROUP BY 1 ORDER BY 1\n"
               "    ON CONFLICT (bucket, slot) DO UPDATE SET n = customer_pages.n + excluded.n;\n";
    };
    return "LOCK TABLE customers IN SHARE ROW EXCLUSIVE MODE;\n"
           "CREATE FUNCTION customer_folded(text, text, text, text, text, text, text, text, text)\n"
           "  RETURNS text[] LANGUAGE sql IMMUTABLE PARALLEL SAFE\n"
           "  RETURN CASE WHEN " + allEmpty + " THEN NULL ELSE ARRAY[" + elements + "] END;\n"
           "CREATE FUNCTION customer_search_text(text, text, text, text, text, text, text, text, text, text[])\n"
           "  RETURNS text LANGUAGE sql IMMUTABLE PARALLEL SAFE\n"
           "  RETURN " + searchText + ";\n"
           "CREATE COLLATION customer_root (provider = icu, locale = 'und', deterministic = false);\n"
           "ALTER TABLE customers ADD COLUMN folded text[], ADD COLUMN created_s bigint, ADD COLUMN created_ns integer;\n"
           "CREATE INDEX customers_created ON customers (created_s, created_ns, seq);\n" + filterIndexes +
           "CREATE TABLE customer_pages (bucket bigint, slot integer, n bigint NOT NULL, PRIMARY KEY (bucket, slot));\n"
           "INSERT INTO customer_pages SELECT seq >> " + bits + ", 0, count(*) FROM customers GROUP BY 1;\n"
           "CREATE OR REPLACE FUNCTION customer_count_added() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN\n"
           "  UPDATE customer_count SET n = n + (SELECT count(*) FROM added), changes = changes + 1 WHERE slot = " +
           slot + ";\n" + pages("added", "") +
           "  RETURN NULL; END $$;\n"
           "CREATE OR REPLACE FUNCTION customer_count_removed() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN\n"
           "  UPDATE customer_count SET n = n - (SELECT count(*) FROM removed), changes = changes + 1 WHERE slot = " +
           slot + ";\n" + pages("removed", "-") +
           "  RETURN NULL; END $$;\n"
           "CREATE TABLE change_keys (key uuid PRIMARY KEY, result bigint, made timestamptz NOT NULL DEFAULT now());\n"
           "CREATE INDEX change_keys_made ON change_keys USING brin (made);\n"
           "INSERT INTO schema_version (version) VALUES (3);\n";
}

// From version 3 to 4: an index per text field in the order a sort wants
// (the service's collation, ties in creation order), so that the first
// pages of a sorted list are read from an index instead of sorting every
// record. A descending sort reads it backwards, its ties sorted again
// within each equal text.
std::string schemaVersion4Statements() {
    std::string out;
    for (std::string_view c : kColumns) {
        out += "CREATE INDEX customers_" + std::string(c) + "_sorted ON customers (" + std::string(c) +
               " COLLATE customer_root, seq);\n";
    }
    return out + "INSERT INTO schema_version (version) VALUES (4);\n";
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
    // Tests' seam between sending a statement and reading its reply.
    PgCustomerStorage::AfterSend afterSend;
    // Changes made through this pool, for clearing old change keys now and then.
    std::atomic<std::uint64_t> changes{0};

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

// The reply to the statements just sent: the first failure, or else the
// last result (null when the connection broke before any came).
PgResult replyTo(PGconn* c, const PgConnectionPool& pool, std::string_view sql) {
    if (pool.afterSend) pool.afterSend(PQsocket(c), sql);
    PgResult kept;
    while (PGresult* raw = PQgetResult(c)) {
        PgResult r(raw);
        const ExecStatusType status = PQresultStatus(r.get());
        if (kept && (PQresultStatus(kept.get()) == PGRES_FATAL_ERROR || PQresultStatus(kept.get()) == PGRES_BAD_RESPONSE)) {
            continue;
        }
        kept = std::move(r);
        if (status == PGRES_COPY_IN || status == PGRES_COPY_OUT || status == PGRES_COPY_BOTH) break;
    }
    return kept;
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
    if (PQsendQueryParams(c, sql.c_str(), static_cast<int>(params.size()), types.data(), values.data(),
                          lengths.data(), formats.data(), 0) != 1) {
        return std::unexpected(errorOf(c, nullptr, pool));
    }
    PgResult r = replyTo(c, pool, sql);
    if (!r || PQresultStatus(r.get()) != want) return std::unexpected(errorOf(c, r.get(), pool));
    return r;
}

// Runs the statement prepared on c as `name`, preparing it from sql first
// when c has not seen it (a new connection, or one made again after the
// database came back); parameters and success as exec's.
util::Result<PgResult> execPrepared(PGconn* c, const PgConnectionPool& pool, const char* name, const std::string& sql,
                                    std::span<const std::string> params, ExecStatusType want) {
    std::vector<const char*> values(params.size());
    std::vector<int> lengths(params.size());
    std::vector<int> formats(params.size(), 1);
    for (std::size_t i = 0; i < params.size(); ++i) {
        values[i] = params[i].c_str();
        lengths[i] = static_cast<int>(params[i].size());
    }
    for (int attempt = 0;; ++attempt) {
        if (PQsendQueryPrepared(c, name, static_cast<int>(params.size()), values.data(), lengths.data(),
                                formats.data(), 0) != 1) {
            return std::unexpected(errorOf(c, nullptr, pool));
        }
        PgResult r = replyTo(c, pool, sql);
        if (r && PQresultStatus(r.get()) == want) return r;
        const char* state = r ? PQresultErrorField(r.get(), PG_DIAG_SQLSTATE) : nullptr;
        const bool unprepared = state != nullptr && std::string_view(state) == "26000";  // invalid_sql_statement_name
        if (!unprepared || attempt > 0) return std::unexpected(errorOf(c, r.get(), pool));
        const std::vector<Oid> types(params.size(), kTextOid);
        PgResult prepared(PQprepare(c, name, sql.c_str(), static_cast<int>(params.size()), types.data()));
        if (!prepared || PQresultStatus(prepared.get()) != PGRES_COMMAND_OK) {
            return std::unexpected(errorOf(c, prepared.get(), pool));
        }
    }
}

// Runs one or more statements without parameters; fails with the first
// statement that fails (the rest are not run).
util::Status execScript(PGconn* c, const PgConnectionPool& pool, const std::string& sql) {
    if (PQsendQuery(c, sql.c_str()) != 1) return std::unexpected(errorOf(c, nullptr, pool));
    PgResult r = replyTo(c, pool, sql);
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

bool isAscii(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char ch) { return static_cast<unsigned char>(ch) < 0x80; });
}

// The folded form the database keeps of a stored text: empty for ASCII
// text, whose folding (its letters lowered) the database does itself.
std::string foldedColumn(std::string_view stored) { return isAscii(stored) ? std::string() : util::foldCase(stored); }

// Fills a row's folded forms and creation instant from its texts and time.
void deriveColumns(Row& row, const util::Time& created) {
    for (std::size_t i = 0; i < kColumns.size(); ++i) row[kFoldedAt + i] = foldedColumn(row[kTextsAt + i]);
    row[kSecondsAt] = std::to_string(created.unixSeconds);
    row[kNanosAt] = std::to_string(created.nanos);
}

// The column texts of a record as the database keeps them: id, creation
// time, the nine texts (invalid UTF-8 as it reads back: U+FFFD), and what
// searches and sorts need of them.
util::Result<Row> storedTexts(const Customer& c) {
    Row out;
    out[0] = util::toValidUTF8(c.ID);
    if (auto st = util::appendRFC3339(out[1], c.CreatedAt); !st) return std::unexpected(st.error());
    for (std::size_t i = 0; i < kColumns.size(); ++i) {
        out[kTextsAt + i] = util::toValidUTF8(c.*models::kTextFields[i].member);
    }
    for (std::size_t i = 0; i < kFoldedAt; ++i) {
        if (auto st = checkStorable(out[i]); !st) return std::unexpected(st.error());
    }
    deriveColumns(out, c.CreatedAt);
    return out;
}

// A fresh key for one change: a new identifier's 122 random bits, from
// the same source as the records' identifiers.
std::string newChangeKey() { return models::generateUUID(); }

// Reads the record in row `row` of a result over kSelectColumns, which
// start at column `first`, into out (its texts' storage reused).
util::Status readRecord(const PGresult* r, int row, Customer& out, int first = 0) {
    auto text = [&](int column) {
        return std::string_view(PQgetvalue(r, row, first + column),
                                static_cast<std::size_t>(PQgetlength(r, row, first + column)));
    };
    out.ID.assign(text(0));
    auto created = util::parseRFC3339(text(1));
    if (!created) return std::unexpected(created.error());
    out.CreatedAt = *created;
    for (std::size_t i = 0; i < kColumns.size(); ++i) {
        (out.*models::kTextFields[i].member).assign(text(static_cast<int>(2 + i)));
    }
    return {};
}

// The record in row `row` of a result over kSelectColumns, which start at
// column `first`.
util::Result<StoredCustomerPtr> recordAt(const PGresult* r, int row, int first = 0) {
    auto entry = std::make_shared<StoredCustomer>();
    if (auto st = readRecord(r, row, entry->customer(), first); !st) return std::unexpected(st.error());
    return entry;
}

// Records a walk fetches at a time: a few hundred KiB of texts.
constexpr int kWalkBatch = 1000;

// Whether an identifier can name a stored record at all: stored ones are
// valid UTF-8 without U+0000, and the database refuses to compare others.
bool couldBeStored(std::string_view id) { return util::isValidUTF8(id) && id.find('\0') == std::string::npos; }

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
// the nine texts, the nine folded forms as folded_<column>, created_s,
// created_ns, all text) with COPY, in pieces. Inside an open transaction.
util::Status stageRows(PGconn* c, const PgConnectionPool& pool, const std::vector<Row>& rows) {
    std::string create = "CREATE TEMP TABLE import_rows (ord bigint, id text, created_at text";
    for (std::string_view col : kColumns) create.append(", ").append(col).append(" text");
    for (std::string_view col : kColumns) create.append(", folded_").append(col).append(" text");
    create += ", created_s text, created_ns text) ON COMMIT DROP";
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

namespace {

// Fills the columns version 3 added to the records stored before it, a
// batch at a time. Inside the schema's transaction.
util::Status fillVersion3Columns(PGconn* c, const PgConnectionPool& pool) {
    if (auto st = execScript(c, pool,
                             "DECLARE unfilled NO SCROLL CURSOR FOR SELECT seq, created_at, " + columnList("") +
                                 " FROM customers WHERE created_s IS NULL ORDER BY seq");
        !st) {
        return st;
    }
    // The staged rows carry the sequence number as their identifier.
    static const std::string update = "UPDATE customers c SET folded = " + foldedOf("f") +
                                      ", created_s = f.created_s::bigint, created_ns = f.created_ns::integer"
                                      " FROM import_rows f WHERE c.seq = f.id::bigint";
    for (;;) {
        auto batch = exec(c, pool, "FETCH 20000 FROM unfilled", {}, PGRES_TUPLES_OK);
        if (!batch) return std::unexpected(batch.error());
        const int count = PQntuples(batch->get());
        if (count == 0) break;
        std::vector<Row> rows(static_cast<std::size_t>(count));
        for (int i = 0; i < count; ++i) {
            Row& row = rows[static_cast<std::size_t>(i)];
            for (std::size_t k = 0; k < kFoldedAt; ++k) {
                row[k].assign(PQgetvalue(batch->get(), i, static_cast<int>(k)),
                              PQgetlength(batch->get(), i, static_cast<int>(k)));
            }
            auto created = util::parseRFC3339(row[1]);
            if (!created) return std::unexpected(created.error());
            deriveColumns(row, *created);
        }
        batch->reset();
        if (auto st = stageRows(c, pool, rows); !st) return st;
        if (auto r = exec(c, pool, update); !r) return std::unexpected(r.error());
        if (auto st = execScript(c, pool, "DROP TABLE import_rows"); !st) return st;
    }
    return execScript(c, pool,
                      "CLOSE unfilled; ALTER TABLE customers ALTER COLUMN created_s SET NOT NULL,"
                      " ALTER COLUMN created_ns SET NOT NULL");
}

// Makes the trigram index that searches use, when it is missing and the
// database has (or may install) the pg_trgm extension; without it searches
// read the whole table, and give the same results. Inside the schema's
// transaction.
util::Status ensureSearchIndex(PGconn* c, const PgConnectionPool& pool) {
    auto missing = exec(c, pool, "SELECT to_regclass('customers_search') IS NULL", {}, PGRES_TUPLES_OK);
    if (!missing) return std::unexpected(missing.error());
    if (std::string_view(PQgetvalue(missing->get(), 0, 0)) != "t") return {};
    if (auto st = execScript(c, pool, "SAVEPOINT search_index"); !st) return st;
    auto made = execScript(c, pool,
                           "CREATE EXTENSION IF NOT EXISTS pg_trgm; CREATE INDEX customers_search ON customers"
                           " USING gin ((" + kSearchText + ") gin_trgm_ops)");
    return execScript(c, pool, made ? "RELEASE SAVEPOINT search_index" : "ROLLBACK TO SAVEPOINT search_index");
}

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
            if (st && found < 3) st = execScript(c, pool, schemaVersion3Statements());
            if (st && found < 3) st = fillVersion3Columns(c, pool);
            if (st && found < 4) st = execScript(c, pool, schemaVersion4Statements());
            if (st) st = ensureSearchIndex(c, pool);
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

// The head of a change statement that records its key ($1) in the same
// transaction: k holds a row only when the key was not recorded before,
// and the change applies only then. A change tried again after its reply
// was lost thus applies once; when the first try is still running, the
// second waits for it at the key.
const std::string kKeyedChange =
    "WITH k AS (INSERT INTO change_keys (key) VALUES ($1::uuid) ON CONFLICT DO NOTHING RETURNING key) ";

// The columns a new record is inserted with.
const std::string kInsertColumns = "id, created_at, " + columnList("") + ", folded, created_s, created_ns";

// Every this many changes, the keys older than an hour are removed: a
// change is tried again at once, so no try of theirs can still come.
constexpr std::uint64_t kKeysClearedEvery = 4096;

// Runs one keyed change statement. Now and then, after a change, keys
// old enough that no try of theirs can still come are removed.
util::Status applyChange(PgConnectionPool& pool, const std::string& sql, std::span<const std::string> params) {
    const bool clear = pool.changes.fetch_add(1, std::memory_order_relaxed) % kKeysClearedEvery == kKeysClearedEvery - 1;
    return asStatus(withConnection<bool>(pool, [&](PGconn* c) -> util::Result<bool> {
        if (auto r = exec(c, pool, sql, params); !r) return std::unexpected(r.error());
        if (clear) (void)exec(c, pool, "DELETE FROM change_keys WHERE made < now() - interval '1 hour'");
        return true;
    }));
}

}  // namespace

namespace {

// An array literal of texts ({"a","b\"c"}), each quoted.
std::string textArray(std::span<const std::string_view> texts) {
    std::string out = "{";
    for (std::string_view text : texts) {
        if (out.size() > 1) out += ',';
        out += '"';
        for (char ch : text) {
            if (ch == '"' || ch == '\\') out += '\\';
            out += ch;
        }
        out += '"';
    }
    return out + "}";
}

// The first record by creation order of each identifier, one round trip
// for them all (null where none is stored).
util::Result<std::vector<StoredCustomerPtr>> lookUp(PgConnectionPool& pool, std::span<const std::string_view> ids) {
    static const std::string sql =
        "SELECT q.n, c.* FROM unnest($1::text[]) WITH ORDINALITY AS q(id, n) CROSS JOIN LATERAL (SELECT " +
        kSelectColumns + " FROM customers WHERE id = q.id ORDER BY seq LIMIT 1) c";
    const std::string params[] = {textArray(ids)};
    using Records = std::vector<StoredCustomerPtr>;
    return withConnection<Records>(pool, [&](PGconn* c) -> util::Result<Records> {
        auto r = execPrepared(c, pool, "lookup", sql, params, PGRES_TUPLES_OK);
        if (!r) return std::unexpected(r.error());
        Records out(ids.size());
        for (int i = 0, rows = PQntuples(r->get()); i < rows; ++i) {
            const long long n = std::atoll(PQgetvalue(r->get(), i, 0));
            if (n < 1 || static_cast<std::size_t>(n) > out.size()) return util::fail("database: a lookup answered out of place");
            auto entry = recordAt(r->get(), i, 1);
            if (!entry) return std::unexpected(entry.error());
            out[static_cast<std::size_t>(n - 1)] = std::move(*entry);
        }
        return out;
    });
}

// Batches of lookups in flight at once, and the most identifiers in one.
// One at a time: while it is out, the next gathers every lookup that comes,
// so batches grow with the load; a second one in flight only splits them
// (fewer lookups a second in the benchmark, and more wakeups).
constexpr int kLookupsInFlight = 1;
constexpr std::size_t kMostLookupsInBatch = 256;

}  // namespace

PgCustomerStorage::PgCustomerStorage(std::string conninfo)
    : pool_(std::make_unique<PgConnectionPool>(std::move(conninfo))),
      lookups_(std::make_unique<PgLookupBatcher>(
          [pool = pool_.get()](std::span<const std::string_view> ids) { return lookUp(*pool, ids); },
          kLookupsInFlight, kMostLookupsInBatch)) {}

PgCustomerStorage::~PgCustomerStorage() = default;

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
        static const std::string nearSql =
            "SELECT t.total, p.* FROM (SELECT sum(n)::bigint AS total FROM customer_count) t"
            " LEFT JOIN LATERAL (SELECT " + kSelectColumns +
            " FROM customers ORDER BY seq OFFSET $1::bigint LIMIT $2::bigint) p ON true";
        // Far from the start, the counts per range of the sequence name the
        // range the page starts in and how many records come before it;
        // only the records of that range before the page are stepped over.
        static const std::string bits = std::to_string(kPageBucketBits);
        static const std::string farSql =
            "SELECT t.total, p.* FROM (SELECT sum(n)::bigint AS total FROM customer_count) t"
            " LEFT JOIN LATERAL (SELECT bucket, upto - n AS before FROM (SELECT bucket, n,"
            " sum(n) OVER (ORDER BY bucket) AS upto FROM (SELECT bucket, sum(n) AS n FROM customer_pages"
            " GROUP BY bucket) b) r WHERE upto > $1::bigint ORDER BY bucket LIMIT 1) s ON true"
            " LEFT JOIN LATERAL (SELECT " + kSelectColumns +
            " FROM customers WHERE seq >= s.bucket << " + bits +
            " ORDER BY seq OFFSET ($1::bigint - s.before)::bigint LIMIT $2::bigint) p ON true";
        const std::string params[] = {std::to_string(offset), std::to_string(limit)};
        auto r = exec(c, *pool_, offset < (std::int64_t{1} << kPageBucketBits) ? nearSql : farSql, params,
                      PGRES_TUPLES_OK);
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

namespace {

// The condition of a find request's selection (" WHERE ...", or empty) and
// its parameters.
struct Selecting {
    std::string where;
    std::vector<std::string> params;
};

// A LIKE pattern that finds the text anywhere.
std::string containsPattern(std::string_view text) {
    std::string out = "%";
    for (char ch : text) {
        if (ch == '%' || ch == '_' || ch == '\\') out += '\\';
        out += ch;
    }
    return out + "%";
}

// Beyond this many parameters the request is left to the caller.
constexpr std::size_t kMostParams = 30000;

// The bytes in hexadecimal digits, as decode(..., 'hex') reads them.
std::string hexOf(std::string_view bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (char ch : bytes) {
        const auto b = static_cast<unsigned char>(ch);
        out += kDigits[b >> 4];
        out += kDigits[b & 15];
    }
    return out;
}

// Whether no stored text holds the byte: U+0000, and bytes that are in no
// valid UTF-8 sequence. A term holding one matches nothing.
bool neverStored(char ch) {
    const auto b = static_cast<unsigned char>(ch);
    return b == 0 || b == 0xC0 || b == 0xC1 || b >= 0xF5;
}

// The longest pieces of the text that are valid UTF-8 without U+0000.
std::vector<std::string_view> storablePieces(std::string_view text) {
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t length = util::utf8SequenceLength(text, i);
        if (length > 0 && text[i] != '\0') {
            i += length;
            continue;
        }
        if (i > start) pieces.push_back(text.substr(start, i - start));
        start = ++i;
    }
    if (text.size() > start) pieces.push_back(text.substr(start));
    return pieces;
}

// The selection in SQL, comparing as the file store does: a term must occur
// in one text's folded form (terms are folded already), a filtered field
// must equal one of its values byte for byte. A term that is not valid
// UTF-8 or holds U+0000 cannot be a text parameter: its bytes are looked
// for in the folded texts' bytes, on the records whose texts hold each of
// its valid pieces (which the trigram index finds); one holding a byte no
// stored text holds matches nothing, and no record is read for it.
std::optional<Selecting> selectingOf(const models::FindRequest& request) {
    Selecting out;
    std::string where;
    auto add = [&](const std::string& condition) { where += (where.empty() ? " WHERE " : " AND ") + condition; };
    auto contains = [&](std::string_view piece) {
        out.params.push_back(containsPattern(piece));
        add(kSearchText + " LIKE $" + std::to_string(out.params.size()));
    };
    for (const std::string& term : request.terms) {
        if (couldBeStored(term)) {
            contains(term);
            continue;
        }
        if (std::any_of(term.begin(), term.end(), neverStored)) {
            add("false");
            continue;
        }
        for (std::string_view piece : storablePieces(term)) contains(piece);
        out.params.push_back(hexOf(term));
        add("position(decode($" + std::to_string(out.params.size()) + ", 'hex') IN convert_to(" + kSearchText +
            ", 'UTF8')) > 0");
    }
    for (const models::FieldFilter& filter : request.filters) {
        // A value the database cannot hold equals no stored text.
        std::string values;
        for (const std::string& value : filter.values) {
            if (!couldBeStored(value)) continue;
            out.params.push_back(value);
            values += (values.empty() ? "$" : ", $") + std::to_string(out.params.size());
        }
        add(values.empty() ? std::string("false")
                           : std::string(kColumns[filter.field]) + " COLLATE \"C\" IN (" + values + ")");
    }
    if (out.params.size() > kMostParams) return std::nullopt;
    out.where = std::move(where);
    return out;
}

// The ORDER BY of the sort keys, ties in creation order. Texts sort by the
// root collation, texts equal under it as ties.
std::string orderOf(const std::vector<models::SortKey>& keys) {
    std::string out = " ORDER BY ";
    for (const models::SortKey& key : keys) {
        const std::string direction = key.descending ? " DESC, " : ", ";
        if (key.field) {
            out.append(kColumns[*key.field]).append(" COLLATE customer_root").append(direction);
        } else {
            out.append("created_s").append(direction).append("created_ns").append(direction);
        }
    }
    return out + "seq";
}

}  // namespace

util::Result<std::optional<FoundPage>> PgCustomerStorage::FindCustomers(const models::FindRequest& request,
                                                                        std::int64_t offset, std::int64_t limit,
                                                                        ReadContext) {
    using Found = std::optional<FoundPage>;
    auto selecting = selectingOf(request);
    if (!selecting) return Found{};
    return withConnection<Found>(*pool_, [&](PGconn* c) -> util::Result<Found> {
        // The total, the page and the counts, all of one moment.
        if (auto st = execScript(c, *pool_, "BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY"); !st) {
            return std::unexpected(st.error());
        }
        const std::string& where = selecting->where;
        std::span<const std::string> params = selecting->params;
        auto total = exec(c, *pool_,
                          where.empty() ? "SELECT sum(n)::bigint FROM customer_count"
                                        : "SELECT count(*) FROM customers" + where,
                          params, PGRES_TUPLES_OK);
        if (!total) return std::unexpected(total.error());
        FoundPage found;
        found.page.total = std::atoll(PQgetvalue(total->get(), 0, 0));
        std::vector<StoredCustomerPtr> entries;
        if (offset < found.page.total) {
            std::vector<std::string> pageParams = selecting->params;
            pageParams.push_back(std::to_string(offset));
            pageParams.push_back(std::to_string(limit));
            const std::string sql = "SELECT " + kSelectColumns + " FROM customers" + where + orderOf(request.sort) +
                                    " OFFSET $" + std::to_string(pageParams.size() - 1) + "::bigint LIMIT $" +
                                    std::to_string(pageParams.size()) + "::bigint";
            auto rows = exec(c, *pool_, sql, pageParams, PGRES_TUPLES_OK);
            if (!rows) return std::unexpected(rows.error());
            const int count = PQntuples(rows->get());
            entries.reserve(static_cast<std::size_t>(count));
            for (int i = 0; i < count; ++i) {
                auto entry = recordAt(rows->get(), i);
                if (!entry) return std::unexpected(entry.error());
                entries.push_back(std::move(*entry));
            }
        }
        // Values counted as distinct byte strings; largest count first,
        // equal counts in collation order, then byte order.
        for (models::FieldIndex field : request.facets) {
            const std::string column(kColumns[field]);
            auto counts = exec(c, *pool_,
                               "SELECT v, n FROM (SELECT " + column + " COLLATE \"C\" AS v, count(*) AS n FROM customers" +
                                   where + " GROUP BY 1) g ORDER BY n DESC, v COLLATE customer_root, v",
                               params, PGRES_TUPLES_OK);
            if (!counts) return std::unexpected(counts.error());
            FieldCounts& facet = found.facets.emplace_back(FieldCounts{field, {}});
            const int count = PQntuples(counts->get());
            facet.counts.reserve(static_cast<std::size_t>(count));
            for (int i = 0; i < count; ++i) {
                facet.counts.emplace_back(std::string(PQgetvalue(counts->get(), i, 0), PQgetlength(counts->get(), i, 0)),
                                          std::atoll(PQgetvalue(counts->get(), i, 1)));
            }
        }
        if (auto st = execScript(c, *pool_, "COMMIT"); !st) return std::unexpected(st.error());
        auto list = std::make_shared<const CustomerRecords>(std::move(entries));
        found.page.records = list->entries();
        found.page.list = std::move(list);
        return Found(std::move(found));
    });
}

namespace {

// The walk of ForEachFound on connection c; handedOut is set once a batch
// went to the visitor.
util::Result<bool> walkFound(PGconn* c, const PgConnectionPool& pool, const models::FindRequest& request,
                             const Selecting& selecting, const FoundBatchVisitor& visit, bool& handedOut) {
    // One moment for the whole walk; the records come a batch at a
    // time through a cursor, each batch handed on before the next is
    // fetched, so only one is ever in memory here.
    if (auto st = execScript(c, pool, "BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY"); !st) {
        return std::unexpected(st.error());
    }
    const std::string declare = "DECLARE found NO SCROLL CURSOR FOR SELECT " + kSelectColumns + " FROM customers" +
                                selecting.where + orderOf(request.sort);
    if (auto r = exec(c, pool, declare, selecting.params); !r) return std::unexpected(r.error());
    static const std::string fetch = "FETCH " + std::to_string(kWalkBatch) + " FROM found";
    std::vector<Customer> batch;
    batch.reserve(kWalkBatch);
    for (;;) {
        auto rows = exec(c, pool, fetch, {}, PGRES_TUPLES_OK);
        if (!rows) return std::unexpected(rows.error());
        const int count = PQntuples(rows->get());
        if (count == 0) break;
        batch.resize(static_cast<std::size_t>(count));
        for (int i = 0; i < count; ++i) {
            if (auto st = readRecord(rows->get(), i, batch[static_cast<std::size_t>(i)]); !st) {
                return std::unexpected(st.error());
            }
        }
        rows->reset();
        handedOut = true;
        if (auto st = visit(batch); !st) return std::unexpected(st.error());
    }
    if (auto st = execScript(c, pool, "COMMIT"); !st) return std::unexpected(st.error());
    return true;
}

}  // namespace

bool PgCustomerStorage::WalksFound(const models::FindRequest& request) const {
    return selectingOf(request).has_value();
}

util::Status PgCustomerStorage::ForEachFound(const models::FindRequest& request, const FoundBatchVisitor& visit,
                                            ReadContext) {
    auto selecting = selectingOf(request);
    if (!selecting) return util::fail("database: the request cannot be answered by the database");
    // A walk that broke off after handing out records is not tried again
    // (the visitor would see them twice): its failure stands.
    bool handedOut = false;
    std::optional<util::Error> brokeOff;
    return asStatus(withConnection<bool>(*pool_, [&](PGconn* c) -> util::Result<bool> {
        if (brokeOff) return std::unexpected(*brokeOff);
        auto walked = walkFound(c, *pool_, request, *selecting, visit, handedOut);
        if (!walked && handedOut) brokeOff = walked.error();
        return walked;
    }));
}

void PgCustomerStorage::setAfterSendForTests(AfterSend hook) { pool_->afterSend = std::move(hook); }

util::Result<StoredCustomerPtr> PgCustomerStorage::FindCustomer(const std::string& id, ReadContext) {
    if (!couldBeStored(id)) return StoredCustomerPtr{};
    return lookups_->lookup(id);
}

util::Result<std::vector<StoredCustomerPtr>> PgCustomerStorage::FindCustomersByID(std::span<const std::string_view> ids) {
    // Only identifiers that could be stored are sent; the others find nothing.
    std::vector<std::string_view> sent;
    std::vector<std::size_t> at;
    for (std::size_t i = 0; i < ids.size(); ++i) {
        if (!couldBeStored(ids[i])) continue;
        sent.push_back(ids[i]);
        at.push_back(i);
    }
    std::vector<StoredCustomerPtr> out(ids.size());
    if (sent.empty()) return out;
    auto found = lookUp(*pool_, sent);
    if (!found) return std::unexpected(found.error());
    for (std::size_t k = 0; k < at.size(); ++k) out[at[k]] = std::move((*found)[k]);
    return out;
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
        std::string s = kKeyedChange + "INSERT INTO customers (" + kInsertColumns + ") SELECT $2, $3";
        for (std::size_t i = 0; i < kColumns.size(); ++i) s += ", $" + std::to_string(4 + i);
        s += ", customer_folded(" + argumentList(4 + kColumns.size()) + ")";
        s += ", $" + std::to_string(4 + kSecondsAt - 2) + "::bigint, $" + std::to_string(4 + kNanosAt - 2) + "::integer";
        return s + " FROM k";
    }();
    std::vector<std::string> params{newChangeKey()};
    params.insert(params.end(), std::make_move_iterator(texts->begin()), std::make_move_iterator(texts->end()));
    return applyChange(*pool_, sql, params);
}

util::Status PgCustomerStorage::UpdateCustomer(const std::string& id, models::UpdateCustomerRequest updates) {
    if (!couldBeStored(id)) return {};
    // Only the given fields are set, so updates of other fields from other
    // instances in between are kept.
    std::vector<std::string> params{newChangeKey(), id};
    std::string assignments;
    for (std::size_t i = 0; i < kColumns.size(); ++i) {
        auto& value = updates.*models::kTextFields[i].update;
        if (!value) continue;
        params.push_back(util::toValidUTF8(*value));
        if (auto st = checkStorable(params.back()); !st) return st;
        if (!assignments.empty()) assignments += ", ";
        assignments.append(kColumns[i]).append(" = $").append(std::to_string(params.size()));
        params.push_back(foldedColumn(params.back()));
        assignments.append(", folded[").append(std::to_string(i + 1)).append("] = nullif($");
        assignments.append(std::to_string(params.size())).append(", '')");
    }
    if (assignments.empty()) return {};  // nothing to change
    const std::string sql = kKeyedChange + "UPDATE customers SET " + assignments +
                            " WHERE seq = (SELECT seq FROM customers WHERE id = $2 ORDER BY seq LIMIT 1)"
                            " AND EXISTS (SELECT FROM k)";
    return applyChange(*pool_, sql, params);
}

util::Status PgCustomerStorage::DeleteCustomer(const std::string& id) {
    if (!couldBeStored(id)) return {};
    static const std::string sql = kKeyedChange +
                                   "DELETE FROM customers WHERE seq = "
                                   "(SELECT seq FROM customers WHERE id = $2 ORDER BY seq LIMIT 1)"
                                   " AND EXISTS (SELECT FROM k)";
    const std::string params[] = {newChangeKey(), id};
    return applyChange(*pool_, sql, params);
}

namespace {

// Stages rows and runs insert (which reads import_rows) in one transaction
// that imports and copies of other instances wait for; the number of rows
// the insert added. The change's key is stored with that number: when the
// key is there already (a try whose reply was lost), nothing is inserted
// and the number stored is the answer.
util::Result<std::int64_t> insertStaged(PGconn* c, const PgConnectionPool& pool, const std::string& key,
                                        const std::vector<Row>& rows, const std::string& insert, Step& step) {
    step = Step::Stage;
    if (auto st = execScript(c, pool, "BEGIN; SELECT pg_advisory_xact_lock(" + std::to_string(kImportLock) + ")"); !st) {
        return std::unexpected(st.error());
    }
    const std::string keyParam[] = {key};
    auto fresh = exec(c, pool, "INSERT INTO change_keys (key) VALUES ($1::uuid) ON CONFLICT DO NOTHING RETURNING key",
                      keyParam, PGRES_TUPLES_OK);
    if (!fresh) return std::unexpected(fresh.error());
    if (PQntuples(fresh->get()) == 0) {
        auto done = exec(c, pool, "SELECT result FROM change_keys WHERE key = $1::uuid", keyParam, PGRES_TUPLES_OK);
        if (!done) return std::unexpected(done.error());
        rollback(c);
        if (PQntuples(done->get()) == 0) return util::fail("database: the change's key vanished");
        return std::atoll(PQgetvalue(done->get(), 0, 0));
    }
    if (auto st = stageRows(c, pool, rows); !st) return std::unexpected(st.error());
    step = Step::Insert;
    auto inserted = exec(c, pool, insert);
    if (!inserted) return std::unexpected(inserted.error());
    const std::int64_t added = std::atoll(PQcmdTuples(inserted->get()));
    const std::string result[] = {key, std::to_string(added)};
    // Dated at its end, so that a long import's key outlives its last try.
    if (auto r = exec(c, pool, "UPDATE change_keys SET result = $2::bigint, made = clock_timestamp() WHERE key = $1::uuid",
                      result);
        !r) {
        return std::unexpected(r.error());
    }
    if (auto st = execScript(c, pool, "COMMIT"); !st) return std::unexpected(st.error());
    return added;
}

// What a staged row adds to the table's columns (kInsertColumns), in
// terms of import_rows f.
const std::string kStagedValues = "f.id, f.created_at, " + columnList("f") + ", " + foldedOf("f") +
                                  ", f.created_s::bigint, f.created_ns::integer";

// Keeps the first of the staged rows with equal nine texts, in order.
void dropRepeatedTexts(std::vector<Row>& rows) {
    struct TextsHash {
        std::size_t operator()(const Row* row) const {
            std::size_t h = 0;
            for (std::size_t i = kTextsAt; i < kFoldedAt; ++i) {
                h = h * 1000003 ^ std::hash<std::string>{}((*row)[i]);
            }
            return h;
        }
    };
    struct SameTexts {
        bool operator()(const Row* a, const Row* b) const {
            return std::equal(a->begin() + kTextsAt, a->begin() + kFoldedAt, b->begin() + kTextsAt);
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
    std::vector<Row> staged;
    staged.reserve(rows.size());
    Customer row;  // reused
    // New identifiers from randomness fetched a few KiB at a time, as the
    // data file's import makes them.
    models::UuidBatch ids;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        rows.read(i, row);
        models::fillNewRecordDefaults(row, ids);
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
        "INSERT INTO customers (" + kInsertColumns + ") SELECT " + kStagedValues +
        " FROM import_rows f WHERE NOT EXISTS (SELECT 1 FROM customers c WHERE c.texts_hash = " +
        textsHashOf("f") + " AND " + sameColumns("c", "f") + ") ORDER BY ord";
    Step step = Step::Stage;
    const std::string key = newChangeKey();
    auto added = withConnection<std::int64_t>(
        *pool_, [&](PGconn* c) { return insertStaged(c, *pool_, key, staged, insert, step); });
    if (!added) {
        return std::unexpected(ImportFailure{
            step == Step::Stage ? ImportFailure::Stage::Load : ImportFailure::Stage::Save, added.error()});
    }
    return ImportResult{*added, total - *added};
}

util::Result<std::int64_t> PgCustomerStorage::CopyRecords(const std::vector<Customer>& records) {
    std::vector<Row> staged;
    staged.reserve(records.size());
    for (const Customer& record : records) {
        auto texts = storedTexts(record);
        if (!texts) return std::unexpected(texts.error());
        staged.push_back(std::move(*texts));
    }
    // The n-th copy of a record among the rows goes in only when fewer than
    // n equal records are stored.
    static const std::string insert =
        "INSERT INTO customers (" + kInsertColumns + ") SELECT " + kStagedValues +
        " FROM (SELECT s.*, row_number() OVER (PARTITION BY id, created_at, " + columnList("s") +
        " ORDER BY ord) AS nth FROM import_rows s) f WHERE nth > (SELECT count(*) FROM customers c"
        " WHERE c.id = f.id AND c.created_at = f.created_at AND c.texts_hash = " + textsHashOf("f") + " AND " +
        sameColumns("c", "f") + ") ORDER BY ord";
    Step step = Step::Stage;
    const std::string key = newChangeKey();
    return withConnection<std::int64_t>(
        *pool_, [&](PGconn* c) { return insertStaged(c, *pool_, key, staged, insert, step); });
}

}  // namespace storage
