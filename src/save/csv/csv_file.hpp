#pragma once

#include <cstdint>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include "nodedata/chunk_header.hpp"
#include "nodedata/chunk_status.hpp"
#include "save/base/save_file_base.hpp"
#include "save/csv/csv_line.hpp"
#include "save/csv/csv_structure.hpp"

namespace qvn {

// The CSV file set of one node path inside the folder of a CSV save: data
// files (dev8_demods_0_sample_00000.csv, ...) that roll over at maxLines
// lines or beyond maxBytes bytes, and for multi-chunk nodes one chunk header
// file per data file (dev8_demods_0_sample_header_00000.csv) with a row per
// chunk. It also keeps what the structure description reports of the node:
// file lists, chunk sizes and the running chunk number, and puts the node's
// description into the tree it is given.
//
// Both files are opened for appending unless the truncate flag is set, so a
// second save into the same folder extends them. Used by one thread at a
// time; takes no lock.
class CSVFile : public SaveFileBase {
 public:
  static constexpr std::uint64_t kMaxLines = 0x100000;
  static constexpr std::uint64_t kMaxBytes = 0xC800000;

  // Opens nothing. The tree receives this node's descriptions and must
  // outlive the file.
  CSVFile(std::string nodePath, std::string directory, std::string fileName, StructureTree& tree);
  ~CSVFile() override;

  // Throws std::runtime_error "bad locale name" for an unknown name; the
  // file keeps its locale then. An equal name changes nothing.
  void setLocale(const std::string& name);
  void setSeparator(std::string separator);
  const std::string& separator() const { return line_.separator(); }

  // Another index starts the file set in a new folder: the lists then name
  // only that folder's files, starting with its first data file.
  void setFileIndex(std::uint64_t index);
  // Before every record: rolls the data file over when a limit is reached.
  void beginRecord();
  void listCurrentFile();
  void addChunkSize(std::uint64_t samples);
  void openHeaderFile();
  // Closes the chunk header file; a failed write to it raises naming it.
  void closeHeaderFile();
  // One row of the chunk header file; `header` may be empty.
  void writeChunkHeader(std::uint64_t samples, const ChunkStatus& chunk,
                        const std::shared_ptr<ChunkHeader>& header);
  void resetChunkInfo() override;

  // The line being written into the data file, and its end, which counts
  // the line and its bytes.
  CsvLine& line() { return line_; }
  void writeLine(std::uint64_t countedLines = 1);

  // A description of this node with the given columns (col1, col2, ...) under
  // the folder's element: replacing an earlier one of the same node path, or
  // appended beside it.
  void describe(const char* typeDescription, const CsvSignal* signals, std::size_t count,
                bool replace = true);
  StructureTree fillNodeDescription(const char* typeDescription) const;

  std::uint64_t chunkNumber = 0;
  bool columnHeader = true;
  std::uint64_t maxLines = kMaxLines;
  std::uint64_t maxBytes = kMaxBytes;

  const std::string& fileList() const { return fileList_; }
  const std::string& headerFileList() const { return headerFileList_; }
  const std::string& chunkSizes() const { return chunkSizes_; }
  std::uint64_t chunkNumberBase() const { return chunkNumberBase_; }

 private:
  std::ofstream headerStream_;
  std::string headerPath_;
  std::optional<std::uint64_t> headerAppendedAt_;
  bool headerLinePending_ = true;
  StructureTree& tree_;
  CsvLine line_;
  CsvLine headerLine_;
  std::uint64_t chunkNumberBase_ = 0;
  std::string chunkSizes_;
  std::string fileList_;
  std::string headerFileList_;
};

}  // namespace qvn
