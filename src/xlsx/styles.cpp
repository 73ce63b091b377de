/*
 * Turns the style part into a table from cell style index to parsed number format.
 * CellFormats::read streams the XML through a handler that only collects ids and format codes, and
 * finish() resolves them once parsing has succeeded. Resolving at the end means the order of the
 * two XML sections does not matter. Styles that share an id share one parsed format.
 */
#include "xlsx/styles.h"

#include <map>

#include "util/ascii.h"
#include "xlsx/number_format.h"
#include "xlsx/package.h"

namespace xlsx {

namespace {

// A missing or empty id reads as 0; -1 marks one that is not plain digits or exceeds 1,000,000.
// The limit is tested after each digit, so v cannot pass 10,000,009 and never overflows.
int parseId(const char* text) {
    if (text == nullptr || *text == '\0') return 0;
    long v = 0;
    for (const char* p = text; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9') return -1;
        v = v * 10 + (*p - '0');
        if (v > 1'000'000) return -1;
    }
    return static_cast<int>(v);
}

bool isGeneral(std::string_view code) { return util::equalsIgnoreCase(code, "general"); }

}  // namespace

class StylesHandler : public XmlHandler {
public:
    void startElement(XmlParser&, Ns ns, std::string_view local, const XmlAttrs& attrs) override {
        ++depth_;
        if (ns != Ns::Main) return;
        if (depth_ == 2 && local == "numFmts") {
            inNumFmts_ = true;
        } else if (depth_ == 2 && local == "cellXfs") {
            inCellXfs_ = true;
        } else if (inNumFmts_ && depth_ == 3 && local == "numFmt") {
            int id = parseId(attrs.get("numFmtId"));
            const char* code = attrs.get("formatCode");
            if (id >= 0 && code != nullptr) custom_[id] = code;
        } else if (inCellXfs_ && depth_ == 3 && local == "xf") {
            // An unreadable id is stored as -1 rather than skipped, since a cell's style index
            // counts positions in this list.
            xfIds_.push_back(parseId(attrs.get("numFmtId")));
        }
    }

    void endElement(XmlParser&, Ns ns, std::string_view local) override {
        --depth_;
        if (ns != Ns::Main || depth_ != 1) return;
        if (local == "numFmts") inNumFmts_ = false;
        if (local == "cellXfs") inCellXfs_ = false;
    }

    CellFormats finish() {
        CellFormats formats;
        std::map<int, int> slotOfId;
        formats.styleFormat_.reserve(xfIds_.size());
        for (int id : xfIds_) {
            int slot = -1;
            if (id >= 0) {
                if (auto known = slotOfId.find(id); known != slotOfId.end()) {
                    slot = known->second;
                } else {
                    std::string code;
                    // The workbook's own code wins even when it is empty, which gives slot -1
                    // without trying the built-in.
                    if (auto own = custom_.find(id); own != custom_.end()) {
                        code = own->second;
                    } else if (auto builtin = builtinNumberFormat(id)) {
                        code = std::string(*builtin);
                    }
                    if (!code.empty() && !isGeneral(code)) {
                        NumberFormat parsed = NumberFormat::parse(code);
                        if (!parsed.isGeneral()) {
                            slot = static_cast<int>(formats.codes_.size());
                            formats.codes_.push_back(std::move(parsed));
                        }
                    }
                    // Slots of -1 are remembered too. With ids 164, 165, 164 and two codes that
                    // are not General, codes_ gets two entries and styleFormat_ becomes 0, 1, 0.
                    slotOfId[id] = slot;
                }
            }
            formats.styleFormat_.push_back(slot);
        }
        return formats;
    }

private:
    int depth_ = 0;
    bool inNumFmts_ = false;
    bool inCellXfs_ = false;
    std::map<int, std::string> custom_;
    std::vector<int> xfIds_;
};

util::Result<CellFormats> CellFormats::read(const Archive& archive, std::uint64_t index) {
    StylesHandler handler;
    if (auto parsed = parsePart(archive, index, &handler); !parsed) return std::unexpected(parsed.error());
    return handler.finish();
}

}  // namespace xlsx
