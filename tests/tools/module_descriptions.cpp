// Answers questions to the module parameter descriptions for
// tests/python/test_module_node_props.py, one per input line:
//   json <module> <param>...   -> the listNodesJSON of "*" (recursive) over
//                                 those parameters, then a line "--"
//   keyword <module> <path> <keyword> -> the resolved value, or "none"
#include <algorithm>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "modules/framework/module_param_descriptions.hpp"

int main() {
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string command;
    std::string module;
    in >> command >> module;
    if (command == "json") {
      std::vector<qvn::ModuleParamDescriptionEntry> entries;
      for (std::string path; in >> path;) {
        entries.push_back({path, "Integer (64 bit)", false});
      }
      std::sort(entries.begin(), entries.end(),
                [](const auto& a, const auto& b) { return a.path < b.path; });
      qvn::ModuleParamDescriptions descriptions(module, std::move(entries));
      std::cout << descriptions.listNodesJSON("*", 0) << "--" << std::endl;
    } else if (command == "keyword") {
      std::string path;
      std::string keyword;
      in >> path >> keyword;
      const auto value =
          qvn::ModuleParamDescriptions(module, {}).resolveKeywordValue(path, keyword);
      std::cout << (value ? std::to_string(*value) : "none") << std::endl;
    } else {
      std::cerr << "unknown command '" << command << "'" << std::endl;
      return 2;
    }
  }
  return 0;
}
