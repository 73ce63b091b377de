/*
 * Opens a workbook from memory, a file or a range of a file, and hands out its sheets' rows as
 * text. The open functions first turn away encrypted files, then build a State around the archive
 * and run load(), which reads the workbook-wide tables and checks the remaining entries. A
 * Workbook is returned only when load() succeeds. Sheets are parsed on each request: forEachRow
 * finds the sheet's part through the relationships and streams it against the shared strings and
 * formats held in State. After close() only the sheet list and the date setting can still be asked
 * for.
 */
#include "xlsx/workbook.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <unordered_set>

#include "xlsx/archive.h"
#include "xlsx/package.h"
#include "xlsx/shared_strings.h"
#include "xlsx/styles.h"

namespace xlsx {

namespace {

// An encrypted workbook is an OLE compound file, not a ZIP archive.
constexpr unsigned char kOleSignature[] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};

// The length test comes first, so a head shorter than eight bytes is no match and memcmp stays
// within it.
bool startsWithOleSignature(std::string_view head) {
    return head.size() >= sizeof kOleSignature && std::memcmp(head.data(), kOleSignature, sizeof kOleSignature) == 0;
}

class WorkbookPartHandler : public XmlHandler {
public:
    std::vector<SheetEntry> sheets;
    bool date1904 = false;

    void startElement(XmlParser&, Ns ns, std::string_view local, const XmlAttrs& attrs) override {
        ++depth_;
        if (ns != Ns::Main) return;
        if (depth_ == 2 && local == "workbookPr") {
            if (const char* v = attrs.get("date1904")) {
                std::string_view s = v;
                // Only these two exact spellings switch the 1904 date system on; an absent
                // attribute leaves it off.
                date1904 = s == "1" || s == "true";
            }
        } else if (depth_ == 2 && local == "sheets") {
            inSheets_ = true;
        } else if (inSheets_ && depth_ == 3 && local == "sheet") {
            SheetEntry entry;
            if (const char* name = attrs.get("name")) entry.name = name;
            if (const char* id = attrs.get(Ns::Rel, "id")) entry.relationshipId = id;
            if (const char* state = attrs.get("state")) entry.state = state;
            // A sheet with missing attributes is still listed, so sheet indexes follow document
            // order. Its problems surface only when forEachRow is asked for it.
            sheets.push_back(std::move(entry));
        }
    }

    void endElement(XmlParser&, Ns ns, std::string_view local) override {
        // Tested before the decrement, so the depth is the same 2 that startElement saw for this
        // element.
        if (ns == Ns::Main && depth_ == 2 && local == "sheets") inSheets_ = false;
        --depth_;
    }

private:
    int depth_ = 0;
    bool inSheets_ = false;
};

// The first match wins. The pointer refers into rels and lives only as long as that vector is
// unchanged.
const Relationship* findByType(const std::vector<Relationship>& rels, std::string_view type) {
    for (const auto& rel : rels) {
        if (rel.type == type) return &rel;
    }
    return nullptr;
}

}  // namespace

// Member order matters here. archive refers into archiveSlot, so the slot must be initialised
// first and a State must stay at one address, which is why Workbook holds it by pointer.
// ownedBytes stands before the slot so that it is destroyed after the archive that reads from it.
struct Workbook::State {
    std::unique_ptr<std::string> ownedBytes;  // the archive's data when the workbook owns it
    std::optional<Archive> archiveSlot;       // empty once closed
    Archive& archive;
    std::string workbookPart;
    std::vector<Relationship> relationships;
    std::vector<SheetEntry> sheets;
    SharedStrings sharedStrings;
    CellFormats formats;
    bool date1904 = false;

    explicit State(Archive a) : archiveSlot(std::move(a)), archive(*archiveSlot) {}

    // The entry of a part named by the workbook's relationship of that type,
    // else by its usual name.
    std::optional<std::uint64_t> relatedPart(std::string_view type, std::string_view usualName) const {
        // A relationship decides alone: if its target is not in the archive, the part counts as
        // absent and the usual name is not tried.
        if (const Relationship* rel = findByType(relationships, type)) return archive.find(rel->target);
        return archive.find(usualName);
    }

    util::Status load();
};

// Runs once, before the Workbook exists. The workbook's relationships must be read before
// relatedPart is used, because it searches them. Styles, shared strings, theme and calculation
// chain may be absent, but one that is present and cannot be read fails the open.
util::Status Workbook::State::load() {
    if (archive.totalSize() > kMaxTotalSize) return util::fail("archive too large");

    // The package relationships name the workbook part.
    workbookPart = "xl/workbook.xml";
    if (auto rootRels = archive.find("_rels/.rels")) {
        // Package relationships that cannot be parsed are no failure here; the usual workbook name
        // simply stands.
        if (auto rels = readRelationships(archive, *rootRels, "")) {
            if (const Relationship* office = findByType(*rels, "officeDocument")) workbookPart = office->target;
        }
    }
    auto workbookIndex = archive.find(workbookPart);
    if (!workbookIndex) return util::fail("no workbook part");
    WorkbookPartHandler workbookHandler;
    if (auto parsed = parsePart(archive, *workbookIndex, &workbookHandler); !parsed) return parsed;
    sheets = std::move(workbookHandler.sheets);
    date1904 = workbookHandler.date1904;

    // Entries already read in full, so the loop at the end does not inflate them a second time.
    std::unordered_set<std::uint64_t> checked{*workbookIndex};
    // Without this part the relationships stay empty: the tables are then looked up by their usual
    // names, but forEachRow finds no sheet.
    if (auto relsIndex = archive.find(relationshipsPartName(workbookPart))) {
        auto rels = readRelationships(archive, *relsIndex, workbookPart);
        if (!rels) return std::unexpected(rels.error());
        relationships = std::move(*rels);
        checked.insert(*relsIndex);
    }
    if (auto styles = relatedPart("styles", "xl/styles.xml")) {
        auto read = CellFormats::read(archive, *styles);
        if (!read) return std::unexpected(read.error());
        formats = std::move(*read);
        checked.insert(*styles);
    }
    if (auto strings = relatedPart("sharedStrings", "xl/sharedStrings.xml")) {
        auto read = readSharedStrings(archive, *strings);
        if (!read) return std::unexpected(read.error());
        sharedStrings = std::move(*read);
        checked.insert(*strings);
    }
    for (auto [type, usual] : {std::pair<std::string_view, std::string_view>{"theme", "xl/theme/theme1.xml"},
                               {"calcChain", "xl/calcChain.xml"}}) {
        if (auto part = relatedPart(type, usual)) {
            // Nothing of these parts is kept; only whether they parse matters.
            if (auto parsed = parsePart(archive, *part, nullptr); !parsed) return parsed;
            checked.insert(*part);
        }
    }

    // Every other entry, the sheets included, is inflated once and its
    // checksum tested, so an archive with an unreadable entry anywhere fails
    // to open, as a damaged upload should, instead of failing half-way
    // through a sheet later on.
    const std::uint64_t n = archive.entryCount();
    for (std::uint64_t i = 0; i < n; ++i) {
        if (checked.contains(i)) continue;
        std::string name = archive.entryName(i);
        // A name ending in a slash is a directory entry by ZIP convention.
        if (!name.empty() && name.back() == '/') continue;
        if (auto read = archive.read(i, [](std::string_view) { return true; }); !read) return read;
    }
    return {};
}

Workbook::Workbook(std::unique_ptr<State> state) : state_(std::move(state)) {}
// These are defaulted here because destroying the pointer needs the complete State. A moved-from
// workbook has a null state_.
Workbook::Workbook(Workbook&&) noexcept = default;
Workbook& Workbook::operator=(Workbook&&) noexcept = default;
Workbook::~Workbook() = default;

// The workbook itself keeps no copy of the bytes, unlike the overload below, which stores them in
// State.
util::Result<Workbook> Workbook::openMemory(std::string_view bytes) {
    if (startsWithOleSignature(bytes)) return util::fail("encrypted workbook");
    auto archive = Archive::openMemory(bytes);
    if (!archive) return std::unexpected(archive.error());
    auto state = std::make_unique<State>(std::move(*archive));
    if (auto loaded = state->load(); !loaded) return std::unexpected(loaded.error());
    return Workbook(std::move(state));
}

util::Result<Workbook> Workbook::openMemory(std::string&& bytes) {
    // The string lives on the heap so that its address, and the bytes the archive was opened on,
    // stay put when ownership moves into State. A short string moved by value could change
    // address.
    auto owned = std::make_unique<std::string>(std::move(bytes));
    if (startsWithOleSignature(*owned)) return util::fail("encrypted workbook");
    auto archive = Archive::openMemory(*owned);
    if (!archive) return std::unexpected(archive.error());
    auto state = std::make_unique<State>(std::move(*archive));
    state->ownedBytes = std::move(owned);
    if (auto loaded = state->load(); !loaded) return std::unexpected(loaded.error());
    return Workbook(std::move(state));
}

util::Result<Workbook> Workbook::openFile(const std::string& path) {
    // A file that cannot be opened is left for Archive::openFile to report. Fewer than eight bytes
    // read simply give a shorter head.
    if (FILE* f = std::fopen(path.c_str(), "rb")) {
        char head[sizeof kOleSignature];
        std::size_t n = std::fread(head, 1, sizeof head, f);
        std::fclose(f);
        if (startsWithOleSignature(std::string_view(head, n))) return util::fail("encrypted workbook");
    }
    auto archive = Archive::openFile(path);
    if (!archive) return std::unexpected(archive.error());
    auto state = std::make_unique<State>(std::move(*archive));
    if (auto loaded = state->load(); !loaded) return std::unexpected(loaded.error());
    return Workbook(std::move(state));
}

util::Result<Workbook> Workbook::openFileRange(int fd, std::uint64_t offset, std::uint64_t length) {
    char head[sizeof kOleSignature];
    // pread leaves the descriptor's file position alone, and the minimum keeps the probe inside
    // the range. A failed read falls through to the archive's own opening. The descriptor is not
    // closed here.
    ssize_t n = ::pread(fd, head, static_cast<std::size_t>(std::min<std::uint64_t>(sizeof head, length)),
                        static_cast<off_t>(offset));
    if (n > 0 && startsWithOleSignature(std::string_view(head, static_cast<std::size_t>(n)))) {
        return util::fail("encrypted workbook");
    }
    auto archive = Archive::openFileRange(fd, offset, length);
    if (!archive) return std::unexpected(archive.error());
    auto state = std::make_unique<State>(std::move(*archive));
    if (auto loaded = state->load(); !loaded) return std::unexpected(loaded.error());
    return Workbook(std::move(state));
}

// Still answers after close(), but not for a moved-from workbook, whose state_ is null.
const std::vector<SheetEntry>& Workbook::sheets() const { return state_->sheets; }

bool Workbook::date1904() const { return state_->date1904; }

bool validSheetName(std::string_view name) {
    if (name.empty() || name.front() == '\'' || name.back() == '\'') return false;
    std::size_t characters = 0;
    for (unsigned char c : name) {
        // UTF-8 continuation bytes look like 10xxxxxx, so a two-byte letter such as C3 A9 counts
        // once.
        if ((c & 0xC0) != 0x80) ++characters;  // count lead bytes only
        // strchr also finds the terminating zero of its list, hence the extra test on c.
        if (std::strchr(":\\/?*[]", c) != nullptr && c != 0) return false;
    }
    return characters <= 31;
}

util::Status Workbook::forEachRow(std::size_t sheet, const RowVisitor& visit, const ReadOptions& options) const {
    // Must precede any use of state_->archive, which refers to nothing once the slot is empty.
    if (!state_ || !state_->archiveSlot) return util::fail("workbook closed");
    if (sheet >= state_->sheets.size()) return util::fail("no such sheet");
    const SheetEntry& entry = state_->sheets[sheet];
    if (!validSheetName(entry.name)) return util::fail("invalid sheet name");
    const Relationship* rel = nullptr;
    for (const auto& r : state_->relationships) {
        if (r.id == entry.relationshipId) {
            rel = &r;
            break;
        }
    }
    if (rel == nullptr) return util::fail("sheet part missing");
    auto index = state_->archive.find(rel->target);
    if (!index) return util::fail("sheet part missing");
    // The context only refers to the tables in State, so visit must not close or move-assign this
    // workbook while rows are being read.
    SheetContext context{state_->sharedStrings, state_->formats, state_->date1904};
    return readSheetRows(state_->archive, *index, context, options, visit);
}

util::Result<std::vector<std::vector<std::string>>> Workbook::readRows(std::size_t sheet,
                                                                       const ReadOptions& options) const {
    std::vector<std::vector<std::string>> rows;
    auto read = forEachRow(
        sheet, [&](std::size_t, std::span<const std::string> cells) { rows.emplace_back(cells.begin(), cells.end()); },
        options);
    // Rows gathered before a failure are dropped, whereas a forEachRow visitor has already seen
    // them.
    if (!read) return std::unexpected(read.error());
    return rows;
}

// A second call does nothing, as the empty slot marks the workbook closed.
void Workbook::close() {
    if (!state_ || !state_->archiveSlot) return;
    // Frees the archive and the tables now rather than at destruction.
    state_->archiveSlot.reset();
    // Released after the archive, which was opened on these bytes.
    state_->ownedBytes.reset();
    state_->sharedStrings = SharedStrings();
    state_->formats = CellFormats();
}

}  // namespace xlsx
