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

// Puts `node` under `parentPath` as a new last "node" element, first
// removing an element whose "key" attribute is `nodePath`.
void insertNodeDescription(StructureTree& tree, const std::string& parentPath,
                           const StructureTree& node, const std::string& nodePath);

// Appends `node` under `parentPath` without looking for an earlier one.
void appendNodeDescription(StructureTree& tree, const std::string& parentPath,
                           const StructureTree& node);

// Adds one column: key.<xmlattr>.name, .datatype and .signal.
void addSignal(StructureTree& signals, const std::string& key, const CsvSignal& signal);

// Writes the tree as "structure.xml" into the folder. A missing folder is
// logged at error ("Directory to write structure.xml does not exist: "
// folder) and nothing is written; a file that cannot be written raises
// Exception naming it.
void writeStructureXml(const StructureTree& tree, const std::string& folder);

}  // namespace qvn
