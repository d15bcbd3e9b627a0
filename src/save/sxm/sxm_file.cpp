/*
 * Builds the text header of an SXM file from a template and prepares and writes the image data
 * that follows it. The constructor parses the template once, and each header is filled from a
 * fresh copy, first with the chunk's values and then with one line per channel. Images live in
 * channelData as words already in file byte order, so backward rows must be reversed before
 * writeChannelData sends them out. All writes go to the one stream of the base class, so the order
 * of calls is the order in the file.
 */
#include "save/sxm/sxm_file.hpp"

#include <algorithm>
#include <cstring>
#include <ctime>

#include <boost/algorithm/string/split.hpp>
#include <fmt/format.h>

#include "save/base/save_naming.hpp"

namespace qvn {
namespace {

// The order matters: entry c describes the images at 2c and 2c + 1 of channelData, so "r", entry
// 5, belongs to images 10 and 11. Whoever fills channelData must follow the same order.
const std::vector<SxmChannel> kDemodChannels = {
    {"auxin0", "V"}, {"auxin1", "V"}, {"freq", "Hz"}, {"phase", "deg"},
    {"phi", "deg"},  {"r", "-"},      {"x", "-"},     {"y", "-"}};
const std::vector<SxmChannel> kImpedanceChannels = {
    {"freq", "Hz"},    {"phase", "deg"}, {"real", "ohm"}, {"image", "ohm"}, {"abs", "ohm"},
    {"phi", "deg"},    {"param0", "-"},  {"param1", "-"}, {"drive", "-"},   {"bias", "-"}};
const std::vector<SxmChannel> kValueChannels = {{"val", "-"}};

// The leading slash yields an empty first part, so "/dev8/demods/3/sample" splits into five parts
// with "3" at index 3. Repeated slashes count as one.
std::int64_t channelNumberOf(const std::string& nodeKey) {
  std::vector<std::string> parts;
  boost::algorithm::split(parts, nodeKey, [](char c) { return c == '/'; },
                          boost::algorithm::token_compress_on);
  // Five parts are needed, so a key that ends at the number gives 0. The test for empty is
  // separate because all_of is true for an empty range.
  if (parts.size() < 5 || parts[3].empty() ||
      !std::all_of(parts[3].begin(), parts[3].end(),
                   [](unsigned char c) { return c >= '0' && c <= '9'; })) {
    return 0;
  }
  return std::stoll(parts[3]);
}

}  // namespace

const std::string& sxmTemplateText() {
  static const std::string text =
      ":NANONIS_VERSION:\n2\n:SCANIT_TYPE:\nFLOAT  MSBFIRST\n"
      ":REC_DATE:\n${day}.${month}.${year}\n:REC_TIME:\n${hours}:${minutes}:${seconds}\n"
      ":REC_TEMP:\n0.0\n:ACQ_TIME:\n0.0\n"
      ":SCAN_PIXELS:\n${grid_columns}\t${grid_rows}\n:SCAN_FILE:\n${filename}\n"
      ":SCAN_TIME:\n1.0E-3\t1.0E-3\n:SCAN_RANGE:\n1.0E-6\t1.0E-6\n"
      ":SCAN_OFFSET:\n0.0E+0\t0.0E+0\n:SCAN_ANGLE:\n0.0E+0\n:SCAN_DIR:\nup\n:BIAS:\n0.0E+0\n"
      ":Z-CONTROLLER:\nName\ton\tSetpoint\tP-gain\tI-gain\tT-const\n"
      "${zname}\t${zenabled}\t${P}\t${I}\t${TC}\n:COMMENT:\n"
      ":Grid>Mode:\n${grid_mode}\n:Grid>Operation:\n${grid_operation}\n"
      ":Grid>Columns:\n${grid_columns}\n:Grid>Rows:\n${grid_rows}\n"
      ":Grid>Scan direction:\n${grid_scan_direction}\n:Grid>Repetitions:\n${grid_repetitions}\n"
      ":Grid>Delta:\n${grid_delta}\n:Grid>Delay:\n${grid_delay}\n"
      ":FFT>bandwidth:\n${fft_bandwidth}\n:FFT>Center:\n${fft_center}\n"
      ":FFT>Nenbw:\n${fft_nenbw}\n\n"
      ":DATA_INFO:\nChannel\tName\tUnit\tDirection\tCalibration\tOffset\n${data_info}\n"
      ":SCANIT_END:\n${channel}\t${name}\t${unit}\t${direction}\t0.0E+0\t0.0E+0\n";
  return text;
}

// The bits are copied out with memcpy, which avoids reading a float through an integer pointer,
// and then swapped. 1.0 is 0x3F800000 and becomes 0x0000803F, which a little-endian host stores as
// 3F 80 00 00.
std::uint32_t sxmWord(double value) {
  const float single = static_cast<float>(value);
  std::uint32_t bits = 0;
  std::memcpy(&bits, &single, sizeof bits);
  return __builtin_bswap32(bits);
}

// The key has been moved into the base by the time the members are set, so the number is read back
// through nodePath().
SxmFile::SxmFile(std::string nodeKey, std::string directory, std::string fileName)
    : SaveFileBase(std::move(nodeKey), std::move(directory), std::move(fileName), "sxm"),
      saveTemplate(parseSaveTemplate(sxmTemplateText())),
      channelNumber(channelNumberOf(nodePath())) {}

std::string SxmFile::fillHeader(const ChunkHeader& header) const {
  std::string text = saveTemplate.header;
  replacePlaceholder(text, "${filename}", filePath(""));
  fillDatePlaceholders(text, localCalendarTime(std::time(nullptr)));
  // Integer division: with griddirection 2, 200 grid rows are written as 100 and 5 as 2. Only the
  // text is affected; the chunk header keeps its value.
  const std::uint32_t rows = header.griddirection == 2 ? header.gridrows / 2 : header.gridrows;
  replacePlaceholder(text, "${grid_columns}", std::to_string(header.gridcols));
  replacePlaceholder(text, "${grid_rows}", std::to_string(rows));
  replacePlaceholder(text, "${zname}", "-");
  replacePlaceholder(text, "${zenabled}", "0");
  const std::string zero = fmt::format("{:.1E}", 0.0);
  replacePlaceholder(text, "${P}", zero);
  replacePlaceholder(text, "${I}", zero);
  replacePlaceholder(text, "${TC}", zero);
  replacePlaceholder(text, "${grid_mode}", interpolationName(header.gridmode));
  replacePlaceholder(text, "${grid_operation}", gridOperationName(header.gridoperation));
  replacePlaceholder(text, "${grid_scan_direction}", gridDirectionName(header.griddirection));
  replacePlaceholder(text, "${grid_repetitions}", std::to_string(header.gridrepetitions));
  // Six decimals and an exponent, so 1000 is written as 1.000000E+03.
  replacePlaceholder(text, "${fft_bandwidth}", fmt::format("{:E}", header.bandwidth));
  replacePlaceholder(text, "${fft_center}", fmt::format("{:E}", header.center));
  replacePlaceholder(text, "${fft_nenbw}", fmt::format("{:E}", header.nenbw));
  return text;
}

std::string SxmFile::dataInfoLines(std::int64_t number,
                                   const std::vector<SxmChannel>& channels) const {
  std::string lines;
  for (const SxmChannel& channel : channels) {
    std::string line = saveTemplate.row;
    replacePlaceholder(line, "${channel}", std::to_string(number));
    replacePlaceholder(line, "${name}", channel.name);
    replacePlaceholder(line, "${unit}", channel.unit);
    replacePlaceholder(line, "${direction}", "both");
    lines += line;
  }
  return lines;
}

void SxmFile::writeHeader(const ChunkHeader& header, const std::vector<SxmChannel>& channels) {
  std::string text = fillHeader(header);
  // Must follow fillHeader, which returns the text with this placeholder still in it.
  replacePlaceholder(text, "${data_info}", dataInfoLines(channelNumber, channels));
  stream().write(text.data(), static_cast<std::streamsize>(text.size()));
}

void SxmFile::writeDemodHeader(const ChunkHeader& header) { writeHeader(header, kDemodChannels); }

void SxmFile::writeImpedanceHeader(const ChunkHeader& header) {
  writeHeader(header, kImpedanceChannels);
}

void SxmFile::writeValueHeader(const ChunkHeader& header) { writeHeader(header, kValueChannels); }

void SxmFile::reverseBackwardRows(std::uint64_t columns, std::uint64_t rows) {
  // Odd indices are the backward images; forward images are left alone. Whole words are moved, so
  // the byte order inside each stays as it was. A second call would undo the first.
  for (std::size_t index = 1; index < channelData.size(); index += 2) {
    auto& image = channelData[index];
    // The second condition stops at the last complete row: with 3 columns and 7 words, rows 0 and
    // 1 are mirrored and the seventh word stays in place.
    for (std::uint64_t row = 0; row < rows && (row + 1) * columns <= image.size(); ++row) {
      const auto first = image.begin() + static_cast<std::ptrdiff_t>(row * columns);
      std::reverse(first, first + static_cast<std::ptrdiff_t>(columns));
    }
  }
}

// Puts out image words and nothing else, with no separator between images, so everything that
// precedes them in the file must already be in the stream. The images stay in memory afterwards.
void SxmFile::writeChannelData() {
  for (const auto& image : channelData) {
    stream().write(reinterpret_cast<const char*>(image.data()),
                   static_cast<std::streamsize>(image.size() * sizeof(std::uint32_t)));
  }
}

}  // namespace qvn
