#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <string>

#include <boost/filesystem/path.hpp>

#include "nodedata/qv_node.hpp"
#include "paths/device_type.hpp"
#include "save/base/save_settings.hpp"

namespace qvn {

using SaveNodeMap = std::map<std::string, std::shared_ptr<QvNode>>;

// What the save entry hands to the writer of a format.
struct SaveJob {
  const SaveNodeMap& nodes;
  // The save directory joined with the sub-folder; the writers make their
  // folder base name + "_" + three-digit folder index in it.
  std::string savePath;
  std::string baseName;
  std::uint64_t folderIndex;
  // The running offset: where the writer's chunk and file numbering
  // continues. The writer advances it by what it wrote, file by file where
  // it writes one file per chunk, so that a failure part-way still counts
  // the files written and the next save of the series does not write over
  // them.
  std::uint64_t& chunkOffset;
  const SaveSettings& settings;
  const std::string& moduleName;
  const DeviceType& deviceType;
  // Where the ZView writer keeps its template; empty: the user's settings
  // folder.
  boost::filesystem::path templateFolder;
};

// The writer of one file format: writes the job's nodes and advances the
// job's running chunk offset. Failures raise.
using SaveWriterFunction = void (*)(const SaveJob& job);

// The writers by SaveSettings::fileFormat code.
struct SaveWriter {
  std::int32_t format;
  SaveWriterFunction write;
};
// The writer of a code; null for a code without one.
SaveWriterFunction findSaveWriter(std::int32_t format);

// The save entry of a module's save thread: makes the directory, turns the
// file name into the save's base name, numbers the save folder and hands the
// nodes to the writer of the requested format. Between saves it keeps the
// folder numbers and the running chunk offset, so that the automatic saves of
// one series (kind 3, then kinds 2) go into one folder and continue their
// numbering. Belongs to one thread; takes no lock.
class SaveInterface {
 public:
  explicit SaveInterface(std::string subFolder);

  // A directory that cannot be made raises, as do errors other than the
  // library's Exception. An Exception while writing (an unknown format,
  // "Invalid file format: <code>.", or the writer's) ends the save: it is
  // logged at error, handed to the failure sink and the call returns.
  void save(const SaveNodeMap& nodes, const std::string& directory, const std::string& fileName,
            const SaveSettings& settings, const std::string& moduleName,
            const DeviceType& deviceType);

  // One past the largest number that ends a folder in the save path whose
  // name holds the base name followed by "_" and a digit; 0 when none.
  std::uint64_t nextFolderIndex(const std::string& baseName) const;

  // Receives the failures that save logs itself, so that a failed save
  // still reaches the module.
  void setFailureSink(std::function<void(const std::exception_ptr&)> sink) {
    failureSink_ = std::move(sink);
  }

  // Tests keep the ZView template out of the user's settings folder.
  void setTemplateFolder(boost::filesystem::path folder) { templateFolder_ = std::move(folder); }

  std::uint64_t folderIndex() const { return folderIndex_; }
  std::uint64_t autosaveFolderIndex() const { return autosaveFolderIndex_; }
  std::uint64_t chunkOffset() const { return chunkOffset_; }

 private:
  void write(const SaveNodeMap& nodes, const std::string& fileName, const SaveSettings& settings,
             const std::string& moduleName, const DeviceType& deviceType);
  std::string savePath() const;
  boost::filesystem::path folderOf(const std::string& baseName, std::uint64_t index) const;
  // Makes the save's numbered folder, from nextFolderIndex on, and returns
  // its number. A name that exists but is no folder raises the file system's
  // error.
  std::uint64_t claimFolder(const std::string& baseName);

  std::uint64_t folderIndex_ = 0;
  std::uint64_t autosaveFolderIndex_ = 0;
  std::string directory_;
  std::string subFolder_;
  std::uint64_t chunkOffset_ = 0;
  boost::filesystem::path templateFolder_;
  std::function<void(const std::exception_ptr&)> failureSink_;
};

// The save's base name: numeric character references decoded, XML-escaped,
// path characters removed.
std::string saveBaseName(std::string fileName);

// Splits the nodes by chunk: map k holds the k-th chunk of every node that
// has more than k chunks. The given nodes are left without chunks.
std::list<SaveNodeMap> splitByChunk(const SaveNodeMap& nodes);

}  // namespace qvn
