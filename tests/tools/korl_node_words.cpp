// Prints the words the node writers make, for tests/python/test_korl_node_words.py.
//
// Each line on standard input is one request:
//   phase <degrees>                 the phase word of the angle (signed decimal)
//   freq <target> <hz> <rate|clock> the two 32-bit halves "low high" (unsigned
//                                   decimal) of the frequency word
// For the PLX and NORAX targets the halves are the words that
// setDouble("oscs/0/freq", hz) stores, read back by running its commands; on
// the other targets those of frequencyWord at the builtins' sample rate.
// "clock" leaves the sample rate to the device. A refused request prints
// "error <text>".
#include <cmath>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>

#include "korl/builtins/custom_functions.hpp"

namespace {

using namespace qvn::korl;

AwgDeviceType targetNamed(const std::string& name) {
  static const std::map<std::string, AwgDeviceType> targets = {
      {"plxli", awg_device_type::plxli}, {"plxqa", awg_device_type::plxqa},
      {"norax", awg_device_type::norax}, {"wmbqa", awg_device_type::wmbqa},
      {"wmbsg", awg_device_type::wmbsg}, {"wmbqc", awg_device_type::wmbqc}};
  return targets.at(name);
}

// The user-register stores of the commands, running the immediate loads.
std::map<std::int32_t, std::uint32_t> storedWords(const std::vector<AsmCommand>& commands) {
  std::map<std::int32_t, std::uint32_t> registers;
  std::map<std::int32_t, std::uint32_t> stored;
  for (const AsmCommand& command : commands) {
    const Assembler& i = command.instruction;
    if (i.opcode == opcode::addi) {
      registers[i.destReg] = static_cast<std::uint32_t>(i.immediates.at(0));
    } else if (i.opcode == opcode::addiu) {
      registers[i.destReg] += static_cast<std::uint32_t>(i.immediates.at(0)) << 12;
    } else if (i.opcode == opcode::st) {
      stored[i.immediates.at(0)] = i.srcReg == 0 ? 0 : registers[i.srcReg];
    }
  }
  return stored;
}

void frequency(std::istream& in) {
  std::string targetName, rate;
  double hz;
  in >> targetName >> hz >> rate;
  const AwgDeviceType type = targetNamed(targetName);
  AWGCompilerConfig config;
  config.deviceType = type;
  if (rate != "clock") config.sampleRate = std::stod(rate);
  const DeviceConstants constants = getDeviceConstants(type);
  auto quiet = [](const std::string&) {};
  auto wavetable = std::make_shared<Wavetable>(constants, 0, 0, L"");
  auto generator = std::make_shared<WaveformGenerator>(wavetable, quiet);
  CustomFunctions functions(config, constants, wavetable, generator,
                            std::make_shared<AsmCommands>(type, quiet), quiet);
  auto staticScope = std::make_shared<StaticResources>(quiet);
  staticScope->addPredefinedConstants(config, constants);
  functions.staticResources = staticScope;
  auto scope = std::make_shared<GlobalResources>(staticScope);

  std::uint64_t word = 0;
  if (type == awg_device_type::plxli || type == awg_device_type::plxqa ||
      type == awg_device_type::norax) {
    const EvalResultValue path{var_type::string, value_kind::none, Value("oscs/0/freq"), -1};
    const EvalResultValue value{var_type::constType, value_kind::none, Value(hz), -1};
    auto stored = storedWords(functions.call("setDouble", {path, value}, scope)->commands);
    word = stored.at(23) | std::uint64_t{stored.at(25)} << 32;
  } else {
    std::int64_t signedWord;
    if (!frequencyWord(hz, functions.sampleRate(), signedWord)) {
      throw std::range_error("no frequency word");
    }
    word = static_cast<std::uint64_t>(signedWord);
  }
  std::cout << static_cast<std::uint32_t>(word) << ' ' << (word >> 32) << '\n';
}

}  // namespace

int main() {
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string request;
    in >> request;
    try {
      if (request == "phase") {
        float degrees;
        in >> degrees;
        std::cout << phaseToRegister(degrees) << '\n';
      } else if (request == "freq") {
        frequency(in);
      }
    } catch (const std::exception& e) {
      std::cout << "error " << e.what() << '\n';
    }
  }
  return 0;
}
