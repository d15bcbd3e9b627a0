/*
 * Writes a map of nodes to CSV files, keeping one CSVFile per node path from call to call. write
 * passes the saver's current separator, locale name, truncation flag and file index to the node's
 * file, then lets a CSVNodeVisitor write the node into it. finish must write the description
 * before it starts a new one, because startNewDescription clears the tree.
 */
#include "save/csv/csv_saver.hpp"

#include <algorithm>

#include <boost/date_time/posix_time/posix_time.hpp>

#include "save/base/save_naming.hpp"
#include "save/csv/csv_node_visitor.hpp"

namespace qvn {

CSVSaver::CSVSaver(std::string directory, std::string fileName, std::uint64_t fileIndex,
                   std::uint64_t chunkNumberOffset, std::string separator, bool truncateFiles)
    : fileIndex(fileIndex),
      directory_(std::move(directory)),
      fileName_(std::move(fileName)),
      chunkNumberOffset_(chunkNumberOffset),
      separator_(std::move(separator)),
      truncateFiles_(truncateFiles) {}

// put overwrites a value already at its path, so calling this before each write refreshes the date
// and adds no second header.
void CSVSaver::addHeader() {
  structureTree_.put("root.header.version", 1.0);
  structureTree_.put("root.header.date",
                     boost::posix_time::to_simple_string(
                         boost::posix_time::second_clock::local_time()));
  structureTree_.put("root.header.sessionID", "sessionID");
  structureTree_.put("root.header.author", creatorText_);
  structureTree_.put("root.header.description", descriptionText_);
}

std::uint64_t CSVSaver::write(const NodeMap& nodes, const std::string& localeName) {
  addHeader();
  std::uint64_t largest = 0;
  for (const auto& [path, node] : nodes) {
    // operator[] inserts an empty pointer for a path seen for the first time, and the file is made
    // just below. The limits are set at that moment alone, so a later setFileLimits leaves files
    // already in the map as they are.
    auto& file = nodeFiles_[path];
    if (!file) {
      file = std::make_shared<CSVFile>(path, directory_, fileName_, structureTree_);
      file->maxLines = maxLines_;
      file->maxBytes = maxBytes_;
    }
    file->setSeparator(separator_);
    file->setLocale(localeName);
    file->setTruncate(truncateFiles_);
    CSVNodeVisitor visitor(directory_, file);
    file->setFileIndex(fileIndex);
    file->chunkNumber += chunkNumberOffset_;
    visitor.write(*node);
    largest = std::max(largest, node->chunkCount());
  }
  return largest;
}

void CSVSaver::finish() {
  writeStructure();
  startNewDescription();
}

void CSVSaver::writeStructure() {
  writeStructureXml(structureTree_, directory_ + "/" + makeIndexedName(fileName_, fileIndex));
}

void CSVSaver::startNewDescription() {
  for (auto& [path, file] : nodeFiles_) {
    file->resetChunkInfo();
    file->resetSizes();
  }
  structureTree_.clear();
  addHeader();
}

std::uint64_t CSVSaver::savedBytes() const {
  std::uint64_t total = 0;
  for (const auto& [path, file] : nodeFiles_) {
    total += file->totalBytes();
  }
  return total;
}

void CSVSaver::setFileLimits(std::uint64_t maxLines, std::uint64_t maxBytes) {
  maxLines_ = maxLines;
  maxBytes_ = maxBytes;
}

}  // namespace qvn
