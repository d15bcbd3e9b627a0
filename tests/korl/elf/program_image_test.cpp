/*
 * Checks that writeProgramImage and compressSection report failures with the exact text and the
 * throwing line, and that waveforms at fixed addresses may touch but not overlap. The image goes
 * to the stream a test passes in; the file path serves the messages. imageError turns a refusal
 * into its text, so each test compares plain strings and then looks at what reached the stream.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include <boost/exception/get_error_info.hpp>

#include "foundation/exception.hpp"
#include "korl/common/device_constants.hpp"
#include "korl/elf/program_image.hpp"

namespace qvn::korl {
namespace {

// Returns the refusal's text, or an empty string when the image was written.
std::string imageError(const AWGCompilerConfig& config, const CompiledProgram& program,
                       std::ostream& out) {
  try {
    writeProgramImage(config, "out/prog.elf", program, out);
  } catch (const QVAWGCompilerException& e) {
    EXPECT_NE(boost::get_error_info<boost::throw_line>(e), nullptr) << e.what();
    return e.what();
  }
  return "";
}

// One instruction is enough to get past the refusal of empty input.
CompiledProgram oneInstruction() {
  CompiledProgram p;
  p.instructions = {1};
  return p;
}

TEST(ProgramImageTest, FailuresNameWhatFailed) {
  AWGCompilerConfig config;
  config.deviceType = AwgDeviceType::wmbsg;
  std::ostringstream good;
  EXPECT_EQ(imageError(config, CompiledProgram{}, good), "nothing to write, empty input");
  EXPECT_TRUE(good.str().empty());

  std::ostringstream broken;
  broken.setstate(std::ios::badbit);
  EXPECT_EQ(imageError(config, oneInstruction(), broken),
            "Could not write to file 'out/prog.elf': invalid path or filename");

  try {
    compressSection("text", "out/prog.elf", 10);
    FAIL() << "a refused level compressed";
  } catch (const QVAWGCompilerException& e) {
    EXPECT_STREQ(e.what(), "could not compress sections in output file 'out/prog.elf'");
    EXPECT_NE(boost::get_error_info<boost::throw_line>(e), nullptr);
  }
}

TEST(ProgramImageTest, OverlappingAbsoluteWaveformsAreRefusedNotFilled) {
  const DeviceConstants constants = getDeviceConstants(AwgDeviceType::plxli);
  AWGCompilerConfig config;
  config.deviceType = AwgDeviceType::plxli;
  config.baseAddress = 0x1000;
  // Each wave has 32 samples of two bytes on one channel, so it covers 64 = 0x40 bytes.
  const auto wave = [&constants](const std::string& name, std::uint32_t address) {
    auto w = std::make_shared<Waveform>(name, 2, constants);
    w->address = address;
    w->markedForLoad = true;
    w->signal = Signal(std::vector<double>(32, 0.5), 1);
    return w;
  };
  struct Case {
    std::uint32_t first, second;
    std::string error;
  } cases[] = {
      {0x1000, 0x1020, "waveform 'b' at address '4128' overlaps waveform 'a', which ends at "
                       "address '4160'"},
      {0x0800, 0x1040, "waveform 'a' at address '2048' overlaps the base address '4096'"},
      {0x1000, 0x1040, ""},
  };
  // With a at 0x1000 the next free address is 0x1040 = 4160. So b at 0x1020 = 4128 overlaps it,
  // and b at 0x1040 just touches it and is accepted. The second case puts a below the base
  // address.
  for (const Case& c : cases) {
    CompiledProgram program = oneInstruction();
    program.waveforms = {wave("a", c.first), wave("b", c.second)};
    std::ostringstream out;
    EXPECT_EQ(imageError(config, program, out), c.error) << c.second;
    EXPECT_EQ(out.str().empty(), !c.error.empty());
    if (c.error.empty()) {
      // The fill has to start at the base address: filling from address 0 would add 4096 bytes by
      // itself.
      EXPECT_LT(out.str().size(), 4096u);
    }
  }
}

}  // namespace
}  // namespace qvn::korl
