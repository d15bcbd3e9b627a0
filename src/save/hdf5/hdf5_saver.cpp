/*
 * Plans all passes before the first file is opened, then writes them one after another. save()
 * visits each node with a collecting visitor to get its chunk stamps, makeIndexLists turns the
 * stamps into pass numbers, and writePass visits the nodes again, once per pass, with a visitor
 * that writes. The passes share creator_, which holds the current file number and the open file,
 * so they have to run in sequence. neverReceived_ fills up during the passes and becomes one
 * warning at the end.
 */
#include "save/hdf5/hdf5_saver.hpp"

#include <algorithm>
#include <set>
#include <tuple>
#include <utility>

#include <boost/filesystem/operations.hpp>

#include "foundation/filesystem/directories.hpp"
#include "foundation/logging/log_record.hpp"
#include "save/base/save_naming.hpp"
#include "save/hdf5/hdf5_node_visitor.hpp"

namespace qvn {
namespace {

namespace fs = boost::filesystem;

using IndexLists = std::map<std::string, std::vector<std::uint64_t>>;

// Gives 'a', 'b' for the paths a and b. An empty text marks the first path, which holds even for
// an empty path because its quotes are added.
std::string quotedList(const std::vector<std::string>& paths) {
  std::string text;
  for (const std::string& path : paths) {
    text += (text.empty() ? "'" : ", '") + path + "'";
  }
  return text;
}

// The pass of every chunk. Multi-chunk nodes: the rank of (stamp, how many
// earlier chunks of the node carry that stamp) among all such pairs, so that
// equal stamps in one node never share a pass; chunks without a stamp come
// after every stamped one. Streamed nodes: the pass after the stamped ones,
// or later when they hold more chunks than there are passes.
IndexLists makeIndexLists(const IndexLists& keys, const HDF5Saver::NodeMap& nodes) {
  using Key = std::tuple<bool, std::uint64_t, std::uint64_t>;
  std::map<std::string, std::vector<Key>> pairs;
  std::set<Key> distinct;
  std::uint64_t stamped = 0;
  for (const auto& [path, stamps] : keys) {
    if (!nodes.at(path)->isMultiChunk()) {
      continue;
    }
    std::map<std::uint64_t, std::uint64_t> seen;
    for (const std::uint64_t stamp : stamps) {
      // With stamps 5, 5, 9 in one node and 5, 0 in another, the keys are (5,0), (5,1), (9,0) and
      // (5,0), (0,0). The shared (5,0) puts both first chunks into pass 0, the rest take passes 1,
      // 2 and 3. The leading bool sorts stamp 0 last, and `seen` starts anew for each node so that
      // equal stamps of different nodes can meet.
      const Key key{stamp == 0, stamp, seen[stamp]++};
      pairs[path].push_back(key);
      if (distinct.insert(key).second && stamp != 0) {
        ++stamped;
      }
    }
  }
  std::map<Key, std::uint64_t> rank;
  for (const Key& key : distinct) {
    // The size is taken before the insertion, so the ranks run from 0 without gaps in the order of
    // the set.
    rank.emplace(key, rank.size());
  }
  IndexLists indices;
  for (const auto& [path, stamps] : keys) {
    std::vector<std::uint64_t>& list = indices[path];
    const QvNode& node = *nodes.at(path);
    if (node.isMultiChunk()) {
      for (const Key& key : pairs[path]) {
        list.push_back(rank.at(key));
      }
    } else if (node.chunkCount() > 0) {
      // With 3 stamped passes, a streamed node of 2 chunks goes to pass 3 and one of 6 chunks to
      // pass 5.
      list.push_back(std::max<std::uint64_t>(stamped, node.chunkCount() - 1));
    }
  }
  return indices;
}

// False for a missing path as well as for a folder.
bool isFile(const std::string& path) { return fs::is_regular_file(fs::path(path)); }

}  // namespace

// Members are initialized in the order of their declaration: creator_ comes after directory_ and
// baseName_, which it reads, and before moduleName_, which empties the parameter the creator still
// needs. Reordering the declarations would break this.
HDF5Saver::HDF5Saver(std::string directory, std::string baseName, std::uint64_t index,
                     std::string moduleName, DeviceType deviceType, std::uint64_t groupOffset,
                     bool autosave, std::int32_t fileMode, std::uint64_t maxFileSize)
    : directory_(std::move(directory)),
      baseName_(std::move(baseName)),
      index_(index),
      creator_(std::make_shared<HDF5FileCreator>(directory_, baseName_, index, baseName_,
                                                 fileMode != 0 ? groupOffset : 0, autosave,
                                                 moduleName, deviceType)),
      autosave_(autosave),
      fileMode_(fileMode),
      moduleName_(std::move(moduleName)),
      deviceType_(std::move(deviceType)),
      groupOffset_(groupOffset),
      maxFileSize_(maxFileSize) {}

std::uint64_t HDF5Saver::save(const NodeMap& nodes) {
  warnings_.clear();
  neverReceived_.clear();
  creator_->setFileIndex(index_);
  const fs::path folder(creator_->folderPath());
  if (!fs::exists(folder)) {
    createDirectories(folder);
  }

  // Stamps of all nodes are needed before the first write, since the rank of one stamp depends on
  // all others. Null nodes get no entry, so every path in `keys` leads to a node that can be
  // dereferenced later.
  IndexLists keys;
  std::vector<std::string> unsaved;
  for (const auto& [path, node] : nodes) {
    if (!node) {
      continue;
    }
    HDF5CoreNodeVisitor collector(path, nullptr);
    collector.collectPass = true;
    node->accept(collector);
    if (collector.unsaved) {
      unsaved.push_back(path);
    }
    if (collector.chunkKeys.count(path) != 0) {
      keys[path] = collector.chunkKeys[path];
    }
  }
  if (!unsaved.empty()) {
    warn("Nodes saved in HDF5 format without their values, their value type has no columns: " +
         quotedList(unsaved) + ".");
  }

  const IndexLists indices = makeIndexLists(keys, nodes);
  std::uint64_t passes = 0;
  for (const auto& [path, list] : indices) {
    // An empty list has no largest element to read. The highest pass number plus one is the number
    // of passes.
    if (!list.empty()) {
      passes = std::max(passes, *std::max_element(list.begin(), list.end()) + 1);
    }
  }
  for (std::uint64_t pass = 0; pass < passes; ++pass) {
    writePass(nodes, indices, pass);
  }
  if (!neverReceived_.empty()) {
    // A node is visited in every pass and may be added each time; unique drops only neighbours,
    // hence the sort.
    std::sort(neverReceived_.begin(), neverReceived_.end());
    neverReceived_.erase(std::unique(neverReceived_.begin(), neverReceived_.end()),
                         neverReceived_.end());
    warn("Nodes not saved in HDF5 format, they never received a sample: " +
         quotedList(neverReceived_) + ".");
  }
  return passes;
}

void HDF5Saver::writePass(const NodeMap& nodes, const IndexLists& indices, std::uint64_t pass) {
  HDF5FileCreator& creator = *creator_;
  creator.setFileIndex(index_);
  const std::string first = creator.filePath();
  const bool firstFull = isFile(first) && fs::file_size(first) > maxFileSize_;
  // Never into a file an earlier pass or save wrote (its groups would be
  // written over), nor into one that is full.
  if (fileMode_ == 1) {
    while (isFile(creator.filePath())) {
      ++creator.fileNumber;
    }
  }
  creator.numberedGroups = fileMode_ == 0;
  if (firstFull) {
    ++creator.fileNumber;
  }
  // Mode 1 steps over every existing file, other modes only over files above the limit; a file of
  // exactly maxFileSize_ bytes is still used. The size is checked only here, so a pass can take
  // its file past the limit.
  while (isFile(creator.filePath()) &&
         (fileMode_ == 1 || fs::file_size(creator.filePath()) > maxFileSize_)) {
    ++creator.fileNumber;
  }
  creator.openFile();
  try {
    for (const auto& [path, list] : indices) {
      if (list.empty()) {
        continue;
      }
      // Each node gets a fresh visitor with its whole pass list. With a group offset of 10, pass 2
      // carries group number 12.
      HDF5CoreNodeVisitor visitor(path, creator_);
      visitor.chunkIndices.emplace(path, list);
      visitor.passIndex = pass;
      visitor.groupNumber = pass + groupOffset_;
      nodes.at(path)->accept(visitor);
      if (visitor.neverReceived) {
        neverReceived_.push_back(path);
      }
    }
  } catch (...) {
    // Closed before the error goes on, so that the file is never half open.
    creator.dropFile();
    throw;
  }
  creator.closeFile();
  if (autosave_ && fileMode_ == 1) {
    ++creator.fileNumber;
  }
}

std::uint64_t HDF5Saver::folderSize() const {
  try {
    // Built from index_ and not asked from the creator, which is given a new index only when a
    // save starts. A folder that does not exist yet makes the iterator throw and ends in the
    // handler below.
    const fs::path folder = fs::path(directory_) / makeIndexedName(baseName_, index_);
    std::uint64_t total = 0;
    for (fs::recursive_directory_iterator it(folder), end; it != end; ++it) {
      if (!fs::is_directory(it->status())) {
        total += fs::file_size(it->path());
      }
    }
    return total;
  } catch (const std::exception&) {
    logging::LogRecord(logging::warning) << "Getting streaming folder size failed.";
    return 0;
  }
}

void HDF5Saver::warn(std::string text) {
  logging::LogRecord(logging::warning) << text;
  warnings_.push_back(std::move(text));
}

}  // namespace qvn
