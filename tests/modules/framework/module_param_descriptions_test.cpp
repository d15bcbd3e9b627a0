/*
 * Checks how a module's parameter descriptions are listed, rendered as JSON and used to resolve
 * keywords. One hand-built set of entries gives path, type and access, while texts, units and
 * options come from the built-in node properties. Expected listings are in path order and keep the
 * prefix and spelling of the request.
 */
#include "modules/framework/module_param_descriptions.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/property_tree/ptree.hpp>

#include "modules/framework/builtin_module_node_props.hpp"
#include "paths/generic_node_props_context.hpp"
#include "paths/node_props.hpp"
#include "support/log_capture.hpp"

namespace qvn {
namespace {

using test::LogCapture;
using ::testing::HasSubstr;

// Kept in path order, because the expected listings are built from it without sorting.
const char* const kSaveParams[] = {"/save/csvlocale",  "/save/csvseparator", "/save/directory",
                                   "/save/fileformat", "/save/filename",     "/save/save",
                                   "/save/saveonread"};

// The data acquisition module's parameters: first-level ones, one group and
// the save branch.
ModuleParamDescriptions daqDescriptions() {
  std::vector<ModuleParamDescriptionEntry> entries;
  for (const char* path : {"/device", "/grid/cols", "/grid/mode", "/historylength", "/triggered"}) {
    // The last member marks a parameter as read-only; for /triggered it turns the JSON properties
    // into "Read".
    entries.push_back({path, "Integer (64 bit)", std::string(path) == "/triggered"});
  }
  for (const char* path : kSaveParams) {
    entries.push_back({path, "String", false});
  }
  // Has no text in the node properties, so its JSON shows the fallbacks "[empty]" and "None" with
  // the type given here.
  entries.push_back({"/norule", "Double", false});
  // The entries were added group by group, with /norule last, so they need sorting to match the
  // path order of the listings.
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.path < b.path; });
  return ModuleParamDescriptions("dataAcquisitionModule", std::move(entries));
}

std::vector<std::string> withPrefix(const std::string& prefix) {
  std::vector<std::string> out;
  for (const char* path : kSaveParams) {
    out.push_back(prefix + path);
  }
  return out;
}

TEST(ModuleParamDescriptionsTest, ListNodes) {
  const ModuleParamDescriptions d = daqDescriptions();
  struct Case {
    const char* path;
    std::uint32_t flags;
    std::vector<std::string> listed;
  };
  const std::vector<std::string> all = {
      "/device",          "/grid/cols",      "/grid/mode",         "/historylength",
      "/norule",          "/save/csvlocale", "/save/csvseparator", "/save/directory",
      "/save/fileformat", "/save/filename",  "/save/save",         "/save/saveonread",
      "/triggered"};
  std::vector<std::string> allPrefixed;
  for (const std::string& path : all) {
    allPrefixed.push_back("dataAcquisitionModule" + path);
  }
  // With flags 0 a wildcard lists just the parameters directly at its level and a bare branch such
  // as "save" lists nothing; with 1 the whole subtree follows. "/SAVE/FileFormat" matches
  // regardless of case and comes back as typed.
  const Case cases[] = {
      {"*", 0, {"/device", "/historylength", "/norule", "/triggered"}},
      {"*", 1, all},
      {"save", 0, {}},
      {"save", 1, withPrefix("")},
      {"grid/*", 0, {"/grid/cols", "/grid/mode"}},
      {"dataAcquisitionModule", 0, {}},
      {"dataAcquisitionModule", 1, allPrefixed},
      {"dataAcquisitionModule/save/*", 0, withPrefix("dataAcquisitionModule")},
      {"/SAVE/FileFormat", 0, {"/SAVE/FileFormat"}},
      {"/nosuch", 0, {}},
  };
  LogCapture log;
  for (const Case& c : cases) {
    EXPECT_EQ(d.listNodes(c.path, c.flags), c.listed) << c.path << " " << c.flags;
  }
  // Has to precede the invalid path below: a valid path without a match stays silent, while a
  // malformed one is logged, and both share this capture.
  EXPECT_TRUE(log.messages().empty());

  EXPECT_TRUE(d.listNodes("sa-ve/*", 0).empty());
  EXPECT_EQ(log.messages(),
            std::vector<std::string>{
                "Invalid path expression in listNodes(). Returning empty node list."});
}

// The example of a parameter with options, byte for byte.
const char* const kFileFormatJson = R"json({
    "dataAcquisitionModule\/save\/fileformat": {
        "Node": "dataAcquisitionModule\/save\/fileformat",
        "Description": "The format of the file for saving data.",
        "Properties": "Read, Write",
        "Unit": "None",
        "Type": "Integer (enumerated)",
        "Options": {
            "0": "\"mat\": MATLAB",
            "1": "\"csv\": CSV",
            "2": "\"zview\": ZView (Impedance data only)",
            "3": "\"sxm\": SXM (Image format)",
            "4": "\"hdf5\": HDF5"
        }
    }
}
)json";
const char* const kNoRuleJson = R"json({
    "norule": {
        "Node": "norule",
        "Description": "[empty]",
        "Properties": "Read, Write",
        "Unit": "None",
        "Type": "Double"
    }
}
)json";

TEST(ModuleParamDescriptionsTest, ListNodesJSON) {
  const ModuleParamDescriptions d = daqDescriptions();
  // The entry says "String", but the output says "Integer (enumerated)": where the properties
  // describe a node, their type wins over the entry's.
  EXPECT_EQ(d.listNodesJSON("dataAcquisitionModule/save/fileformat", 0), kFileFormatJson);
  // No match still gives a well-formed, empty JSON object.
  EXPECT_EQ(d.listNodesJSON("nothing/*", 0), "{\n}\n");
  EXPECT_EQ(d.listNodesJSON("norule", 0), kNoRuleJson);
  EXPECT_THAT(d.listNodesJSON("triggered", 0), HasSubstr("\"Properties\": \"Read\","));
  EXPECT_THAT(d.listNodesJSON("grid/cols", 0),
              HasSubstr("\"Description\": \"The number of columns of the grid.\""));
}

TEST(ModuleParamDescriptionsTest, DocumentResolvesModuleKeywords) {
  // Must exist before the properties are loaded, or a parse error would go unseen.
  LogCapture log;
  NodeProps props(std::make_shared<GenericNodePropsContext>("absent_module_props.xml",
                                                            builtinModuleNodeProps()));
  EXPECT_FALSE(log.contains("Can't parse"));
  EXPECT_EQ(props.getProperty("common/save/fileformat", "desc"),
            "The format of the file for saving data.");
  EXPECT_EQ(props.getOptionsPTree("common/save/fileformat", "").get<std::string>("3"),
            "\"sxm\": SXM (Image format)");
  // Numbered branches are found by index, here 2 for the loads, 3 for the triggers and 12 for the
  // bounces.
  EXPECT_EQ(props.getProperty("impedanceModule/loads/2/c", "unit"), "F");
  EXPECT_TRUE(props.existingNode("trigger/3/holdoff/count"));
  EXPECT_TRUE(props.existingNode("precompensationAdvisor/bounces/12/delay"));

  const ModuleParamDescriptions daq = daqDescriptions();
  // The save options are stored under "common" and still apply below the module's own name: "hdf5"
  // is option 4 in the JSON above.
  EXPECT_EQ(daq.resolveKeywordValue("dataAcquisitionModule/save/fileformat", "hdf5"), 4);
  EXPECT_EQ(daq.resolveKeywordValue("/grid/mode", "linear"), 2);
  // An unknown keyword gives an empty optional and does not throw, so callers have to test the
  // result.
  EXPECT_EQ(daq.resolveKeywordValue("/grid/mode", "cubic"), std::nullopt);
}

}  // namespace
}  // namespace qvn
