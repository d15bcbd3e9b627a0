#pragma once

#include <cstdint>
#include <string>

namespace qvn {

// Value of "save/fileformat": which writer a save goes to.
enum class SaveFileFormat : std::int32_t {
  mat = 0,
  csv = 1,
  zview = 2,
  sxm = 3,
  hdf5 = 4,
};

// What node data a save request holds and which folder it goes to.
enum class SaveRequestKind : std::int32_t {
  // Every chunk of every node, into a new folder.
  fullSave = 0,
  // The chunks whose header status has bit 0 set, into a new folder.
  selectedChunks = 1,
  // The chunks made since the last saved one, into the current automatic-save
  // folder, continuing its chunk and file numbers.
  autosaveContinued = 2,
  // Every chunk, into a new automatic-save folder.
  autosaveStarted = 3,
};

// The settings of one save, copied into every request. The codes are kept as
// plain integers because they come straight from module parameters and an
// unknown code must reach the save entry to be reported there.
struct SaveSettings {
  std::int32_t fileFormat = static_cast<std::int32_t>(SaveFileFormat::mat);
  std::string csvSeparator = ";";
  std::string csvLocale = "C";
  // UTF-8.
  std::string directory;
  std::int32_t kind = static_cast<std::int32_t>(SaveRequestKind::fullSave);
  // Only the HDF5 writer reads it; the modules' own saves pass 0.
  std::int32_t flags = 0;

  // Kinds 2 and 3: a save of an automatic save series.
  bool isAutosave() const {
    return kind == static_cast<std::int32_t>(SaveRequestKind::autosaveContinued) ||
           kind == static_cast<std::int32_t>(SaveRequestKind::autosaveStarted);
  }
};

}  // namespace qvn
