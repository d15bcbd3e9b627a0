#include "foundation/filesystem/read_xml.hpp"

#include <boost/filesystem/fstream.hpp>
#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>

#include "foundation/exception.hpp"

namespace qvn {

boost::property_tree::ptree readXml(const boost::filesystem::path& path, int flags) {
  boost::filesystem::ifstream in(path);
  if (!in) {
    BOOST_THROW_EXCEPTION(Exception("Failed to open file '" + path.string() + "' for reading."));
  }
  boost::property_tree::ptree tree;
  boost::property_tree::read_xml(in, tree, flags);
  return tree;
}

}  // namespace qvn
