#include "save/core/save_interface.hpp"

#include <algorithm>
#include <cctype>
#include <limits>
#include <optional>

#include <boost/filesystem/operations.hpp>

#include "foundation/exception.hpp"
#include "foundation/exception_text.hpp"
#include "foundation/filesystem/directories.hpp"
#include "foundation/logging/log_record.hpp"
#include "foundation/text_escaping.hpp"
#include "save/base/save_naming.hpp"

namespace qvn {
namespace {

namespace fs = boost::filesystem;

// The number that ends a folder name made of the base name, "_" and digits
// somewhere in it; none when the name does not end in digits, or they do not
// fit 32 bits (such folders are not the save's).
std::optional<std::uint64_t> folderNumber(const std::string& name, const std::string& baseName) {
  const std::string marker = baseName + "_";
  bool found = false;
  for (auto at = name.find(marker); at != std::string::npos; at = name.find(marker, at + 1)) {
    const std::size_t next = at + marker.size();
    if (next < name.size() && std::isdigit(static_cast<unsigned char>(name[next]))) {
      found = true;
      break;
    }
  }
  if (!found) {
    return std::nullopt;
  }
  const auto lastNonDigit = std::find_if(name.rbegin(), name.rend(), [](unsigned char c) {
    return !std::isdigit(c);
  });
  const std::string digits(lastNonDigit.base(), name.end());
  if (digits.empty() || digits.size() > 10) {
    return std::nullopt;
  }
  const std::uint64_t number = std::stoull(digits);
  if (number > std::numeric_limits<std::uint32_t>::max()) {
    return std::nullopt;
  }
  return number;
}

// A folder a save made but left empty gives its number back, as a save
// that writes nothing makes no folder.
void releaseIfEmpty(const std::optional<fs::path>& folder) {
  if (folder) {
    boost::system::error_code notEmpty;
    fs::remove(*folder, notEmpty);
  }
}

}  // namespace

std::string saveBaseName(std::string fileName) {
  decodeNumericCharacterReferences(fileName);
  escapeXml(fileName);
  sanitizeFileName(fileName);
  return fileName;
}

SaveInterface::SaveInterface(std::string subFolder) : subFolder_(std::move(subFolder)) {}

std::string SaveInterface::savePath() const {
  return subFolder_.empty() ? directory_ : (fs::path(directory_) / subFolder_).string();
}

void SaveInterface::save(const SaveNodeMap& nodes, const std::string& directory,
                         const std::string& fileName, const SaveSettings& settings,
                         const std::string& moduleName, const DeviceType& deviceType) {
  if (directory != directory_) {
    makeDirectories(directory);
    directory_ = directory;
  }
  if (nodes.empty()) {
    return;
  }
  try {
    write(nodes, fileName, settings, moduleName, deviceType);
  } catch (const Exception& e) {
    logging::LogRecord(logging::Severity::error) << "Error: " << describeException(e);
    if (failureSink_) {
      failureSink_(std::current_exception());
    }
  }
}

void SaveInterface::write(const SaveNodeMap& nodes, const std::string& fileName,
                          const SaveSettings& settings, const std::string& moduleName,
                          const DeviceType& deviceType) {
  const SaveWriterFunction writer = findSaveWriter(settings.fileFormat);
  if (writer == nullptr) {
    BOOST_THROW_EXCEPTION(QVAPIException(
        "Invalid file format: " + std::to_string(static_cast<std::uint32_t>(settings.fileFormat)) +
        "."));
  }
  std::string baseName = saveBaseName(fileName);
  // The folder this save made; a continued series writes into its own.
  std::optional<fs::path> claimed;
  if (settings.isAutosave()) {
    baseName += "_autosave";
    if (settings.kind == static_cast<std::int32_t>(SaveRequestKind::autosaveStarted)) {
      autosaveFolderIndex_ = claimFolder(baseName);
      claimed = folderOf(baseName, autosaveFolderIndex_);
    }
  } else {
    folderIndex_ = claimFolder(baseName);
    claimed = folderOf(baseName, folderIndex_);
  }
  const std::uint64_t index = settings.isAutosave() ? autosaveFolderIndex_ : folderIndex_;
  if (settings.kind != static_cast<std::int32_t>(SaveRequestKind::autosaveContinued)) {
    chunkOffset_ = 0;
  }
  try {
    writer({nodes, savePath(), baseName, index, chunkOffset_, settings, moduleName, deviceType,
            templateFolder_});
  } catch (...) {
    releaseIfEmpty(claimed);
    throw;
  }
  releaseIfEmpty(claimed);
}

fs::path SaveInterface::folderOf(const std::string& baseName, std::uint64_t index) const {
  return fs::path(savePath()) / makeIndexedName(baseName, index);
}

// The save that makes a folder owns it: a save of the same name running at
// the same time (another module, another process) finds it made and takes
// the next number, so two saves never write into one folder.
std::uint64_t SaveInterface::claimFolder(const std::string& baseName) {
  createDirectories(savePath());
  std::uint64_t index = nextFolderIndex(baseName);
  while (!fs::create_directory(folderOf(baseName, index))) {
    ++index;
  }
  return index;
}

std::uint64_t SaveInterface::nextFolderIndex(const std::string& baseName) const {
  boost::system::error_code error;
  const fs::path folder = savePath();
  if (!fs::is_directory(folder, error)) {
    return 0;
  }
  std::optional<std::uint64_t> largest;
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    if (!fs::is_directory(it->path(), error)) {
      continue;
    }
    const auto number = folderNumber(it->path().filename().string(), baseName);
    if (number && (!largest || *number > *largest)) {
      largest = number;
    }
  }
  return largest ? *largest + 1 : 0;
}

std::list<SaveNodeMap> splitByChunk(const SaveNodeMap& nodes) {
  std::list<SaveNodeMap> maps;
  for (const auto& [path, node] : nodes) {
    auto map = maps.begin();
    while (!node->empty()) {
      if (map == maps.end()) {
        map = maps.insert(maps.end(), SaveNodeMap());
      }
      auto clone = node->cloneEmpty();
      clone->growBy(1);
      clone->setLastChunkHeader(node->lastChunkHeader());
      node->moveFirstChunkData(clone);
      (*map)[path] = clone;
      ++map;
    }
  }
  return maps;
}

}  // namespace qvn
