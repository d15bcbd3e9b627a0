#pragma once

#include <string>
#include <string_view>

#include <boost/filesystem/path.hpp>
#include <boost/property_tree/ptree_fwd.hpp>

namespace qvn {

// The XML file parsed into a property tree with the given parser flags
// (boost::property_tree::xml_parser flags). Throws Exception when the file
// cannot be opened or read, or breaks the size or depth bound of
// foundation/input_bounds.hpp; parse errors pass on as the parser's
// xml_parser_error.
boost::property_tree::ptree readXml(const boost::filesystem::path& path, int flags);

// The same for a text in memory; what names it in errors.
boost::property_tree::ptree readXmlText(std::string_view text, int flags, const std::string& what);

}  // namespace qvn
