/*
 * Builds the ELF image of a compiled program and writes it to a stream. Waveforms go into the
 * ElfWriter first, by wave index at mapped addresses or by address with filled gaps, depending on
 * the device type. The instructions follow, then named sections holding the source, listing, word
 * tables, JSON texts and version data. Nothing reaches the stream until the final write, so a
 * failure before it leaves the output untouched. The writer reports trouble there by returning
 * false, which becomes an exception naming the destination.
 */
#include "korl/elf/program_image.hpp"

#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <sstream>

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include "foundation/exception.hpp"
#include "foundation/version.hpp"
#include "korl/common/device_constants.hpp"
#include "korl/common/error_messages.hpp"
#include "korl/elf/elf_writer.hpp"

namespace qvn::korl {
namespace {

using boost::property_tree::ptree;

// The output string grows by this much per deflate round. It affects memory use and the number of
// rounds, not the compressed result's validity.
constexpr std::size_t kCompressChunk = 32768;

bool isMappedLayout(AwgDeviceType type) {
  return type != awg_device_type::plxli && type != awg_device_type::plxqa;
}

void addBytes(ElfWriter& elf, const std::string& name, const void* data, std::size_t size) {
  elf.addSection(data, static_cast<std::uint32_t>(size), name);
}

void addText(ElfWriter& elf, const std::string& name, const std::string& text) {
  addBytes(elf, name, text.data(), text.size());
}

// The words are taken as they lie in memory, four bytes each, so three words make a 12-byte
// section.
void addWords(ElfWriter& elf, const std::string& name, const std::vector<std::uint32_t>& words) {
  addBytes(elf, name, words.data(), 4 * words.size());
}

// Lists become arrays of strings; an empty one is the empty string, as the
// property-tree writer has no other spelling for it.
void putList(ptree& tree, const std::string& key, const std::vector<std::string>& items) {
  ptree list;
  // Children with an empty key are what makes the property-tree writer print a JSON array instead
  // of an object.
  for (const auto& item : items) list.push_back({"", ptree(item)});
  tree.add_child(key, list);
}

std::string jsonText(const ptree& tree) {
  std::ostringstream text;
  // The writer would report running out of memory as a write error.
  text.exceptions(std::ios::badbit);
  boost::property_tree::write_json(text, tree, false);
  return text.str();
}

// The "source" key is left out when the program did not come from a file, while "waves" is present
// even with no names.
std::string argumentsJson(const std::string& destination, const CompiledProgram& program) {
  ptree tree;
  tree.put("destination", destination);
  if (program.sourcePath) tree.put("source", *program.sourcePath);
  putList(tree, "waves", program.waveFileNames);
  return jsonText(tree);
}

std::string versionJson(const AWGCompilerConfig& config, std::uint32_t compiler,
                        std::uint32_t bitstream, const CompiledProgram& program) {
  ptree tree;
  tree.put("compiler", std::to_string(compiler));
  tree.put("target", elfTargetCore(config.deviceType).name);
  tree.put("bitstream", std::to_string(bitstream));
  // Any value other than 1 or 2 leaves the key out altogether.
  if (program.externalTrigger == 1) tree.put("external_triggering", "dio");
  if (program.externalTrigger == 2) tree.put("external_triggering", "vorta");
  if (!program.requiredOptions.empty()) {
    // Sorting a copy makes the text independent of the order in which the options were collected,
    // and the program itself is const.
    std::vector<std::string> options = program.requiredOptions;
    std::sort(options.begin(), options.end());
    putList(tree, "required_options", options);
  }
  return jsonText(tree);
}

// Unknown kinds have no device constants; their images name no bitstream.
std::uint32_t bitstreamRevision(AwgDeviceType type) {
  try {
    return getDeviceConstants(type).minBitstreamRevision;
  } catch (const QVAWGCompilerException&) {
    // The 0 shows up as the text "0" in .version_json and as the third word of .version_bin.
    return 0;
  }
}

}  // namespace

std::string compressSection(const std::string& text, const std::string& destination,
                            int level) {
  // Returns the exception instead of throwing it, so that each BOOST_THROW_EXCEPTION records its
  // own place.
  const auto fail = [&destination]() {
    return QVAWGCompilerException(ErrorMessages::format(30, destination));
  };
  // Zero-initialising leaves the allocator pointers null, which tells zlib to use its own;
  // deflateInit reads them.
  z_stream stream{};
  if (deflateInit(&stream, level) != Z_OK) BOOST_THROW_EXCEPTION(fail());
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  stream.avail_in = static_cast<uInt>(text.size());
  std::string out;
  int result = Z_OK;
  // All input is handed over at once, hence Z_FINISH in every round; the loop repeats while only
  // output space ran out. A 70000-byte result takes three rounds, giving 32768, 32768 and 4464
  // bytes.
  do {
    const std::size_t used = out.size();
    out.resize(used + kCompressChunk);
    // Has to be set again each round, because resizing may have moved the string's storage.
    stream.next_out = reinterpret_cast<Bytef*>(&out[used]);
    stream.avail_out = kCompressChunk;
    result = deflate(&stream, Z_FINISH);
    out.resize(used + kCompressChunk - stream.avail_out);
  } while (result == Z_OK || result == Z_BUF_ERROR);
  // Comes before the check of the result, so that zlib's state is released on failure too.
  deflateEnd(&stream);
  if (result != Z_STREAM_END) BOOST_THROW_EXCEPTION(fail());
  return out;
}

void writeWavesToElfMapped(ElfWriter& elf, const AWGCompilerConfig& config,
                           const std::vector<std::shared_ptr<Waveform>>& waveforms) {
  std::vector<std::shared_ptr<Waveform>> ordered = waveforms;
  // A stable sort keeps waveforms of equal index in the order given, so the image is reproducible.
  // The caller's list stays as it was.
  std::stable_sort(ordered.begin(), ordered.end(),
                   [](const auto& a, const auto& b) { return a->index < b->index; });
  for (const auto& wave : ordered) {
    elf.addWaveform(wave, static_cast<std::uint32_t>(config.sampleFormat), true, 0);
  }
}

void writeWavesToElfAbsolute(ElfWriter& elf, const AWGCompilerConfig& config,
                             const std::vector<std::shared_ptr<Waveform>>& waveforms) {
  std::vector<std::shared_ptr<Waveform>> used;
  for (const auto& wave : waveforms) {
    if (wave->markedForLoad && wave->signal.length != 0) used.push_back(wave);
  }
  std::stable_sort(used.begin(), used.end(),
                   [](const auto& a, const auto& b) { return a->address < b->address; });
  // First free address so far. It is 64 bits wide, so a waveform ending at or past 4 GiB does not
  // wrap it to a small value and slip through the overlap check.
  std::uint64_t end = config.baseAddress;
  std::string previous;
  for (const auto& wave : used) {
    // A wrapped difference would become a fill of almost 4 GiB.
    if (wave->address < end) {
      BOOST_THROW_EXCEPTION(QVAWGCompilerException(
          "waveform '" + wave->name + "' at address '" + std::to_string(wave->address) +
          "' overlaps " +
          (previous.empty() ? std::string("the base address")
                            : "waveform '" + previous + "', which ends at address") +
          " '" + std::to_string(end) + "'"));
    }
    // An alignment of 0 counts as 1, as the next line divides by it.
    const std::uint64_t alignment = std::max<std::uint32_t>(wave->alignment, 1);
    // The fill is rounded down to whole alignment units. With an end of 100, an address of 160 and
    // an alignment of 16, the difference of 60 gives a gap of 48; the remaining 12 bytes are not
    // part of the fill.
    const auto gap = static_cast<std::uint32_t>((wave->address - end) / alignment * alignment);
    const std::uint64_t bytes =
        elf.addWaveform(wave, static_cast<std::uint32_t>(config.sampleFormat), false, gap);
    end = std::uint64_t{wave->address} + bytes;
    previous = wave->name;
  }
}

void writeProgramImage(const AWGCompilerConfig& config, const std::string& destination,
                       const CompiledProgram& program, std::ostream& out) {
  if (program.instructions.empty())
    BOOST_THROW_EXCEPTION(QVAWGCompilerException(ErrorMessages::get(42)));
  ElfWriter elf(2);
  elf.setTextAddress(config.baseAddress);
  if (isMappedLayout(config.deviceType)) {
    writeWavesToElfMapped(elf, config, program.waveforms);
  } else {
    writeWavesToElfAbsolute(elf, config, program.waveforms);
  }
  elf.addTextSection(program.instructions);

  // Only the last path component is kept: "out/a.elf" is recorded as "a.elf", while .arguments
  // gets the full destination.
  addText(elf, ".filename", std::filesystem::path(destination).filename().string());
  // The section names are the same in both cases, so a reader has to recognise compressed content
  // from the bytes.
  if (config.compressSections) {
    addText(elf, ".c", compressSection(program.source, destination));
    addText(elf, ".asm", compressSection(program.listing, destination));
  } else {
    addText(elf, ".c", program.source);
    addText(elf, ".asm", program.listing);
  }
  addWords(elf, ".linenr", program.lineTable);
  addWords(elf, ".nodes", program.nodes);
  addWords(elf, ".channels", program.channels);
  // NaN means that no rate is configured. The section exists only if the program depends on the
  // rate, and holds it as the raw bytes of a float.
  if (!std::isnan(config.sampleRate) && program.usesSampleRate) {
    const auto rate = static_cast<float>(config.sampleRate);
    addBytes(elf, ".required_sample_rate", &rate, sizeof rate);
  }
  // With timing analysis off, the section is still requested, with empty text.
  addText(elf, ".timing", config.timingAnalysis ? program.timing : std::string());
  addText(elf, ".waveforms", program.waveformsJson);
  addText(elf, ".arguments", argumentsJson(destination, program));
  const std::uint32_t compiler = Version::current().toPacked();
  const std::uint32_t bitstream = bitstreamRevision(config.deviceType);
  addText(elf, ".version_json", versionJson(config, compiler, bitstream, program));
  std::uint32_t tag = 0;
  // Copying the bytes, rather than computing a number, keeps the tag's four characters in their
  // order in the image.
  std::memcpy(&tag, elfTargetCore(config.deviceType).tag, 4);
  addWords(elf, ".version_bin", {compiler, tag, bitstream, 0});

  if (!elf.write(out))
    BOOST_THROW_EXCEPTION(QVAWGCompilerException(ErrorMessages::format(145, destination)));
}

}  // namespace qvn::korl
