/*
 * Keeps the files of one node's CSV output and the facts reported about them. Records reach the
 * data file through line_ and writeLine, whose line count helps beginRecord decide when the next
 * file is due; chunk rows reach a second stream through headerLine_. A rollover or folder change
 * closes the header file and sets headerLinePending_, so that the next chunk row is preceded by
 * the column names. The order per record is beginRecord, fields, writeLine; per chunk it is
 * records, addChunkSize, openHeaderFile, writeChunkHeader, then the caller's increment of
 * chunkNumber. describe comes last, since it reports what has been gathered.
 */
#include "save/csv/csv_file.hpp"

#include "foundation/logging/log_record.hpp"
#include "foundation/text_escaping.hpp"
#include "save/base/save_naming.hpp"

namespace qvn {
namespace {

// The order must match the ten fields of writeChunkHeader followed by those of writeHeaderColumns;
// nothing checks names against values.
constexpr const char* kChunkHeaderColumns[] = {
    "chunk_number", "chunk_size", "last_timestamp", "fill_holes", "min_delta", "data_loss",
    "block_loss", "rate_change", "invalid_delta", "trigger", "system_time", "created_timestamp",
    "changed_timestamp", "flags", "module_flags", "chunk_size_bytes", "history_name",
    "history_status", "history_group_ndex", "history_color", "history_active_row",
    "sw-trigger_number", "grid_columns", "grid_rows", "grid_reserved", "grid_mode",
    "grid_operation", "grid_direction", "grid_repetitions", "grid_col_delta", "grid_col_offset",
    "grid_row_delta", "grid_row_offset", "grid_bandwidth", "grid_center", "grid_nenbw"};
constexpr std::size_t kChunkColumns = 10;
// 36 names less 10 leave 26, which must equal the number of fields writeHeaderColumns writes. A
// chunk without a header gets that many empty fields, so its row stays as wide as the others.
constexpr std::size_t kHeaderColumns = std::size(kChunkHeaderColumns) - kChunkColumns;

std::string trimmedRight(std::string text) {
  const auto last = text.find_last_not_of(" \t\r\n");
  // A text of blanks alone gives npos and is erased from 0, leaving it empty.
  text.erase(last == std::string::npos ? 0 : last + 1);
  return text;
}

void writeHeaderColumns(CsvLine& line, const ChunkHeader& header) {
  // Decoding changes the string in place, so it works on a copy and leaves the shared header as it
  // is.
  std::string name = header.name;
  decodeNumericCharacterReferences(name);
  line.unsignedField(header.systemtime);
  line.unsignedField(header.createdtimestamp);
  line.unsignedField(header.changedtimestamp);
  line.unsignedField(header.flags);
  line.unsignedField(header.moduleflags);
  line.unsignedField(header.chunksizebytes);
  line.textField(name);
  line.unsignedField(header.status);
  line.unsignedField(header.groupindex);
  line.unsignedField(header.color);
  line.unsignedField(header.activerow);
  line.unsignedField(header.triggernumber);
  line.unsignedField(header.gridcols);
  line.unsignedField(header.gridrows);
  line.unsignedField(header.spare);
  line.nameField(interpolationName(header.gridmode));
  line.nameField(gridOperationName(header.gridoperation));
  line.nameField(gridDirectionName(header.griddirection));
  line.unsignedField(header.gridrepetitions);
  line.realField(header.gridcoldelta);
  line.realField(header.gridcoloffset);
  line.realField(header.gridrowdelta);
  line.realField(header.gridrowoffset);
  line.realField(header.bandwidth);
  line.realField(header.center);
  line.realField(header.nenbw);
}

}  // namespace

// The first data file is listed here, before it is opened, because beginRecord lists just the
// files it rolls over to.
CSVFile::CSVFile(std::string nodePath, std::string directory, std::string fileName,
                 StructureTree& tree)
    : SaveFileBase(std::move(nodePath), std::move(directory), std::move(fileName), "csv"),
      tree_(tree),
      line_(stream()),
      headerLine_(headerStream_),
      fileList_(SaveFileBase::fileName("") + " ") {
  stream().imbue(line_.locale());
  headerStream_.imbue(line_.locale());
}

CSVFile::~CSVFile() {
  // An exception leaving a destructor would end the program, so a failed close is logged instead.
  try {
    closeHeaderFile();
  } catch (const std::exception& e) {
    logging::LogRecord(logging::Severity::error) << e.what();
  }
}

void CSVFile::setLocale(const std::string& name) {
  // An unknown name throws here, before the header line or either stream has changed.
  line_.setLocale(name);
  headerLine_.setLocale(name);
  stream().imbue(line_.locale());
  headerStream_.imbue(line_.locale());
}

void CSVFile::setSeparator(std::string separator) {
  // The header line takes its copy first; after the move below the argument no longer holds the
  // separator.
  headerLine_.setSeparator(separator);
  line_.setSeparator(std::move(separator));
}

void CSVFile::setFileIndex(std::uint64_t index) {
  if (index == fileIndex()) {
    return;
  }
  closeHeaderFile();
  SaveFileBase::setFileIndex(index);
  headerLinePending_ = true;
  fileList_ = SaveFileBase::fileName("") + " ";
  headerFileList_.clear();
}

void CSVFile::beginRecord() {
  // The limits are tested before a record, not within it: the file rolls over once 1048576 lines
  // are counted, or when its size is above 209715200 bytes. A size of exactly that still takes one
  // more record, which may carry the file past the limit.
  if (lineCounter() < maxLines && currentSize() <= maxBytes) {
    return;
  }
  closeHeaderFile();
  headerLinePending_ = true;
  closeFile();
  openFile(false);
  listCurrentFile();
}

void CSVFile::listCurrentFile() { fileList_ += SaveFileBase::fileName("") + " "; }

void CSVFile::addChunkSize(std::uint64_t samples) {
  // Chunks of 100 and 50 samples give "100 50 "; the last space goes when the description is
  // filled.
  chunkSizes_ += std::to_string(samples);
  chunkSizes_ += ' ';
}

void CSVFile::openHeaderFile() {
  if (!headerStream_.is_open()) {
    headerPath_ = filePath("_header");
    headerAppendedAt_ = openOutputFile(headerStream_, headerPath_, truncate(), false);
  }
}

void CSVFile::closeHeaderFile() {
  closeOutputFile(headerStream_, headerPath_, headerAppendedAt_);
}

void CSVFile::writeChunkHeader(std::uint64_t samples, const ChunkStatus& chunk,
                               const std::shared_ptr<ChunkHeader>& header) {
  // Closing the header file alone does not set the flag, so a later write that reopens the same
  // file adds rows without repeating the names.
  if (headerLinePending_) {
    if (!headerFileList_.empty()) {
      headerFileList_ += ' ';
    }
    headerFileList_ += SaveFileBase::fileName("_header");
    for (const char* column : kChunkHeaderColumns) {
      headerLine_.nameField(column);
    }
    headerLine_.endLine();
    headerStream_.flush();
    headerLinePending_ = false;
  }
  // This is the number the chunk's data lines carry, so the row must be written before chunkNumber
  // is raised.
  headerLine_.unsignedField(chunkNumber);
  headerLine_.unsignedField(samples);
  headerLine_.unsignedField(chunk.continuousTime);
  headerLine_.unsignedField(chunk.fillMissingSamples ? 1 : 0);
  headerLine_.unsignedField(chunk.mindelta);
  headerLine_.unsignedField(chunk.dataloss ? 1 : 0);
  headerLine_.unsignedField(chunk.blockloss ? 1 : 0);
  headerLine_.unsignedField(chunk.ratechange ? 1 : 0);
  headerLine_.unsignedField(chunk.invalidtimestamp ? 1 : 0);
  headerLine_.unsignedField(chunk.trigger);
  if (header) {
    writeHeaderColumns(headerLine_, *header);
  } else {
    headerLine_.emptyFields(kHeaderColumns);
  }
  headerLine_.endLine();
  headerStream_.flush();
}

void CSVFile::resetChunkInfo() {
  // Numbering runs on while the reported count starts again: with the base at 3 and chunkNumber at
  // 5, chunk_count is 2.
  chunkNumberBase_ = chunkNumber;
  chunkSizes_.clear();
}

void CSVFile::writeLine(std::uint64_t countedLines) {
  addWrittenBytes(line_.endLine());
  lineCounter() += countedLines;
}

StructureTree CSVFile::fillNodeDescription(const char* typeDescription) const {
  StructureTree node;
  node.put("<xmlattr>.key", nodePath());
  node.put("type.<xmlattr>.description", typeDescription);
  node.put("files", trimmedRight(fileList_));
  node.put("header_files", headerFileList_);
  // The file in progress is not among the finished ones, hence the one added.
  node.put("file_count", finishedFileCount() + 1);
  node.put("chunk_count", chunkNumber - chunkNumberBase_);
  node.put("chunk_size", trimmedRight(chunkSizes_));
  return node;
}

void CSVFile::describe(const char* typeDescription, const CsvSignal* signals, std::size_t count,
                       bool replace) {
  StructureTree node = fillNodeDescription(typeDescription);
  StructureTree& columns = node.put_child("signals", StructureTree());
  for (std::size_t i = 0; i < count; ++i) {
    // Columns without a key are numbered from one, so index 0 becomes "col1".
    const std::string key = signals[i].key ? signals[i].key : "col" + std::to_string(i + 1);
    addSignal(columns, key, signals[i]);
  }
  StructureTree& parent = folderElement(tree_, folderName());
  if (replace) {
    insertNodeDescription(parent, node, nodePath());
  } else {
    appendNodeDescription(parent, node);
  }
}

}  // namespace qvn
