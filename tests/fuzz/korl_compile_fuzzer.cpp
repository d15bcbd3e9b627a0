// Compiles arbitrary text for a Pellaro (PLXLI) and a Vandor (NORAX) core:
// either instructions or a CompilerException may come out; anything else
// escapes and is reported by the fuzzer.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "korl/common/compiler_exceptions.hpp"
#include "korl/common/device_constants.hpp"
#include "korl/eval/compiler.hpp"
#include "korl/waves/wavetable.hpp"

namespace {

void compileFor(qvn::korl::AwgDeviceType type, const std::string& source) {
  qvn::korl::AWGCompilerConfig config;
  config.deviceType = type;
  const qvn::korl::DeviceConstants constants = qvn::korl::getDeviceConstants(type);
  auto wavetable = std::make_shared<qvn::korl::Wavetable>(constants, 0, 0, L"");
  qvn::korl::Compiler compiler(config, constants, wavetable);
  try {
    compiler.compile(source);
  } catch (const qvn::korl::CompilerException&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string source(reinterpret_cast<const char*>(data), size);
  compileFor(qvn::korl::awg_device_type::plxli, source);
  compileFor(qvn::korl::awg_device_type::norax, source);
  return 0;
}
