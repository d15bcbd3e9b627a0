#pragma once

#include <string>

#include <boost/property_tree/ptree.hpp>

namespace qvn {

// The structure description of a CSV save ("structure.xml"): a header, then
// per save folder one "node" element per node saved, listing its files,
// chunk counts and columns. Paths in the tree use "." between elements.
using StructureTree = boost::property_tree::ptree;

// One column of a node's data files as the description lists it.
struct CsvSignal {
  const char* name;
  const char* datatype;
  const char* signal;
  // The element name; "col" and the column number when none is given.
  const char* key = nullptr;
};

// The element of a save folder under "root", made when missing. A folder
// name whose parts between "." are XML element names gives nested elements
// of those names (the tree's path rule: "my.run_000" -> my / run_000).
// Any other name ("2026-12-18_000", "my run_000", ".._000") gives a "folder"
// element that holds the name in its "name" attribute, so that the file
// stays XML.
StructureTree& folderElement(StructureTree& tree, const std::string& folderName);

// Puts `node` into `parent` as a new last "node" element, first removing an
// element whose "key" attribute is `nodePath`.
void insertNodeDescription(StructureTree& parent, const StructureTree& node,
                           const std::string& nodePath);

// Appends `node` to `parent` without looking for an earlier one.
void appendNodeDescription(StructureTree& parent, const StructureTree& node);

// Adds one column: key.<xmlattr>.name, .datatype and .signal.
void addSignal(StructureTree& signals, const std::string& key, const CsvSignal& signal);

// Writes the tree as "structure.xml" into the folder. A missing folder is
// logged at error ("Directory to write structure.xml does not exist: "
// folder) and nothing is written; a file that cannot be written raises
// Exception naming it.
void writeStructureXml(const StructureTree& tree, const std::string& folder);

}  // namespace qvn
