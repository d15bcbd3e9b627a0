/*
 * Turns node path text into checked paths, and a JSON node listing into readable help. The two
 * functions are independent and keep no state; both build their result locally, so an exception
 * leaves no partial output.
 */
#include "api/node_help.hpp"

#include <sstream>
#include <vector>

#include <boost/algorithm/string/classification.hpp>
#include <boost/algorithm/string/split.hpp>
#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include "foundation/input_bounds.hpp"
#include "paths/path_helpers.hpp"

namespace qvn {

NodePaths splitPathList(const std::string& text) {
  std::vector<std::string> pieces;
  // Compression merges neighbouring commas but keeps empty ends: "/a,,/b" gives two pieces, while
  // "/a," gives "/a" and an empty one.
  boost::algorithm::split(pieces, text, boost::algorithm::is_any_of(","),
                          boost::algorithm::token_compress_on);
  std::vector<NodePath> paths;
  paths.reserve(pieces.size());
  for (std::string& piece : pieces) {
    paths.emplace_back(std::move(piece));
  }
  return NodePaths(std::move(paths));
}

std::string formatNodeHelp(const std::string& json) {
  constexpr std::size_t kWidth = 80;
  boost::property_tree::ptree listing;
  checkJsonBounds(json, "The node listing");
  std::istringstream input(json);
  boost::property_tree::read_json(input, listing);
  std::string help;
  // The top-level keys are the node paths, taken whole by iterating instead of through a lookup,
  // which would split them at dots.
  for (const auto& [path, node] : listing) {
    help += "\n" + path + "\n";
    help += wrapText(node.get<std::string>("Description"), kWidth, 0, "") + "\n";
    help += "Properties: " + node.get<std::string>("Properties") + "\n";
    help += "Type: " + node.get<std::string>("Type") + "\n";
    help += "Unit: " + node.get<std::string>("Unit") + "\n";
    if (const auto options = node.get_child_optional("Options")) {
      help += "Options:\n";
      for (const auto& [name, option] : *options) {
        help += wrapText(option.data(), kWidth, 2, name) + "\n";
      }
    }
  }
  // Each node adds at least its path lines, so the text is empty only when the listing has no
  // children, as with "{}".
  if (help.empty()) {
    help = "\nNo corresponding node has been found. \n";
  }
  return help;
}

}  // namespace qvn
