// Saves the settings of two simulated devices into a device settings file,
// for tests/python/test_device_settings.py:
//   qvn_device_settings_file <file>
// prints, as JSON, per device its model, options and the value the server
// holds for every setting node (vectors as element type and hex bytes).

#include <complex>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include <boost/property_tree/ptree.hpp>
#include <nlohmann/json.hpp>

#include "binmsg/binmsg_connection.hpp"
#include "modules/device_settings/settings_writer.hpp"
#include "paths/device_option.hpp"
#include "session/client_session.hpp"
#include "simserver/sim_server.hpp"

namespace qvn {
namespace {

using Json = nlohmann::ordered_json;

// Copies the in-memory bytes of the values behind an element type code. Nothing checks the code
// against T, so each call has to pair the two itself.
template <class T>
simserver::VectorValue vectorOf(std::uint8_t type, const std::vector<T>& values) {
  // The buffer is sized in bytes, not elements: three doubles need 3 * 8 = 24.
  simserver::VectorValue vector{type, std::vector<std::uint8_t>(values.size() * sizeof(T))};
  std::memcpy(vector.bytes.data(), values.data(), vector.bytes.size());
  return vector;
}

std::string hexOf(const std::vector<std::uint8_t>& bytes) {
  std::string text;
  // Two hex digits and the terminating null of snprintf.
  char digits[3];
  for (const std::uint8_t byte : bytes) {
    std::snprintf(digits, sizeof(digits), "%02x", byte);
    text += digits;
  }
  return text;
}

// Tries the alternatives of the variant in turn; get_if gives null for those not held. The result
// is a plain number, a [re, im] array or a type and hex object.
Json valueOf(const simserver::NodeValue& value) {
  if (const auto* integer = std::get_if<std::int64_t>(&value)) {
    return *integer;
  }
  if (const auto* real = std::get_if<double>(&value)) {
    return *real;
  }
  if (const auto* complex = std::get_if<std::complex<double>>(&value)) {
    return Json{complex->real(), complex->imag()};
  }
  if (const auto* vector = std::get_if<simserver::VectorValue>(&value)) {
    // Hex keeps every bit of the elements, which decimal text might round.
    return Json{{"type", vector->elementType}, {"hex", hexOf(vector->bytes)}};
  }
  // Any alternative not handled above shows up as JSON null.
  return nullptr;
}

// Runs before the client connects. Values such as 0.1 and 1/3 have no exact binary form, so digits
// lost on the way to the file show up.
void storeValues(simserver::DeviceModel& model) {
  model.store("/dev2345/oscs/0/freq", 0.1);
  model.store("/dev2345/demods/1/phaseshift", -1.0 / 3);
  model.store("/dev2345/qas/0/rotations/0", std::complex<double>(0.1, -2.5e-9));
  model.store("/dev2345/awgs/0/waveform/waves/0",
              vectorOf<double>(QV_VECTOR_ELEMENT_TYPE_DOUBLE, {0.1, 1.0 / 3, -1e-300}));
  model.store("/dev2345/awgs/0/waveform/waves/1",
              vectorOf<float>(QV_VECTOR_ELEMENT_TYPE_FLOAT, {0.1f, 16777216.0f}));
  model.store("/dev3456/oscs/1/freq", 12345.678);
  model.store("/dev3456/awgs/0/waveform/waves/0",
              vectorOf<std::complex<double>>(QV_VECTOR_ELEMENT_TYPE_COMPLEX_DOUBLE,
                                             {{1.0 / 7, -0.2}}));
}

// Server and client share one process. The JSON is printed last, so an exception on the way leaves
// standard output empty.
int run(const std::string& file) {
  simserver::SimServerOptions options;
  options.devices = {"dev2345", "dev3456:PLXLI:MOD"};
  simserver::SimServer server(options);
  storeValues(server.model());
  // The port is asked of the running server, so the client needs no fixed number.
  ClientSession session("127.0.0.1", server.port(), std::make_unique<binmsg::BinmsgConnection>(),
                        6);
  session.connect();

  const std::vector<std::string> devices{"dev2345", "dev3456"};
  SettingsNodeMap nodes;
  boost::property_tree::ptree tree;
  Json result = Json::object();
  for (const std::string& device : devices) {
    readDeviceNodes(session, nodes, device);
    // add_child adds a new entry even where one of that name exists, so the second device cannot
    // overwrite the first.
    boost::property_tree::ptree& entry =
        makeSettingsRoot(tree, Version::current()).add_child("deviceSettings", {});
    const DeviceType type = getDeviceType(session, device);
    writeDeviceHeader(entry, type, device);
    writeDeviceNodes(entry, nodes, device);

    Json values = Json::object();
    auto& model = server.model();
    // The expected values come straight from the server's model, not through the session, so an
    // error in the client's reading cannot hide in both results.
    for (const simserver::NodeId id :
         model.listLeaves("/" + device, 0xF, [](simserver::NodeId) { return false; })) {
      values[model.path(id)] = valueOf(model.read(id).value);
    }
    std::vector<std::string> optionNames;
    for (const DeviceOption option : type.options()) {
      optionNames.push_back(optionName(option, type.family()));
    }
    result[device] = Json{{"type", type.name()}, {"options", optionNames}, {"values", values}};
  }
  ptreeToFile(tree, file);
  const Version version = Version::current();
  // These two keys sit beside the device names in the same object, so a reader has to tell them
  // apart from devices.
  result["version"] = std::to_string(version.major) + "." + std::to_string(version.minor);
  result["revision"] = std::to_string(version.build);
  std::cout << result.dump() << "\n";
  return 0;
}

}  // namespace
}  // namespace qvn

// Exit code 2 means wrong usage, 1 a failure reported on standard error.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: qvn_device_settings_file <file>\n";
    return 2;
  }
  try {
    return qvn::run(argv[1]);
  } catch (const std::exception& e) {
    std::cerr << "qvn_device_settings_file: " << e.what() << "\n";
    return 1;
  }
}
