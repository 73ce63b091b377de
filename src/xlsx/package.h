#pragma once
// The package layer of a workbook: parsing a part through the XML parser,
// relationship parts, and part names resolved from relationship targets.
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"
#include "xlsx/archive.h"
#include "xlsx/xml.h"

namespace xlsx {

// Streams an entry through the parser with the given handler (null: only
// check it). Fails when the entry cannot be read or is not well-formed XML.
util::Status parsePart(const Archive& archive, std::uint64_t index, XmlHandler* handler);

struct Relationship {
    std::string id;
    std::string type;    // the last path element of the type URI ("worksheet")
    std::string target;  // the part name the target resolves to, without a leading "/"
};

// The relationships part of the part named source ("xl/workbook.xml" ->
// "xl/_rels/workbook.xml.rels"; "" -> "_rels/.rels").
std::string relationshipsPartName(std::string_view source);

// Reads a relationships part; targets are resolved against the directory of
// source. External targets are left out.
util::Result<std::vector<Relationship>> readRelationships(const Archive& archive, std::uint64_t index,
                                                         std::string_view source);

// Resolves a relationship target against the directory of the source part:
// "/" at the start means the package root; "." and ".." steps are folded.
std::string resolveTarget(std::string_view source, std::string_view target);

}  // namespace xlsx
