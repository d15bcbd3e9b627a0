#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "korl/common/awg_compiler_config.hpp"
#include "korl/common/waveform.hpp"

namespace qvn::korl {

// Everything a compilation produced that its ELF image records. Plain data,
// filled by the compiler facade and read once by writeProgramImage.
struct CompiledProgram {
  std::vector<std::uint32_t> instructions;
  std::string source;
  // Set when the program was compiled from a file.
  std::optional<std::string> sourcePath;
  std::string listing;
  // Four words per instruction: address, index, position, source line.
  std::vector<std::uint32_t> lineTable;
  std::vector<std::uint32_t> nodes;
  // Channel mask and flag.
  std::vector<std::uint32_t> channels;
  // The program reads the predefined device sample rate.
  bool usesSampleRate = false;
  std::string timing;
  // 0 none, 1 DIO-based, 2 Vorta-based.
  std::int32_t externalTrigger = 0;
  std::vector<std::string> requiredOptions;
  // The names given to loadWaveFiles, in call order.
  std::vector<std::string> waveFileNames;
  std::vector<std::shared_ptr<Waveform>> waveforms;
  std::string waveformsJson;
};

// Writes the program's ELF image into `out`. `destination` names the image
// in its ".filename" and ".arguments" sections and in errors. Throws
// QVAWGCompilerException for an empty program, a failed compression, a
// stream that cannot be written, and waveforms whose absolute placement
// overlaps. The image length is always a multiple of 4.
void writeProgramImage(const AWGCompilerConfig& config, const std::string& destination,
                       const CompiledProgram& program, std::ostream& out);

// zlib stream (header and trailer) of the text at `level`; a level zlib
// refuses fails as any other compression error does: QVAWGCompilerException
// naming the destination.
std::string compressSection(const std::string& text, const std::string& destination,
                            int level = 9);

class ElfWriter;

// The two waveform placements: every waveform at its own address in
// wave-index order, or the used, non-empty ones in address order with the
// gaps before them filled with zeros.
void writeWavesToElfMapped(ElfWriter& elf, const AWGCompilerConfig& config,
                           const std::vector<std::shared_ptr<Waveform>>& waveforms);
void writeWavesToElfAbsolute(ElfWriter& elf, const AWGCompilerConfig& config,
                             const std::vector<std::shared_ptr<Waveform>>& waveforms);

}  // namespace qvn::korl
