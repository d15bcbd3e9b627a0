#pragma once

#include <boost/filesystem/path.hpp>
#include <boost/property_tree/ptree_fwd.hpp>

namespace qvn {

// The XML file parsed into a property tree with the given parser flags
// (boost::property_tree::xml_parser flags). Throws Exception when the file
// cannot be opened; parse errors pass on as the parser's xml_parser_error.
boost::property_tree::ptree readXml(const boost::filesystem::path& path, int flags);

}  // namespace qvn
