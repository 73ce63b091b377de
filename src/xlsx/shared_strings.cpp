/*
 * Builds the shared string table from its XML part. Entry texts lie end to end in one buffer, and
 * a parallel list records where each ends, with a flag bit for entries too long to keep. The
 * handler gathers an item's text across its runs and adds one entry when the item closes, so
 * indexes match item positions.
 */
#include "xlsx/shared_strings.h"

#include "xlsx/cell_text.h"
#include "xlsx/package.h"

namespace xlsx {

// The index must be in range. After "ab", an overlong entry and "cd", the ends are 2, 2 with the
// flag, and 4: entry 1 gives nothing, and entry 2 strips the flag from its neighbour to span 2 to
// 4.
std::optional<std::string_view> SharedStrings::at(std::size_t i) const {
    const std::uint32_t end = ends_[i];
    if ((end & kOverlong) != 0) return std::nullopt;
    const std::uint32_t begin = i == 0 ? 0 : ends_[i - 1] & ~kOverlong;
    return std::string_view(text_).substr(begin, end - begin);
}

bool SharedStrings::add(std::string_view text) {
    // Comparing with the room left, not with a sum, avoids overflow.
    if (ends_.size() >= kMaxCount || text.size() > kMaxBytes - text_.size()) return false;
    text_.append(text);
    ends_.push_back(static_cast<std::uint32_t>(text_.size()));
    return true;
}

bool SharedStrings::addOverlong() {
    if (ends_.size() >= kMaxCount) return false;
    // Repeating the current end lets the next entry begin in the right place.
    ends_.push_back(static_cast<std::uint32_t>(text_.size()) | kOverlong);
    return true;
}

namespace {

class SharedStringsHandler : public XmlHandler {
public:
    explicit SharedStringsHandler(SharedStrings& out) : out_(out) {}

    void startElement(XmlParser&, Ns ns, std::string_view local, const XmlAttrs& attrs) override {
        // Counted before the namespace check, so foreign elements keep the depth right too.
        ++depth_;
        if (ns != Ns::Main) return;
        if (depth_ == 1 && local == "sst") {
            // The declared count only sizes the table; it is not trusted further.
            if (const char* n = attrs.get("uniqueCount")) reserve(n);
        } else if (depth_ == 2 && local == "si") {
            inItem_ = true;
            overlong_ = false;
            text_.clear();
        } else if (inItem_ && local == "rPh") {
            ++phonetic_;
        } else if (inItem_ && phonetic_ == 0 && local == "t") {
            inText_ = true;
        }
    }

    void endElement(XmlParser& parser, Ns ns, std::string_view local) override {
        --depth_;
        if (ns != Ns::Main || !inItem_) return;
        if (local == "t") {
            inText_ = false;
        } else if (local == "rPh") {
            --phonetic_;
        } else if (depth_ == 1 && local == "si") {
            inItem_ = false;
            if (!overlong_) {
                // Decoding waits for the whole item, since an escape may be split between chunks.
                decodeEscapes(text_);
                overlong_ = !fitsInCell(text_);
            }
            // A full table fails the parse.
            if (!(overlong_ ? out_.addOverlong() : out_.add(text_))) parser.fail();
        }
    }

    void characters(XmlParser&, std::string_view text) override {
        if (!inText_ || overlong_) return;
        // Text past what a cell can hold is never kept: the entry only
        // remembers that it is too long.
        if (text.size() > kMaxCellSourceBytes - text_.size()) {
            overlong_ = true;
            text_.clear();
            return;
        }
        text_.append(text);
    }

private:
    void reserve(const char* n) {
        std::size_t count = 0;
        // Stopping at the cap keeps count from overflowing: "12000000" stops at 1200000 and
        // reserves 1048576.
        for (const char* p = n; *p >= '0' && *p <= '9' && count < (1u << 20); ++p) count = count * 10 + (*p - '0');
        out_.reserve(count < (1u << 20) ? count : (1u << 20));
    }

    SharedStrings& out_;
    std::string text_;
    int depth_ = 0;
    int phonetic_ = 0;
    bool inItem_ = false;
    bool inText_ = false;
    bool overlong_ = false;
};

}  // namespace

util::Result<SharedStrings> readSharedStrings(const Archive& archive, std::uint64_t index) {
    SharedStrings table;
    SharedStringsHandler handler(table);
    if (auto parsed = parsePart(archive, index, &handler); !parsed) return std::unexpected(parsed.error());
    return table;
}

}  // namespace xlsx
