/*
 * Feeds archive entries to the XML parser and turns relationship parts into lists of resolved part
 * names. readRelationships runs parsePart with a handler that filters the elements it is given and
 * sends each kept target through resolveTarget. Resolved names carry no leading slash.
 */
#include "xlsx/package.h"

namespace xlsx {

util::Status parsePart(const Archive& archive, std::uint64_t index, XmlHandler* handler) {
    XmlParser parser(handler);
    XmlParser::Outcome outcome = XmlParser::Outcome::More;
    auto read = archive.read(index, [&](std::string_view chunk) {
        // Returning false ends the read as soon as the parser leaves More, whether it finished or
        // failed.
        outcome = parser.feed(chunk.data(), chunk.size(), false);
        return outcome == XmlParser::Outcome::More;
    });
    if (!read) return read;
    // Only a parser still waiting for input gets the closing empty call with the final flag; one
    // that has already stopped keeps its outcome.
    if (outcome == XmlParser::Outcome::More) outcome = parser.feed(nullptr, 0, true);
    if (outcome == XmlParser::Outcome::Failed) return util::fail("malformed XML part");
    return {};
}

std::string relationshipsPartName(std::string_view source) {
    std::size_t slash = source.rfind('/');
    // The directory keeps its trailing slash, so "_rels/" can follow it directly, also when it is
    // empty.
    std::string_view dir = slash == std::string_view::npos ? std::string_view() : source.substr(0, slash + 1);
    std::string_view file = slash == std::string_view::npos ? source : source.substr(slash + 1);
    std::string name(dir);
    name += "_rels/";
    name += file;
    name += ".rels";
    return name;
}

// Joins the target to the source's directory, then rebuilds the path step by step. From
// "xl/workbook.xml", "../a/./b.xml" becomes "xl/../a/./b.xml": "xl" is pushed, then popped by
// "..", "." is skipped, and "a/b.xml" is left.
std::string resolveTarget(std::string_view source, std::string_view target) {
    std::string base;
    if (!target.empty() && target.front() == '/') {
        target.remove_prefix(1);
    } else {
        std::size_t slash = source.rfind('/');
        if (slash != std::string_view::npos) base = std::string(source.substr(0, slash));
    }
    std::vector<std::string_view> parts;
    std::string joined = base.empty() ? std::string(target) : base + "/" + std::string(target);
    std::string_view rest = joined;
    std::vector<std::string> out;
    while (!rest.empty()) {
        std::size_t slash = rest.find('/');
        std::string_view step = rest.substr(0, slash);
        rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
        // Empty steps come from doubled or trailing slashes.
        if (step.empty() || step == ".") continue;
        if (step == "..") {
            // A ".." at the root is dropped, so a name never climbs out of the package.
            if (!out.empty()) out.pop_back();
            continue;
        }
        out.emplace_back(step);
    }
    std::string name;
    for (const auto& step : out) {
        if (!name.empty()) name += '/';
        name += step;
    }
    return name;
}

namespace {

class RelationshipsHandler : public XmlHandler {
public:
    RelationshipsHandler(std::string_view source, std::vector<Relationship>& out) : source_(source), out_(out) {}

    void startElement(XmlParser&, Ns ns, std::string_view local, const XmlAttrs& attrs) override {
        if (ns != Ns::PkgRel || local != "Relationship") return;
        const char* id = attrs.get("Id");
        const char* type = attrs.get("Type");
        const char* target = attrs.get("Target");
        const char* mode = attrs.get("TargetMode");
        // An incomplete entry is skipped without failing the whole part.
        if (id == nullptr || type == nullptr || target == nullptr) return;
        if (mode != nullptr && std::string_view(mode) == "External") return;
        std::string_view t = type;
        std::size_t slash = t.rfind('/');
        Relationship rel;
        rel.id = id;
        rel.type = std::string(slash == std::string_view::npos ? t : t.substr(slash + 1));
        rel.target = resolveTarget(source_, target);
        out_.push_back(std::move(rel));
    }

private:
    std::string_view source_;
    std::vector<Relationship>& out_;
};

}  // namespace

util::Result<std::vector<Relationship>> readRelationships(const Archive& archive, std::uint64_t index,
                                                         std::string_view source) {
    std::vector<Relationship> rels;
    RelationshipsHandler handler(source, rels);
    // A failed parse discards the relationships gathered up to that point.
    if (auto parsed = parsePart(archive, index, &handler); !parsed) return std::unexpected(parsed.error());
    return rels;
}

}  // namespace xlsx
