#include "xlsx/shared_strings.h"

#include "xlsx/cell_text.h"
#include "xlsx/package.h"

namespace xlsx {

namespace {

class SharedStringsHandler : public XmlHandler {
public:
    explicit SharedStringsHandler(std::vector<std::string>& out) : out_(out) {}

    void startElement(XmlParser&, Ns ns, std::string_view local, const XmlAttrs& attrs) override {
        ++depth_;
        if (ns != Ns::Main) return;
        if (depth_ == 1 && local == "sst") {
            // The declared count only sizes the table; it is not trusted further.
            if (const char* n = attrs.get("uniqueCount")) reserve(n);
        } else if (depth_ == 2 && local == "si") {
            inItem_ = true;
            text_.clear();
        } else if (inItem_ && local == "rPh") {
            ++phonetic_;
        } else if (inItem_ && phonetic_ == 0 && local == "t") {
            inText_ = true;
        }
    }

    void endElement(XmlParser&, Ns ns, std::string_view local) override {
        --depth_;
        if (ns != Ns::Main || !inItem_) return;
        if (local == "t") {
            inText_ = false;
        } else if (local == "rPh") {
            --phonetic_;
        } else if (depth_ == 1 && local == "si") {
            inItem_ = false;
            decodeEscapes(text_);
            out_.push_back(text_);
        }
    }

    void characters(XmlParser&, std::string_view text) override {
        if (inText_) text_.append(text);
    }

private:
    void reserve(const char* n) {
        std::size_t count = 0;
        for (const char* p = n; *p >= '0' && *p <= '9' && count < (1u << 20); ++p) count = count * 10 + (*p - '0');
        out_.reserve(count < (1u << 20) ? count : (1u << 20));
    }

    std::vector<std::string>& out_;
    std::string text_;
    int depth_ = 0;
    int phonetic_ = 0;
    bool inItem_ = false;
    bool inText_ = false;
};

}  // namespace

util::Result<std::vector<std::string>> readSharedStrings(const Archive& archive, std::uint64_t index) {
    std::vector<std::string> table;
    SharedStringsHandler handler(table);
    if (auto parsed = parsePart(archive, index, &handler); !parsed) return std::unexpected(parsed.error());
    return table;
}

}  // namespace xlsx
