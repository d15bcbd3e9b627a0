/*
 * Turns XML into a property tree, with the bounds checked ahead of the parser: readXml loads the
 * file as bounded text and passes it to readXmlText, which checks size and depth before the parser
 * recurses into the nesting.
 */
#include "foundation/filesystem/read_xml.hpp"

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
  // The same name serves the read errors and the bound errors.
  const std::string what = "XML file '" + path.string() + "'";
  const std::string text = readBounded(in, what, kMaxDocumentBytes);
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
