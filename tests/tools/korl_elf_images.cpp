// Writes the table of ELF images that tests/python/test_korl_elf.py checks
// with readelf and pyelftools, one file per case into the given folder.

#include <cstdint>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "korl/common/device_constants.hpp"
#include "korl/common/waveform.hpp"
#include "korl/elf/elf_writer.hpp"

namespace {

using qvn::korl::ElfWriter;
using qvn::korl::Signal;
using qvn::korl::Waveform;

// The static local is built on the first call and lives until the program ends, so the returned
// reference stays valid for every waveform made from it.
const qvn::korl::DeviceConstants& constants() {
  static const auto c = qvn::korl::getDeviceConstants(qvn::korl::AwgDeviceType::wmbsg);
  return c;
}

std::shared_ptr<Waveform> wave(const std::string& name, std::uint32_t address, Signal signal) {
  auto w = std::make_shared<Waveform>(name, 2, constants());
  w->address = address;
  w->alignment = 32;
  w->signal = std::move(signal);
  return w;
}

const std::vector<double> kSamples{0.5, -0.5, 1.0, -1.0};
const std::vector<std::uint32_t> kProgram{0x11223344, 0xdeadbeef, 1};

void addText(ElfWriter& elf) {
  elf.setTextAddress(0x4000);
  elf.addTextSection(kProgram);
}

// Hands over the length together with the pointer, so zero bytes inside the text are counted and
// an empty text is passed with size 0.
void addNamed(ElfWriter& elf, const std::string& name, const std::string& text) {
  elf.addSection(text.data(), static_cast<std::uint32_t>(text.size()), name);
}

// Each result is folded in with &=, which still runs the write on its right, so one image that
// fails does not keep the later ones from being tried. An exception does end the table early.
bool writeAll(const std::string& folder) {
  bool ok = true;
  {
    ElfWriter elf(2);
    addText(elf);
    ok &= elf.write(folder + "/text.elf");
  }
  {
    // Placed as the absolute walk places them: gaps 0, 96 and 0.
    ElfWriter elf(2);
    elf.setTextAddress(0x4000);
    elf.addWaveform(wave("w1", 0, Signal(kSamples, 1)), 1, false, 0);
    // The gap counts from the end of the previous waveform's 32-byte unit: 0 + 32 + 96 = 128. The
    // next one follows directly at 128 + 32 = 160, hence its gap of 0.
    elf.addWaveform(wave("w2", 128, Signal(kSamples, {1, 2, 3, 0}, {3})), 0, false, 96);
    elf.addWaveform(wave("w3", 160, Signal::placeholder(8, {0})), 0, false, 0);
    elf.addTextSection(kProgram);
    addNamed(elf, ".filename", "absolute.korl");
    ok &= elf.write(folder + "/absolute.elf");
  }
  {
    ElfWriter elf(2);
    elf.setTextAddress(0x4000);
    elf.addWaveform(wave("w1", 0, Signal(kSamples, 1)), 1, true, 0);
    // The gap stays 0 here even though the addresses 0 and 1024 are far apart.
    elf.addWaveform(wave("ph", 1024, Signal::placeholder(64, {0, 0})), 1, true, 0);
    elf.addTextSection(kProgram);
    ok &= elf.write(folder + "/mapped.elf");
  }
  {
    ElfWriter elf(2);
    addNamed(elf, ".filename", "plain.korl");
    addNamed(elf, ".empty", "");
    // The explicit length 4 is needed because a string built from the bare literal would end at
    // its first zero byte, after one character.
    addNamed(elf, ".version_bin", std::string("\x01\x00\x02\x00", 4));
    ok &= elf.write(folder + "/plain.elf");
  }
  {
    ElfWriter elf(3);
    addNamed(elf, ".wave", "wave1");
    addNamed(elf, ".format", std::string("\x01\x00\x00\x00", 4));
    addNamed(elf, ".data", std::string("abcdefgh"));
    ok &= elf.write(folder + "/cache.elf");
  }
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: qvn_korl_elf_images <folder>\n";
    return 2;
  }
  try {
    if (!writeAll(argv[1])) {
      std::cerr << "an image could not be written\n";
      return 1;
    }
  } catch (const std::exception& e) {
    std::cerr << e.what() << "\n";
    return 1;
  }
  return 0;
}
