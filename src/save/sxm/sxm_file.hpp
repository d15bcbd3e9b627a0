#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "nodedata/chunk_header.hpp"
#include "save/base/save_file_base.hpp"
#include "save/base/save_template.hpp"

namespace qvn {

// One channel line of an SXM header.
struct SxmChannel {
  const char* name;
  const char* unit;
};

// The built-in SXM header template: 59 header lines and the channel line.
const std::string& sxmTemplateText();

// A value as it is stored in an SXM block: rounded to single precision, its
// bytes most significant first once the word is written from memory.
std::uint32_t sxmWord(double value);

// The SXM files of one node ("sxm"): one file per grid chunk, each a header,
// the bytes 0x1A 0x04 and a forward and a backward image per channel. Used by
// one thread; takes no lock.
class SxmFile : public SaveFileBase {
 public:
  // Channels above this many values per image are refused rather than
  // padded: a grid header that large would fill the disk with NaN.
  static constexpr std::uint64_t kMaxBlockValues = std::uint64_t{1} << 26;

  // The channel number is the fourth part of the node key when it is all
  // digits (/dev8/demods/3/sample gives 3), else 0.
  SxmFile(std::string nodeKey, std::string directory, std::string fileName);

  void resetChunkInfo() override {}

  // The header text with the chunk header's values and the local time now;
  // "${data_info}" is left for the channel lines.
  std::string fillHeader(const ChunkHeader& header) const;
  // One channel line per channel, every one with the same number.
  std::string dataInfoLines(std::int64_t number, const std::vector<SxmChannel>& channels) const;
  void writeDemodHeader(const ChunkHeader& header);
  void writeImpedanceHeader(const ChunkHeader& header);
  void writeValueHeader(const ChunkHeader& header);

  // Mirrors every row of every backward image in place: `rows` groups of
  // `columns` words, never past the end of an image.
  void reverseBackwardRows(std::uint64_t columns, std::uint64_t rows);
  // Writes every image in index order as raw words.
  void writeChannelData();

  const SaveTemplate saveTemplate;
  // Forward image of channel c at 2c, backward image at 2c + 1.
  std::vector<std::vector<std::uint32_t>> channelData;
  std::int64_t channelNumber = 0;

 private:
  void writeHeader(const ChunkHeader& header, const std::vector<SxmChannel>& channels);
};

}  // namespace qvn
