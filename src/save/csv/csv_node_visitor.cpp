/*
 * Walks the chunks of a node and turns them into lines of its CSVFile. write starts the visit, the
 * overload for the node's type picks the row writer, and writeChunks drives it over the samples,
 * chunk sizes, header rows and chunk numbers. Sample types take their layout from csv::Record,
 * while waves go to their own row functions. The file object is shared and keeps chunkNumber and
 * its lists from one write to the next, so numbering continues across calls.
 */
#include "save/csv/csv_node_visitor.hpp"

#include <cmath>
#include <exception>

#include "foundation/logging/log_record.hpp"
#include "nodedata/qv_data.hpp"
#include "save/csv/csv_records.hpp"
#include "save/csv/csv_wave_rows.hpp"

namespace qvn {
namespace {

// The last sample of a node that never received one is the record's default;
// writing it would put a value into the file that no device sent.
bool neverReceived(const CoreDouble& r) { return r.timestamp == 0 && std::isnan(r.value); }
// The real part alone decides; the imaginary part is not looked at.
bool neverReceived(const CoreComplex& r) { return r.timestamp == 0 && std::isnan(r.value.real()); }
bool neverReceived(const CoreInteger& r) { return r.timestamp == 0 && r.value == 0; }
bool neverReceived(const CoreString& r) { return r.timestamp == 0 && r.value.empty(); }
bool neverReceived(const std::string& r) { return r.empty(); }
// Without a timestamp the value has to decide, so a zero counts as not received; the same holds
// for an empty plain string.
bool neverReceived(std::uint64_t r) { return r == 0; }
// Lets writeChunks compile for the other record types; the exact overloads above win where they
// match.
template <class T>
bool neverReceived(const T&) {
  return false;
}

template <class T>
void writeRecord(CSVFile& file, const T& record) {
  // The rollover must come before the test of the line count, so that a new file gets its names
  // ahead of the record.
  file.beginRecord();
  CsvLine& line = file.line();
  if (file.lineCounter() == 0 && file.columnHeader) {
    csv::writeNames(line, csv::Record<T>::columns);
    file.writeLine(csv::HeaderLines<T>::value);
  }
  // Record::row leaves out the chunk column, which is the first name in each table, so it is
  // written here.
  line.unsignedField(file.chunkNumber);
  csv::Record<T>::row(line, record);
  file.writeLine();
}

template <class T>
void describe(CSVFile& file) {
  file.describe(csv::Record<T>::description, csv::Record<T>::signals,
                std::size(csv::Record<T>::signals));
}

}  // namespace

CSVNodeVisitor::CSVNodeVisitor(std::string directory, std::shared_ptr<CSVFile> file)
    : directory_(std::move(directory)), file_(std::move(file)) {}

void CSVNodeVisitor::write(QvNode& node) {
  file_->setDirectory(directory_);
  try {
    node.accept(*this);
  } catch (...) {
    // A failure while closing is logged here so that the error already passing is the one that
    // reaches the caller.
    try {
      file_->closeHeaderFile();
      file_->close();
    } catch (const std::exception& e) {
      logging::LogRecord(logging::Severity::error) << e.what();
    }
    throw;
  }
  try {
    file_->closeHeaderFile();
  } catch (...) {
    // The data file is closed even though the header file failed; the header's error then goes on
    // to the caller.
    file_->close();
    throw;
  }
  file_->close();
}

template <class T, class Row>
void CSVNodeVisitor::writeChunks(qvData<T>& node, bool valueNode, Row row) {
  CSVFile& file = *file_;
  file.ensureDirectory();
  bool warned = false;
  for (const auto& chunk : node.chunks()) {
    if (!chunk->samples.empty()) {
      file.openFile(false);
      for (const auto& record : chunk->samples) {
        row(file, record);
      }
      file.addChunkSize(chunk->samples.size());
      if (node.isMultiChunk()) {
        // Opened only after the samples, since a rollover among them closes the header file. A
        // chunk that spans two data files thus has its row in the header file opened after its
        // last record.
        file.openHeaderFile();
        file.writeChunkHeader(chunk->samples.size(), *chunk, chunk->header);
      }
      // Raised last, so the data lines and the header row share one number. An empty chunk that
      // writes nothing uses up no number.
      ++file.chunkNumber;
    } else if (valueNode && !file.lastSampleWritten()) {
      // Reached for an empty chunk of a value node whose last sample is not yet in the file. It is
      // written as a chunk of size 1, without a chunk header row.
      if (neverReceived(node.lastSample())) {
        if (!warned) {
          logging::LogRecord(logging::Severity::warning)
              << "Node '" << file.nodePath() << "' has received no value; it is left out of the file.";
          warned = true;
        }
        continue;
      }
      file.openFile(false);
      row(file, node.lastSample());
      file.setLastSampleWritten();
      file.addChunkSize(1);
      ++file.chunkNumber;
    }
  }
}

template <class T>
void CSVNodeVisitor::writeSamples(qvData<T>& node, bool valueNode) {
  writeChunks(node, valueNode, [](CSVFile& file, const T& record) { writeRecord(file, record); });
  // Comes after the chunks so that the file list, sizes and count are complete; it also runs when
  // no record was written.
  describe<T>(*file_);
}

template <class T>
void CSVNodeVisitor::writeWaves(qvData<T>& node) {
  writeChunks(node, false, [](CSVFile& file, const T& wave) { csv::writeRow(file, wave); });
}

// The flag is true for the types that hold a single value, whose last sample stands in for an
// empty chunk; samples and events pass false and skip empty chunks.
void CSVNodeVisitor::visit(qvData<CoreTriggerSample>& node) { writeSamples(node, false); }
void CSVNodeVisitor::visit(qvData<CoreCounterSample>& node) { writeSamples(node, false); }
void CSVNodeVisitor::visit(qvData<CoreImpedanceSample>& node) { writeSamples(node, false); }
void CSVNodeVisitor::visit(qvData<CoreVectorData>& node) { writeWaves(node); }
void CSVNodeVisitor::visit(qvData<CoreAsyncReply>& node) { writeSamples(node, false); }
void CSVNodeVisitor::visit(qvData<CoreAdvisorWave>& node) { writeWaves(node); }
void CSVNodeVisitor::visit(qvData<CoreSpectrumWave>& node) { writeWaves(node); }
void CSVNodeVisitor::visit(qvData<CoreSweeperWave>& node) { writeWaves(node); }
void CSVNodeVisitor::visit(qvData<CoreTreeChange>& node) { writeSamples(node, false); }
void CSVNodeVisitor::visit(qvData<CorePwaWave>& node) { writeWaves(node); }
void CSVNodeVisitor::visit(qvData<CoreComplex>& node) { writeSamples(node, true); }
void CSVNodeVisitor::visit(qvData<CoreDouble>& node) { writeSamples(node, true); }
void CSVNodeVisitor::visit(qvData<CoreDioSample>& node) { writeSamples(node, false); }
void CSVNodeVisitor::visit(qvData<CoreAuxInSample>& node) { writeSamples(node, false); }
void CSVNodeVisitor::visit(qvData<CoreDemodSample>& node) { writeSamples(node, false); }
void CSVNodeVisitor::visit(qvData<std::uint64_t>& node) { writeSamples(node, true); }
void CSVNodeVisitor::visit(qvData<CoreInteger>& node) { writeSamples(node, true); }
void CSVNodeVisitor::visit(qvData<std::string>& node) { writeSamples(node, true); }
void CSVNodeVisitor::visit(qvData<CoreString>& node) { writeSamples(node, true); }

void CSVNodeVisitor::visit(qvData<CoreScopeWave>& node) {
  // Decided once per node, so that its rows and its description use the same layout.
  const bool full = node.isTimestamped();
  writeChunks(node, false, [full](CSVFile& file, const CoreScopeWave& wave) {
    full ? csv::writeScopeWave(file, wave) : csv::writeScopeWaveShort(file, wave);
  });
  csv::describeScopeWave(*file_, full);
}

}  // namespace qvn
