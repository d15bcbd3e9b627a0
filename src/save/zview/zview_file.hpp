#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <boost/filesystem/path.hpp>

#include "nodedata/chunk_header.hpp"
#include "save/base/save_file_base.hpp"
#include "save/base/save_template.hpp"

namespace qvn {

// The text of "savefile_template.txt" written when the file is missing:
// 25 lines, each ended by a carriage return and a line feed.
const std::string& zviewDefaultTemplate();

// The values one impedance row or sweeper row fills in.
struct ZViewRowValues {
  double frequency = 0.0;
  double phase = 0.0;
  double realz = 0.0;
  double imagz = 0.0;
  double absz = 0.0;
  double phasez = 0.0;
  std::uint64_t flags = 0;
  double param0 = 0.0;
  double param1 = 0.0;
  double drive = 0.0;
  double bias = 0.0;
  std::uint64_t timestamp = 0;
  std::uint64_t counter = 0;
  double timeSec = 0.0;
};

// The row template cut at its placeholders once, so that a million rows are
// filled without searching the template again. Every placeholder is printed
// from its own value's type: integers in full, reals as "%e" (the frequency
// of sweeper rows as "%0.12e").
class ZViewRowTemplate {
 public:
  explicit ZViewRowTemplate(const std::string& row);
  // Appends the filled row to `out`.
  void fill(std::string& out, const ZViewRowValues& values, bool preciseFrequency) const;

 private:
  // literals_[i] precedes fields_[i]; the last literal ends the row.
  std::vector<std::string> literals_;
  std::vector<int> fields_;
};

// The data files of one node saved as ZView text ("txt"), with the header and
// row texts of the user's template. Used by one thread; takes no lock.
class ZViewFile : public SaveFileBase {
 public:
  static constexpr std::uint64_t kDefaultSizeLimit = 209715200;

  // Loads "savefile_template.txt" from `templateFolder`, writing the default
  // there first when it is missing; raises when that cannot be written.
  ZViewFile(std::string nodePath, std::string directory, std::string fileName,
            const boost::filesystem::path& templateFolder);

  // The template header with the chunk header's values and the point count;
  // the date and time are the local time of the chunk's system time.
  std::string fillHeader(const ChunkHeader& header, std::uint64_t pointCount) const;
  // Writes the filled header; the line counter grows by its line feeds.
  void writeHeader(const ChunkHeader& header, std::uint64_t pointCount);
  // Writes one filled row; the line and row counters grow by one.
  void writeRow(const ZViewRowValues& values, bool preciseFrequency);

  std::uint64_t rowCounter = 0;
  std::uint64_t firstTimestamp = 0;
  double timeBase = 0.0;
  std::uint64_t lineLimit = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t sizeLimit = kDefaultSizeLimit;
  const SaveTemplate saveTemplate;

 private:
  ZViewRowTemplate row_;
  std::string rowText_;
};

}  // namespace qvn
