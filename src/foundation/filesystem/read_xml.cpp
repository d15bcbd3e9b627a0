#include "foundation/filesystem/read_xml.hpp"

#include <iterator>
#include <sstream>

#include <boost/filesystem/fstream.hpp>
#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>

#include "foundation/exception.hpp"
#include "foundation/input_bounds.hpp"

namespace qvn {

boost::property_tree::ptree readXml(const boost::filesystem::path& path, int flags) {
  boost::filesystem::ifstream in(path, std::ios::binary);
  if (!in) {
    BOOST_THROW_EXCEPTION(Exception("Failed to open file '" + path.string() + "' for reading."));
  }
  const std::string what = "XML file '" + path.string() + "'";
  // Refused before a byte is read; the read itself stops one byte past the
  // bound, in case the file grew meanwhile.
  in.seekg(0, std::ios::end);
  const std::streamoff size = in.tellg();
  in.seekg(0, std::ios::beg);
  if (size > 0) {
    checkDocumentSize(static_cast<std::size_t>(size), what);
  }
  std::string text;
  char buffer[65536];
  while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
    text.append(buffer, static_cast<std::size_t>(in.gcount()));
    checkDocumentSize(text.size(), what);
  }
  if (in.bad()) {
    BOOST_THROW_EXCEPTION(Exception("Failed to read file '" + path.string() + "'."));
  }
  return readXmlText(text, flags, what);
}

boost::property_tree::ptree readXmlText(std::string_view text, int flags, const std::string& what) {
  checkXmlBounds(text, what);
  std::istringstream in{std::string(text)};
  boost::property_tree::ptree tree;
  boost::property_tree::read_xml(in, tree, flags);
  return tree;
}

}  // namespace qvn
