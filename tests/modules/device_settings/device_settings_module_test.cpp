/*
 * Drives the device settings module against simulated devices: settings are saved to an XML file,
 * changed in the device model and loaded back, and the model is compared with what it held before.
 * A command takes one path: device and command are set, execute() hands the work to the module's
 * worker, and finished() is polled until it ends. Errors appear in errortext, in the log or in the
 * exception carrier, depending on throwonerror. The worker must be stopped and joined before the
 * session and the carrier it uses go away.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <complex>
#include <fstream>
#include <limits>
#include <map>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <boost/property_tree/xml_parser.hpp>

#include "foundation/exception.hpp"
#include "foundation/filesystem/read_xml.hpp"
#include "modules/device_settings/device_settings_save.hpp"
#include "modules/device_settings/vector_bytes.hpp"
#include "modules/factory/module_factory.hpp"
#include "session/session_fixture.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"
#include "support/test_folder.hpp"

namespace qvn {
namespace {

namespace pt = boost::property_tree;
namespace fs = boost::filesystem;
using simserver::NodeValue;
using simserver::VectorValue;
using test::bytesOf;

// Executes the command on the module and waits until it has finished.
void runCommand(DeviceSettingsSave& module, const std::string& command, const std::string& device) {
  // Both parameters must be in place before execute(), which may return while the command is still
  // running.
  module.setString("device", device);
  module.setString("command", command);
  module.execute();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!module.finished()) {
    // A timeout ends only this helper and not the calling test, so the checks after it still run
    // and may fail as well.
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << command << " never finished";
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

// A device settings module on simulated TVLI devices dev2345 and dev2346
// and a KRTLI dev1000, with its files in a test folder.
class DeviceSettingsModuleTest : public ::testing::Test {
 protected:
  DeviceSettingsModuleTest() {
    module = std::make_shared<DeviceSettingsSave>(carrier, *on.session, home.path());
    module->start();
    // Settings files go to this folder, apart from the home folder given to the constructor.
    module->setString("path", folder.path().string());
  }
  ~DeviceSettingsModuleTest() override {
    // The worker uses the session and the carrier, so it has to be gone before the members are
    // destroyed.
    module->requestStop();
    module->join();
  }

  static simserver::SimServerOptions options() {
    simserver::SimServerOptions options;
    options.devices = {"dev2345:TVLI:PID", "dev2346:TVLI:PID", "dev1000:KRTLI"};
    return options;
  }

  // Executes the command and waits until it has finished.
  void run(const std::string& command, const std::string& device) {
    runCommand(*module, command, device);
  }

  std::string errorText() { return module->getString("errortext"); }
  fs::path file(const std::string& name = "settings.xml") { return folder.path() / name; }
  // Gives the serials in file order, so a test also sees the order in which entries were written.
  // Children other than deviceSettings are passed over.
  std::vector<std::string> serialsIn(const fs::path& path) {
    std::vector<std::string> serials;
    const pt::ptree tree = readXml(path, pt::xml_parser::trim_whitespace);
    for (const auto& [name, child] : tree.get_child("settings")) {
      if (name == "deviceSettings") {
        serials.push_back(child.get<std::string>("<xmlattr>.deviceSerial"));
      }
    }
    return serials;
  }
  std::string pendingError() {
    const std::exception_ptr pending = carrier.takePending();
    try {
      // A null pointer means that nothing was pending. Rethrowing is what gives access to the text
      // of a stored exception.
      if (pending) {
        std::rethrow_exception(pending);
      }
    } catch (const std::exception& e) {
      return e.what();
    }
    return "";
  }

  // Members are destroyed from the last to the first, so the module goes before the carrier, the
  // folders and the session it was built with.
  test::SessionOnSimServer on{options()};
  test::TestFolder home;
  test::TestFolder folder;
  threading::ExceptionCarrier carrier{16};
  std::shared_ptr<DeviceSettingsSave> module;
};

// Every setting of the device, path to value.
std::map<std::string, NodeValue> settingsOf(simserver::DeviceModel& model,
                                            const std::string& device) {
  std::map<std::string, NodeValue> values;
  for (const simserver::NodeId id :
       model.listLeaves("/" + device, 0xF, [](simserver::NodeId) { return false; })) {
    // Keyed by the full path, so a snapshot can be written back or compared node by node with a
    // later one.
    values[model.path(id)] = model.read(id).value;
  }
  return values;
}

// A value of the same kind that differs from the given one.
NodeValue changed(const NodeValue& value) {
  if (const auto* integer = std::get_if<std::int64_t>(&value)) {
    // The value must lie below the largest int64, where adding 1 would overflow.
    return *integer + 1;
  }
  if (const auto* real = std::get_if<double>(&value)) {
    // Adding 1 after doubling moves 0 as well: 0 becomes 1, and -1/3 becomes 1/3.
    return *real * 2 + 1;
  }
  if (const auto* complex = std::get_if<std::complex<double>>(&value)) {
    return *complex + std::complex<double>(1, 1);
  }
  if (std::holds_alternative<std::string>(value)) {
    return std::string("changed");
  }
  // Only a vector is left here, and std::get would throw for anything else. The bytes go and the
  // element type stays, so a vector that is already empty comes back unchanged.
  const auto& vector = std::get<VectorValue>(value);
  return VectorValue{vector.elementType, {}};
}

// Fills the device with values that a careless text form would lose: 0.1 and 1/3 have no exact
// binary form and need enough digits, the smallest denormals could be rounded to 0, and the
// largest uint64 does not fit a signed integer.
void storeEveryKind(simserver::DeviceModel& model, const std::string& device) {
  const std::string vectors = "/" + device + "/raw/settings/vectors/";
  const VectorValue values[] = {
      {0, {1, 200}},
      {1, bytesOf<std::uint16_t>({65535, 7})},
      {2, bytesOf<std::uint32_t>({4294967295u})},
      {3, bytesOf<std::uint64_t>({18446744073709551615ull, 1})},
      {4, bytesOf<float>({0.1f, std::numeric_limits<float>::denorm_min()})},
      {5, bytesOf<double>({0.1, 1.0 / 3, std::numeric_limits<double>::denorm_min()})},
      {6, {'a', ' ', 'b'}},  // the wire carries asciiz texts without their NUL
      {7, bytesOf<std::complex<float>>({{0.1f, -1e30f}})},
      {8, bytesOf<std::complex<double>>({{1.0 / 7, -0.2}, {1e300, 0}})},
  };
  for (std::size_t i = 0; i < std::size(values); ++i) {
    // The position in the table is both the element type and the last part of the path, so entry
    // 5, the doubles, lands in vectors/5.
    model.store(vectors + std::to_string(i), values[i]);
  }
  model.store("/" + device + "/demods/0/phaseshift", -1.0 / 3);
  model.store("/" + device + "/qas/0/rotations/1", std::complex<double>(0.1, 2.0 / 3));
  model.store("/" + device + "/dios/0/output", std::int64_t{-123456789});
}

TEST_F(DeviceSettingsModuleTest, SavedSettingsLoadBackExactlyOntoTheDeviceAndItsTwin) {
  auto& model = on.server.model();
  storeEveryKind(model, "dev2345");
  const auto saved = settingsOf(model, "dev2345");
  run("save", "dev2345");
  EXPECT_EQ(errorText(), "");
  // Without this change a load that did nothing would still pass the comparison below.
  for (const auto& [path, value] : saved) {
    model.store(path, changed(value));
  }
  run("load", "dev2345");
  EXPECT_EQ(errorText(), "");
  for (const auto& [path, value] : settingsOf(model, "dev2345")) {
    if (std::holds_alternative<std::string>(value)) {
      EXPECT_EQ(std::get<std::string>(value), "changed") << "text nodes are not saved";
    } else {
      EXPECT_TRUE(value == saved.at(path)) << path;
    }
  }

  const test::LogCapture log;
  // The file holds no entry for dev2346, so the load takes the one of dev2345 and says so in the
  // log.
  run("load", "dev2346");
  EXPECT_TRUE(log.contains("Current device serial 'dev2346' differs from the one saved in the "
                           "settings file: 'dev2345'"));
  EXPECT_TRUE(model.read(model.find("/dev2346/raw/settings/vectors/5").at(0)).value ==
              saved.at("/dev2345/raw/settings/vectors/5"));
}

// Equal as held: NaN equals NaN, and infinities and zeros keep their sign.
bool sameBits(double a, double b) {
  // NaN is tested first because it never equals itself, and the signs are compared because ==
  // takes 0.0 and -0.0 as equal.
  return std::isnan(a) ? std::isnan(b) : a == b && std::signbit(a) == std::signbit(b);
}
bool heldAs(const NodeValue& held, const NodeValue& expected) {
  if (const auto* real = std::get_if<double>(&expected)) {
    return std::holds_alternative<double>(held) && sameBits(std::get<double>(held), *real);
  }
  if (const auto* complex = std::get_if<std::complex<double>>(&expected)) {
    const auto* other = std::get_if<std::complex<double>>(&held);
    return other != nullptr && sameBits(other->real(), complex->real()) &&
           sameBits(other->imag(), complex->imag());
  }
  // Vectors hold their elements as raw bytes, so NaN elements need no special treatment here.
  return held == expected;
}

// Guards against a load that skipped infinities without a word, failed on a
// complex part that is not finite, and refused the integers at the ends of
// the 64-bit range: what a save writes, a load sets again.
TEST_F(DeviceSettingsModuleTest, NonFiniteAndExtremeValuesLoadBackAsHeld) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
  // Reals, complex parts and the elements of float and double vectors get values that are not
  // finite. Integers get both ends of the int64 range and values just inside it, such as
  // 9210000000000000000 below the maximum of 9223372036854775807.
  const std::pair<const char*, NodeValue> cases[] = {
      {"demods/0/phaseshift", kInf},
      {"demods/1/phaseshift", -kInf},
      {"pids/0/p", -kInf},
      {"pids/0/center", kInf},
      {"qas/0/rotations/0", std::complex<double>(kInf, -kInf)},
      {"qas/0/rotations/1", std::complex<double>(kNan, -0.5)},
      {"dios/0/output", std::numeric_limits<std::int64_t>::min()},
      {"pids/0/inputchannel", std::numeric_limits<std::int64_t>::max()},
      {"pids/1/inputchannel", std::int64_t{9210000000000000000}},
      {"pids/0/input", std::int64_t{-9210000000000000000}},
      {"raw/settings/vectors/0", VectorValue{5, bytesOf<double>({kInf, -kInf, kNan})}},
      {"raw/settings/vectors/1",
       VectorValue{8, bytesOf<std::complex<double>>({{kNan, kInf}, {-kInf, 0}})}},
      {"raw/settings/vectors/2",
       VectorValue{4, bytesOf<float>({std::numeric_limits<float>::infinity(), NAN})}},
      {"raw/settings/vectors/3",
       VectorValue{7, bytesOf<std::complex<float>>({{-std::numeric_limits<float>::infinity(), NAN}})}},
  };
  auto& model = on.server.model();
  for (const auto& [path, value] : cases) {
    model.store("/dev2345/" + std::string(path), value);
  }
  run("save", "dev2345");
  // Without a saved file the rest of the test could only repeat this failure.
  ASSERT_EQ(errorText(), "");
  for (const auto& [path, value] : cases) {
    // A finite value of the same kind: changed() keeps infinities.
    const NodeValue other = std::holds_alternative<std::int64_t>(value) ? NodeValue(std::int64_t{7})
                            : std::holds_alternative<double>(value)     ? NodeValue(7.0)
                            : std::holds_alternative<VectorValue>(value)
                                ? changed(value)
                                : NodeValue(std::complex<double>(7, 7));
    model.store("/dev2345/" + std::string(path), other);
  }
  run("load", "dev2345");
  EXPECT_EQ(errorText(), "");
  for (const auto& [path, value] : cases) {
    EXPECT_TRUE(heldAs(on.modelValue("/dev2345/" + std::string(path)), value)) << path;
  }
}

TEST_F(DeviceSettingsModuleTest, SeveralDevicesAreSavedAndLoadedBySerial) {
  auto& model = on.server.model();
  model.store("/dev2345/oscs/0/freq", 1234.5);
  model.store("/dev2346/oscs/0/freq", 6789.0);
  run("save", "dev2345,dev2346");
  EXPECT_EQ(serialsIn(file()), (std::vector<std::string>{"dev2345", "dev2346"}));
  model.store("/dev2345/oscs/0/freq", 1.0);
  model.store("/dev2346/oscs/0/freq", 1.0);
  // The list runs against the order in the file, so the entries must be matched by serial and not
  // by position.
  run("load", "dev2346,dev2345");
  EXPECT_EQ(std::get<double>(on.modelValue("/dev2345/oscs/0/freq")), 1234.5);
  EXPECT_EQ(std::get<double>(on.modelValue("/dev2346/oscs/0/freq")), 6789.0);

  module->setInt("throwonerror", 2);
  // dev1000 exists on the server but has no entry in the file. With throwonerror at 2 the full
  // message is found in errortext.
  run("load", "dev2345,dev1000");
  EXPECT_EQ(errorText(), "Settings file " + file().string() +
                             " does not contain device settings for device dev1000");
}

TEST_F(DeviceSettingsModuleTest, DeviceListsAreCheckedWhenSetAndSplitWhenRun) {
  module->setInt("throwonerror", 2);
  // An upper-case letter and a blank after the comma pass the check, and the text is kept as
  // given.
  module->setString("device", "Dev2345, dev2346");
  EXPECT_EQ(module->getString("device"), "Dev2345, dev2346");
  module->setString("device", "dev2345,,dev2346");
  // setString() takes the empty item without throwing. The error comes out of the next
  // getString(), and once thrown it is not repeated.
  EXPECT_THROW(module->getString("device"), QVAPIException);
  EXPECT_EQ(module->getString("device"), "dev2345,,dev2346") << "the text stays";
  module->setString("device", "");
  // An empty list is refused too, and here execute() is the call that throws.
  EXPECT_THROW(module->execute(), QVAPIException);

  run("save", " Dev2345, dev2346 ");
  EXPECT_EQ(errorText(), "Error during saving of settings.")
      << "items keep their blanks, so ' dev2346' names no device";
  // The failed save leaves no file behind, not even a partial one.
  EXPECT_FALSE(fs::exists(file()));
}

TEST_F(DeviceSettingsModuleTest, FileNamesAreCleanedAndTheCommandMustMatchExactly) {
  module->setString("filename", "../x");
  module->getString("filename");
  // The directory part of the name is dropped, which keeps the file inside the chosen folder.
  EXPECT_EQ(module->settingsFilePath(), folder.path() / "x.xml");
  module->setString("filename", "a&b");
  module->getString("filename");
  // The ampersand turns into its XML entity, in the file name as well.
  EXPECT_EQ(module->settingsFilePath(), folder.path() / "a&amp;b.xml");
  module->setString("filename", "settings");

  // hasChangedSince() compares its own count with this one and brings it up to date, so one ended
  // command takes it from 0 to 1.
  std::uint64_t changes = 0;
  // The capital letter keeps this from being taken as a save: no file is written, yet the command
  // still ends and sets finished.
  run("Save", "dev2345");
  EXPECT_EQ(module->getInt("finished"), 1);
  EXPECT_TRUE(module->hasChangedSince(changes));
  EXPECT_EQ(changes, 1u) << "one command ended";
  EXPECT_FALSE(fs::exists(file()));
}

TEST_F(DeviceSettingsModuleTest, ReadHandsTheNodesOverOnce) {
  run("read", "dev2345");
  PathNodeMap out;
  module->read(out);
  EXPECT_EQ(out.count("/dev2345/oscs/0/freq"), 1u);
  const std::size_t nodes = out.size();
  // A lower bound shows that the whole device was read and not just one node, without tying the
  // test to an exact number of nodes.
  EXPECT_GT(nodes, 20u);
  // A fresh map, so a node found in it could only come from the second read().
  PathNodeMap again;
  module->read(again);
  EXPECT_EQ(again.count("/dev2345/oscs/0/freq"), 0u);
}

TEST_F(DeviceSettingsModuleTest, ASaveWritesWhatTheDeviceHoldsNow) {
  auto& model = on.server.model();
  model.store("/dev2345/oscs/0/freq", 100.0);
  run("read", "dev2345");
  // Changed after the read, so a save that wrote the nodes collected earlier would give 100.
  model.store("/dev2345/oscs/0/freq", 200.0);
  run("save", "dev2345");
  const pt::ptree tree = readXml(file(), pt::xml_parser::trim_whitespace);
  // An XML element name cannot start with a digit; the channel number gets the prefix ch, and
  // oscs/0/freq becomes oscs.ch0.freq.
  EXPECT_EQ(tree.get<double>("settings.deviceSettings.nodes.oscs.ch0.freq"), 200.0);
  PathNodeMap out;
  module->read(out);
  // The nodes handed out now carry the value found by the save as their last one, not the 100 of
  // the earlier read.
  EXPECT_EQ(out.at("/dev2345/oscs/0/freq")->lastValueAsDouble(), 200.0);
}

TEST_F(DeviceSettingsModuleTest, ASaveReplacesEveryEntryButKeepsOtherContent) {
  const fs::path path = file();
  {
    // The stream is closed at the end of this block, so the content is written out before the save
    // opens the file.
    std::ofstream out(path.string());
    out << "<settings><ui>keep</ui><deviceSettings deviceSerial='dev2345'/>"
           "<deviceSettings deviceSerial='dev9'/></settings>";
  }
  run("save", "dev2345");
  // The entry of dev9 is gone as well: a save drops the earlier entries even of devices that it
  // does not save.
  EXPECT_EQ(serialsIn(path), std::vector<std::string>{"dev2345"});
  EXPECT_EQ(readXml(path, 0).get<std::string>("settings.ui"), "keep");
}

TEST_F(DeviceSettingsModuleTest, FilesThatASaveMustNotReplaceAreLeftAsTheyWere) {
  module->setInt("throwonerror", 2);
  const struct {
    const char* name;
    const char* content;
    std::string error;
  } cases[] = {
      {"ui.xml", "<ui><window>1</window></ui>",
       " is an old format file containing only ui settings."},
      {"broken.xml", "<settings><deviceSettings>", " exists but cannot be read"},
  };
  for (const auto& c : cases) {
    const fs::path path = folder.write(c.name, c.content);
    // The module adds .xml to the name itself, so only the stem is passed.
    module->setString("filename", fs::path(c.name).stem().string());
    run("save", "dev2345");
    // rfind() from position 0 tests for a prefix, which leaves room for further details after the
    // fixed text.
    EXPECT_EQ(errorText().rfind("Settings file " + path.string() + c.error, 0), 0u) << errorText();
    EXPECT_EQ(test::readFile(path), c.content);
  }

  // A device that fails to be read: no entry is lost.
  const fs::path kept = folder.write(
      "kept.xml", "<settings><deviceSettings deviceSerial='dev2346'/></settings>");
  module->setString("filename", "kept");
  // dev2345 can be read, but dev77 is not among the simulated devices. One failure is enough to
  // leave the file with the entry it had.
  run("save", "dev2345,dev77");
  EXPECT_EQ(errorText(), "Error during saving of settings.");
  EXPECT_EQ(serialsIn(kept), std::vector<std::string>{"dev2346"});
}

TEST_F(DeviceSettingsModuleTest, AMissingFileIsReportedAsThrowOnErrorSays) {
  module->setString("filename", "none");
  const std::string message = "Settings file " + file("none.xml").string() + " does not exist.";
  {
    const test::LogCapture log;
    // With 2 the full message is in errortext and stays out of the log. This has to be checked
    // before the run with 0, which logs the same text into the same capture.
    module->setInt("throwonerror", 2);
    run("load", "dev2345");
    EXPECT_EQ(errorText(), message);
    EXPECT_FALSE(log.contains(message));
    module->setInt("throwonerror", 0);
    run("load", "dev2345");
    EXPECT_TRUE(log.contains(message));
    EXPECT_EQ(pendingError(), "");
  }
  // With 1 the carrier receives the full message behind a prefix, while errortext holds only the
  // general part.
  module->setInt("throwonerror", 1);
  run("load", "dev2345");
  EXPECT_EQ(module->getInt("finished"), 1);
  // The command finishes while the error leaves the worker, before it reaches the carrier.
  std::string error;
  ASSERT_TRUE(test::eventually([&] {
    // The text is kept outside the lambda, since the checks below need it after the polling has
    // ended.
    error = pendingError();
    return !error.empty();
  }));
  EXPECT_EQ(error.rfind("Error during loading of settings: Exception: " + message, 0), 0u);
  EXPECT_EQ(errorText(), "Error during loading of settings.");
}

TEST_F(DeviceSettingsModuleTest, AFileThatIsNotXmlFailsWithTheXmlReadersError) {
  std::ofstream(file().string()) << "<settings>\n<deviceSettings deviceSerial='dev2345'>\n";
  module->setInt("throwonerror", 1);
  run("load", "dev2345");
  std::string error;
  ASSERT_TRUE(test::eventually([&] {
    error = pendingError();
    return !error.empty();
  }));
  EXPECT_EQ(error, "Error loading settings: " + file().string() +
                       "(3): the file ends inside the element 'deviceSettings'");
  EXPECT_EQ(errorText(), "Error loading settings.");
}

// Guards against a load that held the worker, and with it finish and clear,
// until the whole file was read: the read ends at a command or a stop,
// before the device is touched.
TEST_F(DeviceSettingsModuleTest, ALoadEndsAtFinishOrClearBeforeTouchingTheDevice) {
  on.server.model().store("/dev2345/oscs/0/freq", 1234.5);
  run("save", "dev2345");
  // The file holds 1234.5 and the device 1.0, so a load that got as far as the device would be
  // seen in the final check.
  on.server.model().store("/dev2345/oscs/0/freq", 1.0);
  simserver::Faults slow;
  // Slow replies keep the load running long enough for finish() to interrupt it before a setting
  // is written.
  slow.replyDelay = std::chrono::milliseconds(300);
  on.server.setFaults(0, slow);
  module->setString("command", "load");
  module->execute();
  module->finish();
  // There is no polling here: the command must count as finished as soon as finish() returns.
  EXPECT_TRUE(module->finished());
  EXPECT_EQ(errorText(),
            "Loading of settings interrupted; the device being loaded is left unchanged.");

  // The command is still load, so this starts a second one, which the stop has to end this time.
  module->execute();
  module->requestStop();
  module->join();
  // The delay is lifted only after the worker has ended, so it covers the whole of the second
  // load.
  on.server.setFaults(0, {});
  EXPECT_EQ(std::get<double>(on.modelValue("/dev2345/oscs/0/freq")), 1.0);
  // An interrupted load is no error for the carrier, although throwonerror still has its default
  // of 1.
  EXPECT_EQ(pendingError(), "");
}

// One device of every family the simulated server offers: every setting
// saved loads back, WMB waveforms included. Guards against a load that
// stopped at the first node it could not set, leaving the device half
// restored.
TEST(DeviceSettingsFamiliesTest, EveryFamilyLoadsBackEverySetting) {
  simserver::SimServerOptions options;
  options.devices = {"dev1000:KRTLI", "dev2100:PLXLI",    "dev3100:TVLI",
                     "dev8100:NORAX4", "dev12100:WMBQA4", "dev22100:DZNLI"};
  test::SessionOnSimServer on{options};
  test::TestFolder home;
  test::TestFolder folder;
  threading::ExceptionCarrier carrier{16};
  const auto module = std::make_shared<DeviceSettingsSave>(carrier, *on.session, home.path());
  module->start();
  module->setString("path", folder.path().string());
  simserver::DeviceModel& model = on.server.model();
  for (const std::string device : {"dev1000", "dev2100", "dev3100", "dev8100", "dev12100", "dev22100"}) {
    SCOPED_TRACE(device);
    const auto saved = settingsOf(model, device);
    // All devices share one settings file, and each save replaces its entries, so the load that
    // follows finds only this device.
    runCommand(*module, "save", device);
    EXPECT_EQ(module->getString("errortext"), "");
    for (const auto& [path, value] : saved) {
      // Vectors are emptied here, so the load has to bring back their bytes and their element
      // type.
      model.store(path, changed(value));
    }
    runCommand(*module, "load", device);
    EXPECT_EQ(module->getString("errortext"), "");
    for (const auto& [path, value] : settingsOf(model, device)) {
      // A settings file holds no texts; an empty vector has no element type
      // that a device keeps.
      const auto* vector = std::get_if<VectorValue>(&value);
      const auto* before = std::get_if<VectorValue>(&saved.at(path));
      if (vector != nullptr && before != nullptr && vector->bytes.empty()) {
        // An empty vector after the load is right only if it was empty before; its element type is
        // left out of the comparison.
        EXPECT_TRUE(before->bytes.empty()) << path;
      } else if (!std::holds_alternative<std::string>(value)) {
        EXPECT_TRUE(value == saved.at(path)) << path;
      }
    }
  }
  module->requestStop();
  module->join();
  // Checked after join(), when the worker can no longer add an error.
  EXPECT_EQ(carrier.takePending(), nullptr);
}

TEST(DeviceSettingsFactoryTest, CodeFiveMakesTheModule) {
  test::SessionOnSimServer on;
  threading::ExceptionCarrier carrier{4};
  const std::shared_ptr<CoreModule> module = createModule(5, carrier, *on.session, "", "");
  // These are the defaults before a parameter is set, and finished is 0 as no command has run yet.
  EXPECT_EQ(module->getString("filename"), "settings");
  EXPECT_EQ(module->getInt("throwonerror"), 1);
  EXPECT_EQ(module->getInt("finished"), 0);
  // The module has to end its work before the carrier and the session leave scope.
  module->requestStop();
  module->join();
}

}  // namespace
}  // namespace qvn
