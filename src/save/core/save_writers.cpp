#include <iterator>

#include "save/core/save_interface.hpp"
#include "save/csv/csv_saver.hpp"
#include "save/hdf5/hdf5_saver.hpp"
#include "save/mat/mat_file.hpp"
#include "save/sxm/sxm_saver.hpp"
#include "save/zview/zview_saver.hpp"

namespace qvn {
namespace {

void writeCsv(const SaveJob& job) {
  CSVSaver saver(job.savePath, job.baseName, job.folderIndex, job.chunkOffset,
                 job.settings.csvSeparator, false);
  job.chunkOffset += saver.write(job.nodes, job.settings.csvLocale);
  saver.finish();
}

// One MAT file per save, numbered on from the running count; an automatic
// save writes one file per chunk, so that the series numbers its chunks.
// Each file counts as soon as it is written.
void writeMat(const SaveJob& job) {
  if (!job.settings.isAutosave()) {
    MATFile file(job.savePath, job.baseName, job.folderIndex, job.chunkOffset);
    job.chunkOffset += file.save(job.nodes);
    return;
  }
  for (const SaveNodeMap& chunk : splitByChunk(job.nodes)) {
    MATFile file(job.savePath, job.baseName, job.folderIndex, job.chunkOffset);
    job.chunkOffset += file.save(chunk);
  }
}

// Only a save that starts a folder empties the files; an automatic save
// series appends to them.
void writeZView(const SaveJob& job) {
  ZViewSaver saver(job.savePath, job.baseName, job.folderIndex, !job.settings.isAutosave(),
                   job.templateFolder.empty() ? saveTemplateFolder() : job.templateFolder);
  job.chunkOffset += saver.write(job.nodes);
}

void writeSxm(const SaveJob& job) {
  SxmSaver saver(job.savePath, job.baseName, job.folderIndex, job.chunkOffset);
  job.chunkOffset += saver.save(job.nodes);
}

// HDF5 files take the request's mode word; the chunk passes written count on
// the running offset.
void writeHdf5(const SaveJob& job) {
  HDF5Saver saver(job.savePath, job.baseName, job.folderIndex, job.moduleName, job.deviceType,
                  job.chunkOffset, job.settings.isAutosave(), job.settings.flags);
  job.chunkOffset += saver.save(job.nodes);
}

// One row per format; a format without a row fails by name.
constexpr SaveWriter kSaveWriters[] = {
    {static_cast<std::int32_t>(SaveFileFormat::mat), writeMat},
    {static_cast<std::int32_t>(SaveFileFormat::csv), writeCsv},
    {static_cast<std::int32_t>(SaveFileFormat::zview), writeZView},
    {static_cast<std::int32_t>(SaveFileFormat::sxm), writeSxm},
    {static_cast<std::int32_t>(SaveFileFormat::hdf5), writeHdf5},
};

}  // namespace

SaveWriterFunction findSaveWriter(std::int32_t format) {
  for (const SaveWriter& writer : kSaveWriters) {
    if (writer.format == format) {
      return writer.write;
    }
  }
  return nullptr;
}

}  // namespace qvn
