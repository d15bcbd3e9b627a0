/*
 * Turns the setting nodes of devices into an XML settings file by way of a property tree.
 * readDeviceNodes collects nodes in a map, and writeDeviceNodes sends each one through a visitor
 * that chooses the vector, complex or scalar form of its leaf. The root, the header and the leaves
 * are set in place, so a tree read from an earlier file can be updated and written again. Text is
 * checked for XML twice: per vector leaf, where a bad value costs just that leaf, and over the
 * whole tree in ptreeToFile, where it stops the write.
 */
#include "modules/device_settings/settings_writer.hpp"

#include <ctime>
#include <sstream>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <boost/property_tree/xml_parser.hpp>

#include "foundation/exception.hpp"
#include "foundation/exception_text.hpp"
#include "foundation/filesystem/file_replacement.hpp"
#include "foundation/filesystem/read_xml.hpp"
#include "foundation/logging/log_record.hpp"
#include "modules/device_settings/settings_format.hpp"
#include "nodedata/core_node_visitor.hpp"
#include "nodedata/qv_data.hpp"
#include "nodedata/wmb_vector_data.hpp"
#include "paths/node_paths.hpp"
#include "session/client_session.hpp"

namespace qvn {
namespace {

namespace pt = boost::property_tree;

constexpr std::uint32_t kSettingsOnly = 0x8;

// Levels of a node path, empty ones kept.
std::vector<std::string> pathLevels(const std::string& path) {
  // The leading slash yields an empty first level: "/dev8/demods/0/rate" becomes "", "dev8",
  // "demods", "0", "rate", which puts the device at index 1.
  std::vector<std::string> levels;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = path.find('/', start);
    levels.push_back(path.substr(start, end == std::string::npos ? end : end - start));
    if (end == std::string::npos) {
      return levels;
    }
    start = end + 1;
  }
}

// "nodes" and the levels below the device, a level starting with a digit
// prefixed by "ch".
std::string elementKey(const std::vector<std::string>& levels, const std::string& device) {
  // For dev8, "/dev8/demods/0/rate" gives "nodes.demods.ch0.rate". The prefix is needed because an
  // XML element name cannot start with a digit.
  std::string key = "nodes";
  bool leading = true;
  for (const std::string& level : levels) {
    // Skipping ends at the first level that is neither empty nor the device, so a later level that
    // happens to equal the device name stays in the key.
    if (leading && (level.empty() || level == device)) {
      continue;
    }
    leading = false;
    key += '.';
    if (!level.empty() && level[0] >= '0' && level[0] <= '9') {
      key += "ch";
    }
    key += level;
  }
  return key;
}

// The newest sample of the last chunk, or the node's lastSample() when there is no chunk or the
// last one is empty. The result is a reference into the node, so the node must outlive its use.
template <class T>
const T& lastValue(const qvData<T>& node) {
  if (!node.chunks().empty() && !node.chunks().back()->samples.empty()) {
    return node.chunks().back()->samples.back();
  }
  return node.lastSample();
}

// Writes one node under one key. Node types without an override here leave handled_ false, which
// tells writeDeviceNodes to write the node as a scalar.
class LeafWriter : public CoreNodeVisitor {
 public:
  LeafWriter(pt::ptree& entry, std::string key) : entry_(entry), key_(std::move(key)) {}

  void visit(qvData<CoreVectorData>& node) override { writeVector(lastValue(node)); }
  // A WMB waveform arrives as complex doubles, the form its set takes back;
  // as a scalar it would not load.
  void visit(qvData<WmbWaveformVectorData>& node) override { writeVector(lastValue(node)); }
  void visit(qvData<CoreComplex>& node) override {
    writeComplexNode(key_, entry_, node);
    handled_ = true;
  }

  bool handled() const { return handled_; }

 private:
  void writeVector(const CoreVectorData& value) {
    // A failed transfer is only logged; the value still goes on to writeVectorNode.
    if (value.transferFailed()) {
      logging::LogRecord(logging::error)
          << "Vector transfer error while saving settings. Path: " << key_;
    }
    writeVectorNode(key_, entry_, value);
    // Set even when writeVectorNode left the value out, since otherwise writeDeviceNodes would put
    // a scalar in its place.
    handled_ = true;
  }

  pt::ptree& entry_;
  std::string key_;
  bool handled_ = false;
};

// The first text of the tree (data or attribute) that XML cannot carry,
// described with its place; empty when there is none.
std::string findXmlProblem(const pt::ptree& tree, const std::string& place) {
  std::string problem = xmlTextProblem(tree.data());
  if (!problem.empty()) {
    return "the text of '" + place + "': " + problem;
  }
  // Attributes are ordinary children below "<xmlattr>", so the recursion reaches them too. The
  // place grows like "settings.head.version".
  for (const auto& [name, child] : tree) {
    problem = findXmlProblem(child, place.empty() ? name : place + "." + name);
    if (!problem.empty()) {
      return problem;
    }
  }
  return {};
}

}  // namespace

SettingsFileContent readSettingsFile(const boost::filesystem::path& path) {
  SettingsFileContent content;
  boost::system::error_code error;
  // The overload with an error code reports a failed look-up by returning false instead of
  // throwing.
  if (!boost::filesystem::exists(path, error)) {
    return content;
  }
  try {
    content.tree = readXml(path, pt::xml_parser::trim_whitespace);
    return content;
  } catch (const Exception& e) {
    content.error = describeException(e);
    logging::LogRecord(logging::error)
        << "Error during settings read-out (ignored): " << content.error;
  } catch (const std::exception& e) {
    content.error = e.what();
    logging::LogRecord(logging::error) << "Error reading settings: " << content.error;
  }
  // Reached only from the two handlers, as a successful read has already returned.
  content.tree.clear();
  content.unreadable = true;
  return content;
}

pt::ptree& makeSettingsRoot(pt::ptree& tree, const Version& version) {
  auto found = tree.find("settings");
  pt::ptree& settings = found != tree.not_found()
                            ? found->second
                            : tree.push_back({"settings", pt::ptree()})->second;
  // put changes an existing node's text and keeps its other children, so device entries already
  // below "settings" survive.
  settings.put("<xmlattr>.format", std::to_string(static_cast<int>(SettingsFormat::current)));
  pt::ptree& head = settings.put("head", "");
  // Major 3, minor 7 and build 120 give version "3.7" and revision "120".
  head.put("version", std::to_string(version.major) + "." + std::to_string(version.minor));
  head.put("revision", std::to_string(version.build));
  head.put("modified", std::to_string(static_cast<long long>(std::time(nullptr))));
  return settings;
}

void writeDeviceHeader(pt::ptree& entry, const DeviceType& type, const std::string& device) {
  std::ostringstream model;
  model << type;
  entry.put("<xmlattr>.deviceType", model.str());
  entry.put("<xmlattr>.deviceSerial", device);
  // put_child replaces an earlier "options" whole, so options from a previous save do not pile up.
  // The add below appends a sibling each time, where put would overwrite the one before.
  pt::ptree& options = entry.put_child("options", pt::ptree());
  for (const DeviceOption option : type.options()) {
    options.add("option", optionName(option, type.family()));
  }
}

void readDeviceNodes(ClientSession& session, SettingsNodeMap& nodes, const std::string& device) {
  // The sync has to come before the get, so that the values fetched are current.
  session.sync();
  for (std::unique_ptr<QvNode>& node : session.get(NodePaths(NodePath("/" + device)), kSettingsOnly)) {
    // The path is copied first because the next line moves the node away. If the path is already
    // in the map, emplace keeps the old entry and the new node is dropped.
    const std::string path = node->path();
    nodes.emplace(path, std::shared_ptr<QvNode>(std::move(node)));
  }
}

void writeDeviceNodes(pt::ptree& entry, const SettingsNodeMap& nodes, const std::string& device) {
  for (const auto& [path, node] : nodes) {
    const std::vector<std::string> levels = pathLevels(path);
    // Index 1 is the device level of a path with a leading slash. The comparison is exact, so
    // nodes of dev80 are not taken for dev8.
    if (levels.size() >= 2 && levels[1] != device) {
      continue;
    }
    const std::string key = elementKey(levels, device);
    LeafWriter writer(entry, key);
    node->accept(writer);
    if (!writer.handled()) {
      // The fallback for node types the visitor does not handle: the last value, converted to
      // double, as plain text without a type attribute.
      entry.put(key, formatSettingsScalar(node->lastValueAsDouble()));
    }
  }
}

// Writes the vector as text with a "vectortype" attribute naming its element type. An unsupported
// type or text unfit for XML is logged and leaves the entry untouched, so the remaining nodes can
// still be saved.
void writeVectorNode(const std::string& key, pt::ptree& entry, const CoreVectorData& value) {
  if (!isSettingsVectorType(value.elementType)) {
    logging::LogRecord(logging::error)
        << "Unsupported CoreVectorData type " << value.elementType
        << " found while saving settings " << key;
    return;
  }
  // Stands in for a null data pointer, which is then written as a vector of zero bytes. Being
  // static, it can be bound by reference like the real buffer, without a copy.
  static const CoreVectorData::Buffer kNone;
  const CoreVectorData::Buffer& bytes = value.data ? *value.data : kNone;
  const std::string text = vectorToSettingsText(value.elementType, bytes.data(), bytes.size());
  const std::string problem = xmlTextProblem(text);
  // Dropping the value here keeps it out of the tree, where ptreeToFile would refuse the whole
  // file because of it.
  if (!problem.empty()) {
    logging::LogRecord(logging::error) << "The value of '" << key
                                       << "' is left out of the settings file: " << problem;
    return;
  }
  if (changedByTrimmingReader(text)) {
    logging::LogRecord(logging::warning)
        << "The text of '" << key
        << "' has white space at an end or in runs, which reading the file back changes";
  }
  // put returns the leaf it has set, so the attribute lands on that leaf and not on the entry.
  entry.put(key, text).put("<xmlattr>.vectortype", vectorTypeAttribute(value.elementType));
}

void writeComplexNode(const std::string& key, pt::ptree& entry, const QvNode& node) {
  // The cast is to a reference, so a node of another type throws std::bad_cast.
  const auto& complexNode = dynamic_cast<const qvData<CoreComplex>&>(node);
  const std::complex<double> value = lastValue(complexNode).value;
  pt::ptree leaf;
  leaf.put("real", formatSettingsScalar(value.real()));
  leaf.put("imag", formatSettingsScalar(value.imag()));
  // The leaf is copied into the entry, replacing what was under the key; the attribute is
  // therefore set on the returned copy. A value of 1+2i becomes children "real" and "imag" below
  // the key.
  entry.put_child(key, leaf).put("<xmlattr>.complextype", "double");
}

void ptreeToFile(const pt::ptree& tree, const boost::filesystem::path& path) {
  // The check and the formatting into memory both finish before the file is touched, so a failure
  // in either leaves the existing file alone.
  const std::string problem = findXmlProblem(tree, "");
  if (!problem.empty()) {
    BOOST_THROW_EXCEPTION(
        Exception("Unable to write to file " + path.string() + ": " + problem, result::fileError));
  }
  std::ostringstream text;
  pt::write_xml(text, tree, pt::xml_writer_make_settings<std::string>(' ', 2, "utf-8"));
  replaceFileWithText(path, text.str());
}

}  // namespace qvn
