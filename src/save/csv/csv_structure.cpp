/*
 * Builds the property tree that describes a save and writes it out as XML. folderElement finds or
 * makes the element of a save folder, the node functions hang descriptions under a parent element,
 * addSignal fills in a column, and writeStructureXml renders the tree and replaces the file. The
 * helpers decode a folder name and test whether it can serve as element names; if not, it is kept
 * as attribute text. The caller owns the tree, and references returned by folderElement point into
 * it.
 */
#include "save/csv/csv_structure.hpp"

#include <algorithm>
#include <initializer_list>
#include <sstream>
#include <string_view>
#include <utility>

#include <boost/filesystem/operations.hpp>
#include <boost/property_tree/xml_parser.hpp>

#include "foundation/exception.hpp"
#include "foundation/filesystem/file_replacement.hpp"
#include "foundation/logging/log_record.hpp"
#include "foundation/unicode.hpp"

namespace qvn {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// The characters of a UTF-8 text, a byte that starts none as kReplacement.
std::u32string characters(const std::string& text) {
  std::u32string out;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t length = utf8CharacterLength(std::string_view(text).substr(at));
    if (length == 0) {
      // Moving on by a single byte keeps the loop advancing and lets decoding resume at the very
      // next byte.
      out += kReplacement;
      ++at;
    } else {
      out += static_cast<char32_t>(utf8ToWide(text.substr(at, length)).front());
      at += length;
    }
  }
  return out;
}

bool inRanges(char32_t c, std::initializer_list<std::pair<char32_t, char32_t>> ranges) {
  for (const auto& [low, high] : ranges) {
    if (c >= low && c <= high) {
      return true;
    }
  }
  return false;
}

// XML's NameStartChar and NameChar, without ':' (a namespace prefix).
bool isNameStart(char32_t c) {
  return c == '_' || inRanges(c, {{'A', 'Z'}, {'a', 'z'}, {0xC0, 0xD6}, {0xD8, 0xF6},
                                  {0xF8, 0x2FF}, {0x370, 0x37D}, {0x37F, 0x1FFF},
                                  {0x200C, 0x200D}, {0x2070, 0x218F}, {0x2C00, 0x2FEF},
                                  {0x3001, 0xD7FF}, {0xF900, 0xFDCF}, {0xFDF0, 0xFFFD},
                                  {0x10000, 0xEFFFF}});
}

bool isNameCharacter(char32_t c) {
  return isNameStart(c) || c == '-' || c == '.' || c == 0xB7 ||
         inRanges(c, {{'0', '9'}, {0x300, 0x36F}, {0x203F, 0x2040}});
}

bool isElementName(const std::u32string& name) {
  return !name.empty() && isNameStart(name.front()) &&
         std::all_of(name.begin(), name.end(), isNameCharacter);
}

// Whether every part between "." is an element name (the replacement
// character stands for a byte that is not UTF-8 and makes no name).
bool nestsAsElements(const std::string& folderName) {
  const std::u32string name = characters(folderName);
  // U+FFFD lies inside isNameStart's range 0xFDF0 to 0xFFFD, so without this test a byte that is
  // not UTF-8 would pass as part of a name.
  if (name.find(kReplacement) != std::u32string::npos) {
    return false;
  }
  std::size_t begin = 0;
  for (std::size_t dot = name.find('.'); ; dot = name.find('.', begin)) {
    // For "my.run_000", begin 0 and dot 2 give "my"; then begin 3 with no further dot gives
    // "run_000", since substr cuts the oversized count at the end of the text. In ".._000" the
    // first part is empty and fails.
    if (!isElementName(name.substr(begin, dot - begin))) {
      return false;
    }
    if (dot == std::u32string::npos) {
      return true;
    }
    begin = dot + 1;
  }
}

bool isXmlCharacter(char32_t c) {
  return c == 0x9 || c == 0xA || c == 0xD || inRanges(c, {{0x20, 0xD7FF}, {0xE000, 0xFFFD},
                                                          {0x10000, 0x10FFFF}});
}

// The name as an attribute value XML can hold: a character XML has no place
// for (a control character, a byte that is not UTF-8) becomes U+FFFD.
std::string attributeText(const std::string& name) {
  std::string out;
  for (const char32_t c : characters(name)) {
    appendUtf8(out, isXmlCharacter(c) ? c : kReplacement);
  }
  return out;
}

}  // namespace

StructureTree& folderElement(StructureTree& tree, const std::string& folderName) {
  if (nestsAsElements(folderName)) {
    const std::string path = "root." + folderName;
    // Looked up first because put_child replaces a child that already exists, which would drop the
    // nodes collected under this folder.
    if (auto found = tree.get_child_optional(path)) {
      return *found;
    }
    return tree.put_child(path, StructureTree());
  }
  // Stored names went through attributeText, so the comparison below needs the same form to find
  // an earlier element.
  const std::string name = attributeText(folderName);
  auto existing = tree.get_child_optional("root");
  StructureTree& root = existing ? *existing : tree.put_child("root", StructureTree());
  for (auto& [key, child] : root) {
    if (key == "folder" && child.get_optional<std::string>("<xmlattr>.name") == name) {
      return child;
    }
  }
  // push_back adds a sibling, so several "folder" elements can stand side by side under the root.
  StructureTree& folder = root.push_back({"folder", StructureTree()})->second;
  folder.put("<xmlattr>.name", name);
  return folder;
}

void insertNodeDescription(StructureTree& parent, const StructureTree& node,
                           const std::string& nodePath) {
  for (auto it = parent.begin(); it != parent.end(); ++it) {
    // An element without the attribute gives an empty optional, which equals no string, so it is
    // passed over. The erase invalidates the iterator, hence the break right after it.
    if (it->second.get_optional<std::string>("<xmlattr>.key") == nodePath) {
      parent.erase(it);
      break;
    }
  }
  appendNodeDescription(parent, node);
}

void appendNodeDescription(StructureTree& parent, const StructureTree& node) {
  parent.push_back({"node", node});
}

void addSignal(StructureTree& signals, const std::string& key, const CsvSignal& signal) {
  // The key becomes part of a tree path, so a "." in it would give nested elements. The first put
  // makes the element and the next two add to it.
  signals.put(key + ".<xmlattr>.name", signal.name);
  signals.put(key + ".<xmlattr>.datatype", signal.datatype);
  signals.put(key + ".<xmlattr>.signal", signal.signal);
}

void writeStructureXml(const StructureTree& tree, const std::string& folder) {
  boost::system::error_code error;
  // With an error_code the lookup reports failure as false instead of throwing, so a path that
  // cannot be examined also ends in the log message.
  if (!boost::filesystem::is_directory(folder, error)) {
    logging::LogRecord(logging::Severity::error)
        << "Directory to write structure.xml does not exist: " << folder;
    return;
  }
  const std::string path = folder + "/structure.xml";
  std::ostringstream text;
  boost::property_tree::write_xml(
      text, tree, boost::property_tree::xml_writer_make_settings<std::string>(' ', 2, "utf-8"));
  // Replaced whole: rewritten in place, a full disk left the stream's earlier
  // description cut short.
  try {
    replaceFileWithText(path, text.str());
  } catch (const Exception&) {
    BOOST_THROW_EXCEPTION(
        Exception("Could not write file '" + path + "'.", result::fileError));
  }
}

}  // namespace qvn
