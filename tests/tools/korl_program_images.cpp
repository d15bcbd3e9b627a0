// Writes the table of program images that tests/python/test_korl_program_image.py
// reads back with readelf and pyelftools, one file per case into the given
// folder, and "compiled_<kind>.elf": a small program compiled for each core
// kind by the library's compiler.

#include <cmath>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "korl/common/device_constants.hpp"
#include "korl/common/waveform.hpp"
#include "korl/driver/awg_compiler.hpp"
#include "korl/elf/program_image.hpp"

namespace {

using namespace qvn::korl;

// Returns a fresh object on each call, so a case can change its copy without affecting the cases
// after it.
CompiledProgram program() {
  CompiledProgram p;
  p.instructions = {0x10000001, 0x20000002, 0x30000003};
  p.source = "// a small program\nplayWave(w1);\n";
  p.listing = "0: wvf 0\n1: wait 4\n2: end\n";
  p.lineTable = {0, 0, 1, 2, 1, 1, 2, 2, 2, 2, 4, 3};
  p.nodes = {7, 9};
  p.channels = {3, 1};
  p.waveformsJson = "{\"waveforms\":\"\"}\n";
  return p;
}

// Sets just these three fields; a case that needs a sample rate, timing analysis or compression
// sets it on the returned object.
AWGCompilerConfig config(AwgDeviceType type, std::uint32_t base, SampleFormat format) {
  AWGCompilerConfig c;
  c.deviceType = type;
  c.baseAddress = base;
  c.sampleFormat = format;
  return c;
}

// Every type other than norax gets the plxqa constants, which fits the two types the cases pass. A
// case for another type needs its own constants here. The waveform starts out marked for load, so
// a case that wants it left out has to clear the flag.
std::shared_ptr<Waveform> wave(AwgDeviceType type, const std::string& name,
                               std::uint32_t address, std::int32_t index, Signal signal) {
  static const DeviceConstants plx = getDeviceConstants(AwgDeviceType::plxqa);
  static const DeviceConstants norax = getDeviceConstants(AwgDeviceType::norax);
  auto w = std::make_shared<Waveform>(name, 2, type == AwgDeviceType::norax ? norax : plx);
  w->address = address;
  w->index = index;
  w->alignment = 32;
  w->markedForLoad = true;
  w->signal = std::move(signal);
  return w;
}

// The destination is only handed to the image writer and does not decide where the file goes: the
// wmbsg case passes "/home/user/awg/elf/prog.elf" but is written to wmbsg.elf in the folder.
// Binary mode keeps the stream from translating line-end bytes.
void write(const std::string& folder, const std::string& name, const AWGCompilerConfig& c,
           const std::string& destination, const CompiledProgram& p) {
  std::ofstream out(folder + "/" + name + ".elf", std::ios::binary);
  writeProgramImage(c, destination, p, out);
}

void writeAll(const std::string& folder) {
  write(folder, "plxli", config(AwgDeviceType::plxli, 0xD0000000, 0), "plxli.elf", program());
  {
    // Compiled from a file, with every optional part of the metadata.
    CompiledProgram p = program();
    p.sourcePath = "/home/user/awg/src/prog.korl";
    p.externalTrigger = 2;
    p.requiredOptions = {"RTR", "ME", "PC"};
    p.waveFileNames = {"wave_a", "wave_b"};
    p.usesSampleRate = true;
    p.timing = "timing text";
    // The doubled backslash leaves \/ in the JSON text, an escape that a JSON parser reads as a
    // plain slash, giving waves/w1.csv.
    p.waveformsJson =
        "{\"waveforms\":[{\"name\":\"w1\",\"filename\":\"waves\\/w1.csv\",\"length\":\"32\"}]}\n";
    AWGCompilerConfig c = config(AwgDeviceType::wmbsg, 0, 0);
    c.sampleRate = 2.0e9;
    c.timingAnalysis = true;
    write(folder, "wmbsg", c, "/home/user/awg/elf/prog.elf", p);
  }
  {
    CompiledProgram p = program();
    p.externalTrigger = 1;
    AWGCompilerConfig c = config(AwgDeviceType::wmbqc, 0, 0);
    c.sampleRate = 2.0e9;
    // Timing text is present while this case leaves timingAnalysis untouched, the counterpart of
    // the wmbsg case, which sets both.
    p.timing = "not asked for";
    write(folder, "wmbqc", c, "wmbqc.elf", p);
  }
  {
    // Absolute: w1 ends 100 bytes before w2; "unused" and "empty" stay out.
    CompiledProgram p = program();
    // 14 samples take 28 bytes, so w1 ends at offset 28 and 128 - 28 gives the gap of 100.
    const std::vector<double> samples(14, 0.25);
    // The higher address is listed first, so the order of the list differs from the order of the
    // addresses.
    p.waveforms = {wave(AwgDeviceType::plxqa, "w2", 0xD0000000 + 128, 1, Signal(samples, 1)),
                   wave(AwgDeviceType::plxqa, "w1", 0xD0000000, 0, Signal(samples, 1)),
                   wave(AwgDeviceType::plxqa, "unused", 0xD0000400, 2, Signal(samples, 1)),
                   wave(AwgDeviceType::plxqa, "empty", 0xD0000800, 3, Signal(std::size_t{0}))};
    // Refers to "unused" by its position, so reordering the list above would unmark a different
    // waveform.
    p.waveforms[2]->markedForLoad = false;
    write(folder, "plxqa_gap", config(AwgDeviceType::plxqa, 0xD0000000, 0), "gap.elf", p);
  }
  {
    // Mapped: every waveform in wave-index order, the placeholder as NOBITS.
    CompiledProgram p = program();
    // The placeholder comes first both in the list and by address, but has wave index 1, so only
    // sorting by index puts w1 ahead of it.
    p.waveforms = {
        wave(AwgDeviceType::norax, "ph", 0x1000, 1, Signal::placeholder(64, {0, 0})),
        wave(AwgDeviceType::norax, "w1", 0x2000, 0, Signal({0.5, -0.5, 1.0, -1.0}, 1))};
    p.usesSampleRate = false;
    AWGCompilerConfig c = config(AwgDeviceType::norax, 0x80000000, 1);
    c.sampleRate = 2.4e9;
    c.compressSections = true;
    write(folder, "norax_mapped", c, "norax.elf", p);
  }
}

// One generated waveform, played once; the WMBQA core plays no waveforms.
constexpr const char* kPlayOnce = "wave w = ones(64);\nplayWave(w);\n";
constexpr const char* kNoWaveform = "playZero(64);\nsetUserReg(0, 5);\n";

void writeCompiled(const std::string& folder) {
  // The columns are format, then base, while config() takes base before format; keep the two
  // orders apart when adding a row.
  const struct {
    AwgDeviceType kind;
    SampleFormat format;
    std::uint32_t base;
    const char* program;
  } kinds[] = {
      {AwgDeviceType::plxli, 0, 0xD0000000, kPlayOnce}, {AwgDeviceType::norax, 1, 0x80000000, kPlayOnce},
      {AwgDeviceType::plxqa, 0, 0xD0000000, kPlayOnce}, {AwgDeviceType::wmbqa, 2, 0, kNoWaveform},
      {AwgDeviceType::wmbsg, 1, 0, kPlayOnce},          {AwgDeviceType::wmbqc, 1, 0, kPlayOnce},
  };
  for (const auto& k : kinds) {
    AWGCompilerConfig c = config(k.kind, k.base, k.format);
    c.fifoPlay = c.unmanagedCache = k.kind == AwgDeviceType::norax;
    AWGCompiler compiler(c);
    try {
      compiler.compileString(k.program);
    } catch (const std::exception&) {
      // The compiler and its messages are gone once the exception leaves the loop, and main prints
      // only the exception text, so the messages are printed here. The rethrow also skips the
      // remaining kinds.
      std::cerr << deviceTypeToString(k.kind) << ":\n" << compiler.messages();
      throw;
    }
    std::string name = deviceTypeToString(k.kind);
    // Keeps the part before the first space for the file name. Without a space, find returns npos
    // and substr keeps the whole name.
    name = name.substr(0, name.find(' '));
    compiler.writeElfFile(folder + "/compiled_" + name + ".elf");
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: qvn_korl_program_images <folder>\n";
    return 2;
  }
  try {
    writeAll(argv[1]);
    writeCompiled(argv[1]);
  } catch (const std::exception& e) {
    std::cerr << e.what() << "\n";
    return 1;
  }
  return 0;
}
