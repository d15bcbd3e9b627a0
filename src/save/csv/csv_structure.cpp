#include "save/csv/csv_structure.hpp"

#include <fstream>

#include <boost/filesystem/operations.hpp>
#include <boost/property_tree/xml_parser.hpp>

#include "foundation/logging/log_record.hpp"
#include "save/base/save_file_base.hpp"

namespace qvn {

void insertNodeDescription(StructureTree& tree, const std::string& parentPath,
                           const StructureTree& node, const std::string& nodePath) {
  auto parent = tree.get_child_optional(parentPath);
  if (!parent) {
    tree.add_child(parentPath + ".node", node);
    return;
  }
  for (auto it = parent->begin(); it != parent->end(); ++it) {
    if (it->second.get_optional<std::string>("<xmlattr>.key") == nodePath) {
      parent->erase(it);
      break;
    }
  }
  parent->push_back({"node", node});
}

void appendNodeDescription(StructureTree& tree, const std::string& parentPath,
                           const StructureTree& node) {
  tree.add_child(parentPath + ".node", node);
}

void addSignal(StructureTree& signals, const std::string& key, const CsvSignal& signal) {
  signals.put(key + ".<xmlattr>.name", signal.name);
  signals.put(key + ".<xmlattr>.datatype", signal.datatype);
  signals.put(key + ".<xmlattr>.signal", signal.signal);
}

void writeStructureXml(const StructureTree& tree, const std::string& folder) {
  boost::system::error_code error;
  if (!boost::filesystem::is_directory(folder, error)) {
    logging::LogRecord(logging::Severity::error)
        << "Directory to write structure.xml does not exist: " << folder;
    return;
  }
  const std::string path = folder + "/structure.xml";
  std::ofstream out;
  openOutputFile(out, path, true, false);
  boost::property_tree::write_xml(
      out, tree, boost::property_tree::xml_writer_make_settings<std::string>(' ', 2, "utf-8"));
  closeOutputFile(out, path);
}

}  // namespace qvn
