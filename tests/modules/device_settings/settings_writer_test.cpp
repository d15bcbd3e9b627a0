/*
 * Checks how node values become a settings XML file and what is found when such a file is read
 * again. Several cases build a property tree with makeSettingsRoot, fill a deviceSettings entry
 * through writeDeviceHeader and writeDeviceNodes, save it with ptreeToFile and assert on what
 * readXml returns, so they see what survives the round trip. Others drive readSettingsFile or the
 * file replacement directly, with missing, malformed or unwritable targets. The last case fetches
 * its nodes from a simulated server through a session instead of building them by hand.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cmath>
#include <complex>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <boost/property_tree/xml_parser.hpp>

#include "foundation/exception.hpp"
#include "foundation/filesystem/file_replacement.hpp"
#include "foundation/filesystem/read_xml.hpp"
#include "modules/device_settings/settings_format.hpp"
#include "modules/device_settings/vector_bytes.hpp"
#include "modules/device_settings/settings_writer.hpp"
#include "nodedata/qv_data.hpp"
#include "session/session_fixture.hpp"
#include "support/log_capture.hpp"
#include "support/test_folder.hpp"

namespace qvn {
namespace {

using test::bytesOf;

namespace pt = boost::property_tree;
namespace fs = boost::filesystem;
using test::TestFolder;

// The tests give a node the same path as its map key, so they do not depend on which of the two
// the writer reads.
std::shared_ptr<QvNode> doubleNode(const std::string& path, double value) {
  auto node = std::make_shared<qvData<CoreDouble>>(false, CoreDouble(value));
  node->setPath(path);
  return node;
}

// The bytes go in unchanged: a text vector must bring its own closing 0, and wider elements must
// be laid out byte by byte. The type is a plain number, so a test can also pass one the writer
// does not support, such as 9.
std::shared_ptr<QvNode> vectorNode(const std::string& path, std::uint32_t type,
                                   std::vector<std::uint8_t> bytes, std::uint8_t flags = 0) {
  CoreVectorData value;
  value.elementType = type;
  value.data = std::make_shared<CoreVectorData::Buffer>(std::move(bytes));
  value.flags = flags;
  auto node = std::make_shared<qvData<CoreVectorData>>(false, value);
  node->setPath(path);
  return node;
}

// Returns an empty string when nothing is thrown, so comparing the result with a message also
// fails if the call unexpectedly succeeds.
std::string messageOf(const std::function<void()>& call) {
  try {
    call();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

// The file written for one device entry filled from the map, read back.
pt::ptree writtenEntry(const SettingsNodeMap& nodes, const std::string& device) {
  pt::ptree tree;
  // The entry is a reference into the tree, so what the two write calls add through it is part of
  // what ptreeToFile saves.
  pt::ptree& entry = makeSettingsRoot(tree, Version(1, 2, 3)).add_child("deviceSettings", {});
  writeDeviceHeader(entry, DeviceType("PLXLI", {"PID", "MOD"}), device);
  writeDeviceNodes(entry, nodes, device);
  const TestFolder folder;
  ptreeToFile(tree, folder.path() / "s.xml");
  // Trimming removes the indentation that the writer puts between elements. The entry is returned
  // by value because get_child refers into a temporary tree that is gone after this statement.
  return readXml(folder.path() / "s.xml", pt::xml_parser::trim_whitespace)
      .get_child("settings.deviceSettings");
}

TEST(SettingsWriterTest, LeavesOfEveryKindUnderTheirElementKeys) {
  auto complexNode = std::make_shared<qvData<CoreComplex>>(false);
  complexNode->lastSample().value = {0.1, -2};
  complexNode->setPath("/dev8/qas/0/rotations/1");
  const SettingsNodeMap nodes{
      {"/dev8/sigouts/0/on", doubleNode("/dev8/sigouts/0/on", 1)},
      {"/dev8/oscs/0/freq", doubleNode("/dev8/oscs/0/freq", 0.1)},
      {"/dev8/qas/0/rotations/1", complexNode},
      {"/dev8/awgs/0/wave", vectorNode("/dev8/awgs/0/wave", QV_VECTOR_ELEMENT_TYPE_UINT8, {1, 200})},
      {"/dev8/awgs/0/name", vectorNode("/dev8/awgs/0/name", QV_VECTOR_ELEMENT_TYPE_ASCIIZ,
                                       {'a', 'b', 'c', 0})},
      {"/dev8/awgs/0/empty", vectorNode("/dev8/awgs/0/empty", QV_VECTOR_ELEMENT_TYPE_DOUBLE, {})},
      {"/dev9/oscs/0/freq", doubleNode("/dev9/oscs/0/freq", 5)},
      {"/DEV8/oscs/1/freq", doubleNode("/DEV8/oscs/1/freq", 5)},
  };
  // In the saved keys the device part is dropped and a numeric path part gets the prefix "ch",
  // since an XML element name cannot start with a digit: /dev8/oscs/0/freq is found at
  // nodes.oscs.ch0.freq.
  const pt::ptree entry = writtenEntry(nodes, "dev8");
  EXPECT_EQ(entry.get<std::string>("<xmlattr>.deviceType"), "PLXLI");
  EXPECT_EQ(entry.get<std::string>("<xmlattr>.deviceSerial"), "dev8");
  std::vector<std::string> options;
  for (const auto& [name, option] : entry.get_child("options")) {
    EXPECT_EQ(name, "option");
    options.push_back(option.data());
  }
  // The header was given PID before MOD; the saved options are expected in alphabetical order.
  EXPECT_EQ(options, (std::vector<std::string>{"MOD", "PID"}));
  const pt::ptree& leaves = entry.get_child("nodes");
  EXPECT_EQ(leaves.get<std::string>("sigouts.ch0.on"), "1");
  // Seventeen significant digits are enough to read back exactly the same double, which a plain
  // "0.1" would not show.
  EXPECT_EQ(leaves.get<std::string>("oscs.ch0.freq"), "0.10000000000000001");
  EXPECT_EQ(leaves.get<std::string>("qas.ch0.rotations.ch1.real"), "0.10000000000000001");
  EXPECT_EQ(leaves.get<std::string>("qas.ch0.rotations.ch1.imag"), "-2");
  EXPECT_EQ(leaves.get<std::string>("qas.ch0.rotations.ch1.<xmlattr>.complextype"), "double");
  EXPECT_EQ(leaves.get<std::string>("awgs.ch0.wave"), "1,200");
  EXPECT_EQ(leaves.get<std::string>("awgs.ch0.wave.<xmlattr>.vectortype"), "uint8");
  EXPECT_EQ(leaves.get<std::string>("awgs.ch0.name"), "abc");
  // A text vector is marked with its type number, while the uint8 and double vectors carry a type
  // name. Its closing 0 is not part of the saved text.
  EXPECT_EQ(leaves.get<std::string>("awgs.ch0.name.<xmlattr>.vectortype"), "6");
  // An empty vector still gets an element with its type, which keeps it apart from a node that was
  // not saved.
  EXPECT_EQ(leaves.get<std::string>("awgs.ch0.empty"), "");
  EXPECT_EQ(leaves.get<std::string>("awgs.ch0.empty.<xmlattr>.vectortype"), "double");
  // The one child is ch0. /DEV8/oscs/1/freq would have added ch1, so the device name is matched
  // with regard to case.
  EXPECT_EQ(leaves.get_child("oscs").size(), 1u) << "other devices' nodes are not written";
}

TEST(SettingsWriterTest, AnEntryWithoutNodesHasNoNodesElement) {
  // The only node belongs to dev9, so nothing is left for dev8. The options come from the header
  // and do not depend on nodes.
  const pt::ptree entry = writtenEntry({{"/dev9/a", doubleNode("/dev9/a", 1)}}, "dev8");
  EXPECT_FALSE(entry.get_child_optional("nodes"));
  EXPECT_TRUE(entry.get_child_optional("options"));
}

TEST(SettingsWriterTest, VectorsThatCannotBeSavedFaithfullyAreLoggedByPath) {
  const test::LogCapture log;
  // Nodes a, b and d are dropped: XML 1.0 does not allow U+0007, the byte 0xff cannot occur in
  // UTF-8, and type 9 is unsupported. Nodes c and e are saved and logged as well, c for its double
  // space and e for its non-zero flags.
  const SettingsNodeMap nodes{
      {"/dev8/a", vectorNode("/dev8/a", QV_VECTOR_ELEMENT_TYPE_ASCIIZ, {'o', 'k', 7, 0})},
      {"/dev8/b", vectorNode("/dev8/b", QV_VECTOR_ELEMENT_TYPE_ASCIIZ, {0xff, 0})},
      {"/dev8/c", vectorNode("/dev8/c", QV_VECTOR_ELEMENT_TYPE_ASCIIZ, {'a', ' ', ' ', 'b'})},
      {"/dev8/d", vectorNode("/dev8/d", 9, {1, 2})},
      {"/dev8/e", vectorNode("/dev8/e", QV_VECTOR_ELEMENT_TYPE_UINT8, {3}, 2)},
  };
  const pt::ptree entry = writtenEntry(nodes, "dev8");
  EXPECT_FALSE(entry.get_child_optional("nodes.a"));
  EXPECT_FALSE(entry.get_child_optional("nodes.b"));
  EXPECT_FALSE(entry.get_child_optional("nodes.d"));
  EXPECT_EQ(entry.get<std::string>("nodes.c"), "a b") << "saved; the trimming reader condenses";
  EXPECT_EQ(entry.get<std::string>("nodes.e"), "3");
  // The messages name the element key inside the entry, nodes.a, and not the node path /dev8/a.
  EXPECT_TRUE(log.contains("The value of 'nodes.a' is left out of the settings file: it holds "
                           "the character U+0007"));
  EXPECT_TRUE(log.contains("The value of 'nodes.b' is left out of the settings file: it is not "
                           "valid UTF-8"));
  EXPECT_TRUE(log.contains("The text of 'nodes.c' has white space"));
  EXPECT_TRUE(log.contains("Unsupported CoreVectorData type 9 found while saving settings nodes.d"));
  EXPECT_TRUE(log.contains("Vector transfer error while saving settings. Path: nodes.e"));
}

TEST(SettingsWriterTest, RootKeepsForeignContentAndRefreshesTheHead) {
  const TestFolder folder;
  const fs::path file = folder.write(
      "s.xml",
      "<settings format=\"3\"><ui>keep</ui><head><version>0.1</version><extra>x</extra></head>"
      "</settings>");
  SettingsFileContent content = readSettingsFile(file);
  ASSERT_FALSE(content.unreadable);
  // The modification time is in whole seconds, so it is checked against a range taken around the
  // call rather than one exact value.
  const std::time_t before = std::time(nullptr);
  pt::ptree& root = makeSettingsRoot(content.tree, Version(24, 7, 123));
  // The format attribute is overwritten, here from 3 to 6, while the foreign ui element stays.
  EXPECT_EQ(root.get<std::string>("<xmlattr>.format"), "6");
  EXPECT_EQ(root.get<std::string>("ui"), "keep");
  // The version is split over two elements: 24.7.123 gives version 24.7 and revision 123. The
  // extra element shows that the head is updated in place, not replaced.
  EXPECT_EQ(root.get<std::string>("head.version"), "24.7");
  EXPECT_EQ(root.get<std::string>("head.revision"), "123");
  EXPECT_EQ(root.get<std::string>("head.extra"), "x");
  const std::time_t modified = root.get<std::time_t>("head.modified");
  EXPECT_GE(modified, before);
  EXPECT_LE(modified, std::time(nullptr));

  pt::ptree empty;
  makeSettingsRoot(empty, Version::current());
  EXPECT_EQ(empty.size(), 1u);
  EXPECT_EQ(empty.begin()->first, "settings");
}

// A missing file counts as an empty tree without an error, whereas a file that exists but cannot
// be parsed sets unreadable. A caller must look at that flag, because the tree is empty in both
// cases.
TEST(SettingsWriterTest, ReadSettingsFileTellsMissingFromUnreadable) {
  const TestFolder folder;
  const SettingsFileContent missing = readSettingsFile(folder.path() / "none.xml");
  EXPECT_FALSE(missing.unreadable);
  EXPECT_TRUE(missing.tree.empty());

  const test::LogCapture log;
  const fs::path broken = folder.write("broken.xml", "<settings><head></settings>");
  const SettingsFileContent bad = readSettingsFile(broken);
  EXPECT_TRUE(bad.unreadable);
  EXPECT_TRUE(bad.tree.empty());
  EXPECT_FALSE(bad.error.empty());
  EXPECT_TRUE(log.contains("Error reading settings: "));

  // A folder exists but cannot be read as XML, so it counts as unreadable and not as missing.
  const SettingsFileContent folderAsFile = readSettingsFile(folder.path());
  EXPECT_TRUE(folderAsFile.unreadable);
}

// Gives each test a folder of its own with an existing s.xml holding "old", so a test can tell a
// replaced file from an untouched one.
class PtreeToFileTest : public ::testing::Test {
 protected:
  pt::ptree tree() {
    pt::ptree result;
    makeSettingsRoot(result, Version(1, 0, 0)).put("marker", "new");
    return result;
  }
  // Lists the whole folder, so a temporary file left beside s.xml shows up as a second name.
  std::vector<std::string> folderEntries() {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder.path())) {
      names.push_back(entry.path().filename().string());
    }
    return names;
  }

  // Must stay declared before file, whose initializer writes into this folder; members are
  // initialized in declaration order.
  TestFolder folder;
  const fs::path file = folder.write("s.xml", "old");
};

TEST_F(PtreeToFileTest, WritesIndentedXmlWithItsDeclarationAndKeepsThePermissions) {
  ::chmod(file.c_str(), 0640);
  ptreeToFile(tree(), file);
  const std::string text = test::readFile(file);
  // rfind with start position 0 can match only at the beginning, so this is a prefix check.
  EXPECT_EQ(text.rfind("<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<settings format=\"6\">\n  <head>\n", 0),
            0u)
      << text;
  EXPECT_NE(text.find("\n  <marker>new</marker>\n"), std::string::npos);
  struct stat status {};
  ASSERT_EQ(::stat(file.c_str(), &status), 0);
  // The mask drops the file type bits. A new file gets 0644 under the common umask 022, so 0640
  // shows that the old mode was carried over.
  EXPECT_EQ(status.st_mode & 0777, 0640u);
  EXPECT_EQ(folderEntries(), std::vector<std::string>{"s.xml"});
}

TEST_F(PtreeToFileTest, AFailureKeepsTheOldFileAndLeavesNoTemporary) {
  // The parent folder "no" does not exist, so there is no place to write.
  EXPECT_EQ(messageOf([&] { ptreeToFile(tree(), folder.path() / "no" / "s.xml"); }),
            "Unable to write to file " + (folder.path() / "no" / "s.xml").string());

  // The callback throws while the replacement is under way; the old text must survive and no
  // second file may remain.
  EXPECT_THROW(replaceFileWithText(file, "new", [] { throw Exception("injected"); }),
               Exception);
  EXPECT_EQ(test::readFile(file), "old");
  EXPECT_EQ(folderEntries(), std::vector<std::string>{"s.xml"});

  pt::ptree bad = tree();
  // The explicit length 2 covers 'a' and U+0001, a character XML 1.0 forbids. The error must name
  // the element at fault, and the file must keep its old text.
  bad.put("settings.bad", std::string("a\x01", 2));
  const std::string message = messageOf([&] { ptreeToFile(bad, file); });
  EXPECT_EQ(message.rfind("Unable to write to file " + file.string() + ": the text of 'settings.bad'", 0), 0u)
      << message;
  EXPECT_EQ(test::readFile(file), "old");
}

// Only the folder is read-only; s.xml itself keeps its mode. The refusal therefore shows that
// saving needs a new entry in the folder and does not overwrite the file in place. Root is skipped
// because permission bits do not stop it.
TEST_F(PtreeToFileTest, AReadOnlyFolderRefusesAndKeepsTheFile) {
  if (::geteuid() == 0) {
    GTEST_SKIP() << "root writes into read-only folders";
  }
  ::chmod(folder.path().c_str(), 0500);
  // messageOf catches the exception, so the test goes on to make the folder writable again before
  // it checks anything.
  const std::string message = messageOf([&] { ptreeToFile(tree(), file); });
  ::chmod(folder.path().c_str(), 0700);
  EXPECT_EQ(message, "Unable to write to file " + file.string());
  EXPECT_EQ(test::readFile(file), "old");
}

// Settings read from the simulated server, written and read back.
TEST(SettingsWriterServerTest, EverySettingNodeOfTheDeviceIsWrittenWithItsValue) {
  simserver::SimServerOptions options;
  options.devices = {"dev2345", "dev3456"};
  test::SessionOnSimServer on(options);
  auto& model = on.server.model();
  // The values must be in the model before readDeviceNodes fetches them. Neither 0.1 nor 1/3 has
  // an exact binary form, so lost digits would show.
  model.store("/dev2345/oscs/0/freq", 0.1);
  model.store("/dev2345/qas/0/rotations/1", std::complex<double>(1.0 / 3, -0.25));
  model.store("/dev2345/awgs/0/waveform/waves/0",
              simserver::VectorValue{QV_VECTOR_ELEMENT_TYPE_DOUBLE, bytesOf<double>({0.1, 1.0 / 3})});

  // Both devices are read into one map; writeDeviceNodes then has to pick the nodes of its own
  // device for each entry.
  SettingsNodeMap nodes;
  readDeviceNodes(*on.session, nodes, "dev2345");
  readDeviceNodes(*on.session, nodes, "dev3456");
  // The expected nodes come from the server's model and not from the map, so a node lost while
  // reading is noticed too.
  const std::vector<simserver::NodeId> settings =
      model.listLeaves("/dev2345", 0xF, [](simserver::NodeId) { return false; });
  ASSERT_FALSE(settings.empty());
  pt::ptree tree;
  pt::ptree& root = makeSettingsRoot(tree, Version::current());
  for (const std::string device : {"dev2345", "dev3456"}) {
    pt::ptree& entry = root.add_child("deviceSettings", {});
    writeDeviceHeader(entry, getDeviceType(*on.session, device), device);
    writeDeviceNodes(entry, nodes, device);
  }
  const TestFolder folder;
  ptreeToFile(tree, folder.path() / "settings.xml");
  const pt::ptree read =
      readXml(folder.path() / "settings.xml", pt::xml_parser::trim_whitespace);

  const pt::ptree& first = read.get_child("settings").find("deviceSettings")->second;
  // Both entries share the key deviceSettings, so the serial confirms which one was found.
  EXPECT_EQ(first.get<std::string>("<xmlattr>.deviceSerial"), "dev2345");
  const pt::ptree& leaves = first.get_child("nodes");
  std::size_t count = 0;
  for (const simserver::NodeId id : settings) {
    std::string key = model.path(id).substr(std::string("/dev2345/").size());
    // Rebuilds the element key from the path. For oscs/0/freq the slash at 4 becomes a dot and
    // "ch" goes in before the 0, giving oscs.ch0/freq; the next search finds the slash at 8 and
    // gives oscs.ch0.freq.
    for (std::size_t at = 0; (at = key.find('/', at)) != std::string::npos;) {
      key.replace(at, 1, ".");
      if (key[at + 1] >= '0' && key[at + 1] <= '9') {
        key.insert(at + 1, "ch");
      }
    }
    EXPECT_TRUE(leaves.get_child_optional(key)) << key;
    ++count;
  }
  EXPECT_EQ(leaves.get<std::string>("oscs.ch0.freq"), "0.10000000000000001");
  EXPECT_EQ(leaves.get<std::string>("qas.ch0.rotations.ch1.real"), "0.33333333333333331");
  // Vector elements are written shorter than single doubles: 0.1 here, but 0.10000000000000001 for
  // the frequency above.
  EXPECT_EQ(leaves.get<std::string>("awgs.ch0.waveform.waves.ch0"), "0.1,0.3333333333333333");
  EXPECT_EQ(leaves.get<std::string>("awgs.ch0.sequencer.program"), "nan");
  // Keeps the loop from passing on a model that lists only a handful of nodes.
  EXPECT_GT(count, 20u);
}

}  // namespace
}  // namespace qvn
