#include "xlsx/sheet_reader.h"

#include <algorithm>

#include "xlsx/cell_text.h"
#include "xlsx/number_format.h"
#include "xlsx/package.h"

namespace xlsx {

namespace {

enum class Kind : unsigned char { Number, SharedString, InlineString, Boolean, Error, FormulaString, Date };

Kind kindOf(const char* t) {
    if (t == nullptr) return Kind::Number;
    std::string_view v = t;
    if (v == "s") return Kind::SharedString;
    if (v == "inlineStr") return Kind::InlineString;
    if (v == "b") return Kind::Boolean;
    if (v == "e") return Kind::Error;
    if (v == "str") return Kind::FormulaString;
    if (v == "d") return Kind::Date;
    return Kind::Number;
}

// A non-negative decimal index, or SIZE_MAX when unreadable.
std::size_t parseIndex(std::string_view text) {
    if (text.empty() || text.size() > 18) return SIZE_MAX;
    std::size_t n = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return SIZE_MAX;
        n = n * 10 + static_cast<std::size_t>(c - '0');
    }
    return n;
}

class SheetHandler : public XmlHandler {
public:
    SheetHandler(const SheetContext& context, const ReadOptions& options, std::size_t textBudget,
                 const RowVisitor& visit)
        : ctx_(context), maxColumns_(std::max<std::size_t>(1, std::min<std::size_t>(options.maxColumns, kMaxColumns))),
          rowCost_(options.rowCost), textBudget_(textBudget), visit_(visit) {}

    void startElement(XmlParser& parser, Ns ns, std::string_view local, const XmlAttrs& attrs) override {
        ++depth_;
        if (ns != Ns::Main || done_) return;
        if (sheetDataDepth_ == 0) {
            if (local == "sheetData") sheetDataDepth_ = depth_;
            return;
        }
        if (cellDepth_ != 0) {
            if (depth_ == cellDepth_ + 1) {
                if (local == "v") {
                    capture_ = Capture::Value;
                } else if (local == "f") {
                    hasFormula_ = true;
                } else if (local == "is") {
                    inInline_ = true;
                }
            } else if (inInline_) {
                if (local == "rPh") {
                    ++phonetic_;
                } else if (local == "t" && phonetic_ == 0) {
                    capture_ = Capture::Inline;
                }
            }
            return;
        }
        if (inRow_ && depth_ == sheetDataDepth_ + 2 && local == "c") {
            startCell(parser, attrs);
        } else if (!inRow_ && depth_ == sheetDataDepth_ + 1 && local == "row") {
            startRow(parser, attrs);
        }
    }

    void endElement(XmlParser& parser, Ns ns, std::string_view local) override {
        const int depth = depth_--;
        if (ns != Ns::Main || done_ || sheetDataDepth_ == 0) return;
        if (cellDepth_ != 0) {
            if (depth == cellDepth_) {
                finishCell(parser);
            } else if (local == "v" || local == "t") {
                capture_ = Capture::None;
            } else if (local == "rPh" && phonetic_ > 0) {
                --phonetic_;
            } else if (local == "is" && depth == cellDepth_ + 1) {
                inInline_ = false;
            }
            return;
        }
        if (inRow_ && depth == sheetDataDepth_ + 1) {
            finishRow(parser);
        } else if (depth == sheetDataDepth_) {
            // Nothing after the sheet data holds cells.
            done_ = true;
            parser.stop();
        }
    }

    void characters(XmlParser&, std::string_view text) override {
        if (capture_ == Capture::None || overlong_) return;
        std::string& into = capture_ == Capture::Value ? value_ : inline_;
        // Text past what a cell can hold is not collected: the cell fails.
        if (text.size() > kMaxCellSourceBytes - into.size()) {
            overlong_ = true;
            return;
        }
        into.append(text);
    }

private:
    enum class Capture : unsigned char { None, Value, Inline };

    void end(XmlParser& parser) {
        done_ = true;
        inRow_ = false;
        cellDepth_ = 0;
        capture_ = Capture::None;
        parser.stop();
    }

    // Ends the sheet as unreadable.
    void refuse(XmlParser& parser) {
        done_ = true;
        inRow_ = false;
        cellDepth_ = 0;
        capture_ = Capture::None;
        parser.fail();
    }

    // Counts what holding more text costs; false once past the budget.
    bool spend(std::size_t bytes) {
        if (bytes > textBudget_ - textSpent_) return false;
        textSpent_ += bytes;
        return true;
    }

    // The value of the one-letter unqualified attribute name, or null.
    static const char* attribute(const XmlAttrs& attrs, char name) {
        for (const char** a = attrs.raw(); *a != nullptr; a += 2) {
            if (a[0][0] == name && a[0][1] == '\0') return a[1];
        }
        return nullptr;
    }

    void startRow(XmlParser& parser, const XmlAttrs& attrs) {
        std::uint32_t number;
        if (const char* r = attribute(attrs, 'r')) {
            auto parsed = parseRowNumber(r);
            if (!parsed) return end(parser);
            number = *parsed;
        } else {
            number = lastRow_ + 1;
        }
        if (number <= lastRow_ || number > kMaxRows) return end(parser);
        lastRow_ = number;
        lastColumn_ = 0;
        rowLength_ = 0;
        inRow_ = true;
    }

    void startCell(XmlParser& parser, const XmlAttrs& attrs) {
        const char* r = nullptr;
        const char* t = nullptr;
        const char* s = nullptr;
        for (const char** a = attrs.raw(); *a != nullptr; a += 2) {
            if (a[0][0] == '\0' || a[0][1] != '\0') continue;
            switch (a[0][0]) {
                case 'r': r = a[1]; break;
                case 't': t = a[1]; break;
                case 's': s = a[1]; break;
                default: break;
            }
        }
        std::uint32_t column;
        if (r != nullptr) {
            auto parsed = parseCellColumn(r);
            if (!parsed) return end(parser);
            column = *parsed;
        } else {
            column = lastColumn_ + 1;
        }
        if (column <= lastColumn_ || column > kMaxColumns) return end(parser);
        lastColumn_ = column;
        kind_ = kindOf(t);
        styleIndex_ = s == nullptr ? 0 : parseIndex(s);
        hasFormula_ = false;
        inInline_ = false;
        overlong_ = false;
        phonetic_ = 0;
        value_.clear();
        inline_.clear();
        cellDepth_ = depth_;
    }

    void finishCell(XmlParser& parser) {
        cellDepth_ = 0;
        capture_ = Capture::None;
        // A cell right of the kept columns in a row already cut there only
        // has to fit: its shown text changes nothing, so it is not rendered.
        render_ = lastColumn_ <= maxColumns_ || rowLength_ < maxColumns_;
        cellText();
        if (overlong_ || overBudget_ || !fitsInCell(cell_)) return refuse(parser);
        if (cell_.empty() && !hasFormula_) return;
        if (!place(lastColumn_)) return refuse(parser);
    }

    // Puts the cell's text at a 1-based column, filling the gap before it;
    // false when holding it passes the text budget.
    bool place(std::uint32_t column) {
        const std::size_t slot = column - 1;
        const std::size_t end = std::min<std::size_t>(column, maxColumns_);
        if (end > rowLength_ && !spend((end - rowLength_) * sizeof(std::string))) return false;
        if (cells_.size() < end) cells_.resize(end);
        for (std::size_t k = rowLength_; k < std::min(slot, end); ++k) cells_[k].clear();
        if (slot < end) {
            if (!spend(cell_.size())) return false;
            if (cellOwned_) {
                // A swap, not a copy: the slot's old buffer serves the next cell.
                cells_[slot].swap(text_);
            } else {
                cells_[slot].assign(cell_);
            }
        }
        cell_ = {};
        rowLength_ = end;
        return true;
    }

    void finishRow(XmlParser& parser) {
        inRow_ = false;
        if (rowLength_ == 0) return;
        if (!spend(rowCost_)) return refuse(parser);
        const std::size_t index = lastRow_ - 1;
        for (; emitted_ < index; ++emitted_) visit_(emitted_, {});
        visit_(index, std::span<const std::string>(cells_.data(), rowLength_));
        emitted_ = index + 1;
    }

    // Canonical number text of a value that reads as a number, else the
    // value as stored.
    void numeric(const std::string& value) {
        if (auto v = parseDecimal(value)) {
            text_ = numberText(*v);
        } else {
            text_.assign(value);
        }
    }

    // Sets cell_ to the cell's text: a view of text_, or of the shared-string
    // table when no format changes the entry, which is then not copied.
    void cellText() {
        textOf();
        if (!cellOwned_) return;
        cell_ = text_;
    }

    void textOf() {
        cellOwned_ = true;
        switch (kind_) {
            case Kind::SharedString: {
                std::size_t i = parseIndex(value_);
                if (i < ctx_.sharedStrings.size()) {
                    auto entry = ctx_.sharedStrings.at(i);
                    if (!entry) {
                        overlong_ = true;
                        cellOwned_ = false;
                        cell_ = {};
                        return;
                    }
                    if (!render_ || entry->empty() || ctx_.formats.formatFor(styleIndex_) == nullptr) {
                        cellOwned_ = false;
                        cell_ = *entry;
                        return;
                    }
                    // A cell right of the kept columns is rendered only to see
                    // whether it counts; copying the entry for that is work
                    // the budget pays for, or a row of hidden cells could
                    // copy one long entry again and again.
                    if (lastColumn_ > maxColumns_ && !spend(entry->size())) {
                        overBudget_ = true;
                        return;
                    }
                    text_.assign(*entry);
                } else {
                    text_.assign(value_);
                }
                formatText();
                return;
            }
            case Kind::InlineString:
                text_.assign(inline_);
                decodeEscapes(text_);
                formatText();
                return;
            case Kind::Boolean:
                if (value_ == "1") {
                    text_.assign("TRUE");
                } else if (value_ == "0") {
                    text_.assign("FALSE");
                } else {
                    text_.assign(value_);
                }
                return;
            case Kind::Error:
                text_.assign(value_);
                return;
            case Kind::FormulaString:
                decodeEscapes(value_);
                numeric(value_);
                break;
            case Kind::Date:
                if (auto serial = isoDateSerial(value_, ctx_.date1904)) {
                    text_ = numberText(*serial);
                } else {
                    text_.assign(value_);
                }
                break;
            case Kind::Number:
                numeric(value_);
                break;
        }
        format();
    }

    // Strings that read as numbers keep their characters: only a format's
    // text section may change a string.
    void formatText() {
        if (ctx_.formats.formatFor(styleIndex_) == nullptr || text_.empty()) return;
        if (parseDecimal(text_)) return;
        format();
    }

    void format() {
        if (!render_ || text_.empty()) return;
        const NumberFormat* format = ctx_.formats.formatFor(styleIndex_);
        if (format == nullptr) return;
        text_ = format->render(text_, ctx_.date1904);
    }

    const SheetContext& ctx_;
    const std::size_t maxColumns_;
    const std::size_t rowCost_;
    const std::size_t textBudget_;
    std::size_t textSpent_ = 0;
    const RowVisitor& visit_;

    int depth_ = 0;
    int sheetDataDepth_ = 0;
    int cellDepth_ = 0;
    bool inRow_ = false;
    bool done_ = false;

    std::uint32_t lastRow_ = 0;
    std::uint32_t lastColumn_ = 0;
    std::size_t emitted_ = 0;
    std::vector<std::string> cells_;  // reused from row to row
    std::size_t rowLength_ = 0;

    Kind kind_ = Kind::Number;
    std::size_t styleIndex_ = 0;
    bool hasFormula_ = false;
    bool inInline_ = false;
    bool overlong_ = false;  // the cell's stored text is longer than a cell may be
    bool overBudget_ = false;
    bool render_ = true;     // whether number formats apply to this cell
    bool cellOwned_ = true;  // cell_ views text_, not the shared-string table
    std::string_view cell_;
    int phonetic_ = 0;
    Capture capture_ = Capture::None;
    std::string value_;
    std::string inline_;
    std::string text_;
};

}  // namespace

util::Status readSheetRows(const Archive& archive, std::uint64_t index, const SheetContext& context,
                           const ReadOptions& options, const RowVisitor& visit) {
    // What the sheet really holds, and the budget that follows from it.
    const std::uint64_t held = archive.entrySize(index) + context.sharedStrings.textBytes();
    const std::uint64_t proportional =
        held > (UINT64_MAX - ReadOptions::kTextBudgetFloor) / ReadOptions::kTextPerHeldByte
            ? UINT64_MAX
            : held * ReadOptions::kTextPerHeldByte + ReadOptions::kTextBudgetFloor;
    const std::size_t budget = static_cast<std::size_t>(std::min<std::uint64_t>(options.maxTextBytes, proportional));
    SheetHandler handler(context, options, budget, visit);
    return parsePart(archive, index, &handler);
}

}  // namespace xlsx
