/*
 * Turns a short description of a spreadsheet into the bytes of an xlsx package held in memory. A
 * test chains calls on the builder, which only record what is wanted; parts() then generates the
 * XML and applies omissions and replacements, and build() hands the result to zipParts. The XML
 * helpers produce strings that the builder takes as part contents. Text goes into the XML
 * unescaped and unchecked, so a caller escapes it where needed and can also write malformed parts
 * on purpose.
 */
#pragma once
// Workbooks for tests, built part by part and zipped with libzip into a
// buffer, so each edge case is exactly the XML a test writes.
#include <zip.h>

#include <deque>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace testsupport {

struct ZipPart {
    std::string name;
    std::string data;
    bool stored = false;  // no compression: the bytes appear as written
};

// The archive holding the parts in order.
inline std::string zipParts(const std::vector<ZipPart>& parts) {
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* buffer = zip_source_buffer_create(nullptr, 0, 0, &error);
    if (buffer == nullptr) throw std::runtime_error("zip buffer");
    // Takes a second reference to the source. The archive owns the first and drops it in
    // zip_close, so without this one the finished bytes would be freed before they are read back
    // below.
    zip_source_keep(buffer);
    zip_t* za = zip_open_from_source(buffer, ZIP_TRUNCATE, &error);
    if (za == nullptr) throw std::runtime_error("zip open");
    for (const auto& part : parts) {
        // The last argument 0 leaves ownership of the bytes with the caller, and libzip does not
        // copy them. It reads them only in zip_close, so parts must stay alive and unchanged until
        // then.
        zip_source_t* s = zip_source_buffer(za, part.data.data(), part.data.size(), 0);
        zip_int64_t index = zip_file_add(za, part.name.c_str(), s, ZIP_FL_ENC_UTF_8);
        if (index < 0) throw std::runtime_error("zip add " + part.name);
        zip_set_file_compression(za, static_cast<zip_uint64_t>(index), part.stored ? ZIP_CM_STORE : ZIP_CM_DEFLATE, 0);
    }
    // The compressing and writing happens here; the calls above only queue entries. Afterwards the
    // buffer source holds the whole archive, and its stat gives the size to read.
    if (zip_close(za) != 0) throw std::runtime_error("zip close");
    std::string out;
    zip_stat_t st;
    zip_source_stat(buffer, &st);
    out.resize(st.size);
    zip_source_open(buffer);
    zip_source_read(buffer, out.data(), out.size());
    zip_source_close(buffer);
    zip_source_free(buffer);
    zip_error_fini(&error);
    return out;
}

inline constexpr const char* kMainNs = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
inline constexpr const char* kRelNs = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
inline constexpr const char* kRelType = "http://schemas.openxmlformats.org/officeDocument/2006/relationships/";

// A worksheet part around the given <sheetData> content.
inline std::string worksheetXml(const std::string& rows) {
    return std::string("<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n<worksheet xmlns=\"") + kMainNs +
           "\" xmlns:r=\"" + kRelNs + "\"><sheetData>" + rows + "</sheetData></worksheet>";
}

// A styles part with the given <numFmt> elements and the numFmtIds of the
// cell styles (style 0 first).
inline std::string stylesXml(const std::string& numFmts, const std::vector<int>& xfFormatIds) {
    // A cell's s attribute is an index into cellXfs, so the order of xfFormatIds matters: with {0,
    // 14}, s="1" selects number format 14. The single cellStyleXfs entry is there for each
    // xfId="0" to refer to.
    std::string xml = std::string("<styleSheet xmlns=\"") + kMainNs + "\">";
    if (!numFmts.empty()) xml += "<numFmts>" + numFmts + "</numFmts>";
    xml += "<cellStyleXfs count=\"1\"><xf numFmtId=\"0\"/></cellStyleXfs><cellXfs>";
    for (int id : xfFormatIds) xml += "<xf numFmtId=\"" + std::to_string(id) + "\" xfId=\"0\"/>";
    xml += "</cellXfs></styleSheet>";
    return xml;
}

// A workbook of sheets, each a worksheet or a chart sheet, with optional
// shared strings, styles and further parts. Any standard part can be
// replaced or left out to make a broken package.
class WorkbookBuilder {
public:
    WorkbookBuilder& sheet(std::string name, std::string worksheet, std::string state = "") {
        sheets_.push_back({std::move(name), std::move(worksheet), std::move(state), false});
        return *this;
    }
    // Appends a sheet like the other calls do, so calling it twice gives two sheets that are both
    // named Sheet1.
    WorkbookBuilder& rows(std::string sheetDataContent) { return sheet("Sheet1", worksheetXml(sheetDataContent)); }
    WorkbookBuilder& chartSheet(std::string name, std::string state = "") {
        sheets_.push_back({std::move(name), "", std::move(state), true});
        return *this;
    }
    // <si> elements of the shared-string table.
    WorkbookBuilder& sharedStrings(std::string items) {
        sharedStrings_ = std::string("<sst xmlns=\"") + kMainNs + "\">" + items + "</sst>";
        return *this;
    }
    WorkbookBuilder& styles(std::string xml) {
        styles_ = std::move(xml);
        return *this;
    }
    // Attributes of <workbookPr>, such as date1904="1".
    WorkbookBuilder& workbookPr(std::string attributes) {
        workbookPr_ = std::move(attributes);
        return *this;
    }
    // Adds a part, or replaces a generated one of that name.
    WorkbookBuilder& part(std::string name, std::string data, bool stored = false) {
        // Keyed by part name, so a second call for the same name replaces the first. Nothing is
        // checked against the generated parts until parts() runs.
        overrides_[name] = ZipPart{name, std::move(data), stored};
        return *this;
    }
    // Drops only the part itself. The relationships and the sheet list still mention it, which
    // gives a package with a dangling reference.
    WorkbookBuilder& without(std::string name) {
        omitted_.push_back(std::move(name));
        return *this;
    }

    // Generates the standard parts first and edits that list afterwards, so replacements and
    // omissions work the same for each of them. The builder is left unchanged and can be built
    // again.
    std::vector<ZipPart> parts() const {
        std::vector<ZipPart> out;
        std::string contentTypes =
            "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
            "<Default Extension=\"rels\" ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
            "<Default Extension=\"xml\" ContentType=\"application/xml\"/></Types>";
        out.push_back({"[Content_Types].xml", contentTypes});
        out.push_back({"_rels/.rels",
                       "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
                       "<Relationship Id=\"rId1\" Type=\"" +
                           std::string(kRelType) + "officeDocument\" Target=\"xl/workbook.xml\"/></Relationships>"});
        std::string workbook = std::string("<workbook xmlns=\"") + kMainNs + "\" xmlns:r=\"" + kRelNs + "\">";
        if (!workbookPr_.empty()) workbook += "<workbookPr " + workbookPr_ + "/>";
        workbook += "<sheets>";
        std::string rels = "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">";
        // Worksheets and chart sheets are numbered separately for their file names, while rId and
        // sheetId follow the position in the workbook. A worksheet, a chart sheet and a worksheet
        // become worksheets/sheet1.xml, chartsheets/sheet1.xml and worksheets/sheet2.xml, with
        // rId1 to rId3.
        int worksheets = 0, charts = 0;
        for (std::size_t i = 0; i < sheets_.size(); ++i) {
            const auto& s = sheets_[i];
            std::string rid = "rId" + std::to_string(i + 1);
            workbook += "<sheet name=\"" + s.name + "\" sheetId=\"" + std::to_string(i + 1) + "\"";
            if (!s.state.empty()) workbook += " state=\"" + s.state + "\"";
            workbook += " r:id=\"" + rid + "\"/>";
            if (s.chart) {
                // Relationship targets are relative to the xl directory, where the workbook part
                // lies; the part name in the archive needs the xl/ prefix added.
                std::string target = "chartsheets/sheet" + std::to_string(++charts) + ".xml";
                rels += "<Relationship Id=\"" + rid + "\" Type=\"" + kRelType + "chartsheet\" Target=\"" + target + "\"/>";
                out.push_back({"xl/" + target, std::string("<chartsheet xmlns=\"") + kMainNs + "\" xmlns:r=\"" + kRelNs +
                                                   "\"><sheetViews><sheetView workbookViewId=\"0\"/></sheetViews>"
                                                   "<drawing r:id=\"rId1\"/></chartsheet>"});
            } else {
                std::string target = "worksheets/sheet" + std::to_string(++worksheets) + ".xml";
                rels += "<Relationship Id=\"" + rid + "\" Type=\"" + kRelType + "worksheet\" Target=\"" + target + "\"/>";
                out.push_back({"xl/" + target, s.worksheet});
            }
        }
        workbook += "</sheets></workbook>";
        // Continues after the sheets' ids so that none repeats. With two sheets, shared strings
        // get rId3 and styles rId4; without shared strings, styles get rId3.
        std::size_t next = sheets_.size() + 1;
        if (sharedStrings_) {
            rels += "<Relationship Id=\"rId" + std::to_string(next++) + "\" Type=\"" + kRelType +
                    "sharedStrings\" Target=\"sharedStrings.xml\"/>";
            out.push_back({"xl/sharedStrings.xml", *sharedStrings_});
        }
        if (styles_) {
            rels += "<Relationship Id=\"rId" + std::to_string(next++) + "\" Type=\"" + kRelType +
                    "styles\" Target=\"styles.xml\"/>";
            out.push_back({"xl/styles.xml", *styles_});
        }
        rels += "</Relationships>";
        // The workbook and its relationships come last because their text is complete only once
        // the sheets, shared strings and styles have been gone through.
        out.push_back({"xl/workbook.xml", workbook});
        out.push_back({"xl/_rels/workbook.xml.rels", rels});

        std::vector<ZipPart> result;
        auto omitted = [&](const std::string& name) {
            for (const auto& o : omitted_) {
                if (o == name) return true;
            }
            return false;
        };
        for (auto& p : out) {
            // Omission is tested before replacement, so a name given to both without() and part()
            // stays out of the package.
            if (omitted(p.name)) continue;
            if (auto o = overrides_.find(p.name); o != overrides_.end()) {
                // A replacement takes the place of the generated part, which keeps the order of
                // entries in the archive.
                result.push_back(o->second);
            } else {
                result.push_back(std::move(p));
            }
        }
        // What is left are parts with names that were not generated. They go at the end, in name
        // order because the map is sorted, and not in the order of the part() calls.
        for (const auto& [name, p] : overrides_) {
            bool present = false;
            for (const auto& r : result) present = present || r.name == name;
            if (!present && !omitted(name)) result.push_back(p);
        }
        return result;
    }

    std::string build() const { return zipParts(parts()); }

private:
    struct Sheet {
        std::string name;
        std::string worksheet;
        std::string state;
        bool chart;
    };
    std::vector<Sheet> sheets_;
    // Unset means no part and no relationship, whereas a set but empty string still yields both.
    std::optional<std::string> sharedStrings_;
    std::optional<std::string> styles_;
    std::string workbookPr_;
    std::map<std::string, ZipPart> overrides_;
    std::vector<std::string> omitted_;
};

}  // namespace testsupport
