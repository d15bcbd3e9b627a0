/*
 * Fills the text templates of ZView files with values and writes the result, counting bytes and
 * lines on the way. The constructor loads the template and cuts its row text into literals and
 * field numbers, which ZViewRowTemplate::fill later joins with the values of each row. Headers
 * take a slower path: fillHeader searches a copy of the header text once for each placeholder, as
 * headers are far rarer than rows. The line and row counters kept here are what a caller reads to
 * decide on a header or a new file.
 */
#include "save/zview/zview_file.hpp"

#include <algorithm>
#include <iterator>

#include <fmt/format.h>

#include "save/base/save_naming.hpp"

namespace qvn {
namespace {

// The numbers double as indexes into kRowPlaceholders and are stored in ZViewRowTemplate, so both
// lists must keep the same order and length. kReal and kImag are second spellings that print the
// same values as kRealz and kImagz.
enum RowField : int {
  kFrequency,
  kPhase,
  kRealz,
  kImagz,
  kAbsz,
  kPhasez,
  kFlags,
  kParam0,
  kParam1,
  kDrive,
  kBias,
  kTimestamp,
  kCounter,
  kTimeSec,
  kReal,
  kImag,
};

// Indexed by RowField.
constexpr std::string_view kRowPlaceholders[] = {
    "${frequency}", "${phase}", "${realz}",     "${imagz}",     "${absz}",     "${phasez}",
    "${flags}",     "${param0}", "${param1}",   "${drive}",     "${bias}",     "${timestamp}",
    "${counter}",   "${time_sec}", "${real}",   "${imag}"};

constexpr const char* kMonthNames[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

std::string scientific(double value) { return fmt::format("{:e}", value); }

// The iterator is passed by value and the one format_to returns is dropped. That works for a back
// inserter, which refers to the string itself and not to a position in it.
template <class Out>
void appendField(Out out, int field, const ZViewRowValues& v, bool preciseFrequency) {
  switch (field) {
    case kFrequency:
      // The plain form has 6 decimals, the precise one 12, which keeps closely spaced frequencies
      // apart: 1000000.25 prints as 1.000000e+06 or as 1.000000250000e+06.
      if (preciseFrequency) {
        fmt::format_to(out, "{:.12e}", v.frequency);
      } else {
        fmt::format_to(out, "{:e}", v.frequency);
      }
      return;
    case kPhase: fmt::format_to(out, "{:e}", v.phase); return;
    case kRealz:
    case kReal: fmt::format_to(out, "{:e}", v.realz); return;
    case kImagz:
    case kImag: fmt::format_to(out, "{:e}", v.imagz); return;
    case kAbsz: fmt::format_to(out, "{:e}", v.absz); return;
    case kPhasez: fmt::format_to(out, "{:e}", v.phasez); return;
    case kFlags: fmt::format_to(out, "{}", v.flags); return;
    case kParam0: fmt::format_to(out, "{:e}", v.param0); return;
    case kParam1: fmt::format_to(out, "{:e}", v.param1); return;
    case kDrive: fmt::format_to(out, "{:e}", v.drive); return;
    case kBias: fmt::format_to(out, "{:e}", v.bias); return;
    case kTimestamp: fmt::format_to(out, "{}", v.timestamp); return;
    case kCounter: fmt::format_to(out, "{}", v.counter); return;
    // Serves kTimeSec. A field added to RowField without a case of its own would end up here and
    // print the time.
    default: fmt::format_to(out, "{:e}", v.timeSec); return;
  }
}

}  // namespace

const std::string& zviewDefaultTemplate() {
  // Built on the first call and kept for the whole run, so the returned reference stays valid.
  static const std::string text = [] {
    const char* const lines[] = {
        "ZPLOT2 ASCII",
        "  Saved Data, ZView:          3",
        "  Experiment Type:            Sweep Frequency, Control Voltage",
        "  Date:                       ${month}-${day}-${year}",
        "  Time:                       ${hours}:${minutes}:${seconds}",
        "  Open Circuit Potential (V): 0",
        "  Begin User Comments:        0",
        "  End User Comments:          0",
        "  Begin Information:          Cell Information",
        "    Surface Area:             1",
        "    Density:                  0",
        "    Weight:                   0",
        "    Polarity:                 0",
        "    PolarityI:                0",
        "    Corrosion Unit Type:      0",
        "    Reference Type:           0",
        "    Reference Potential:      0",
        "    User-Defined Potential:   0",
        "    Stern-Geary:              26",
        "  End Information:            Cell Information",
        "  Null Configuration:         0,2,0,1,0.001,1000000",
        "  Data Points:                ${numpoints}",
        "  Freq(Hz)\tAmpl\tBias\tTime(Sec)\tZ'(a)\tZ''(b)\tAux\tErr\tRange",
        "End Comments",
        "${frequency}\t${drive}\t${bias}\t${time_sec}\t${realz}\t${imagz}\t0.0000E+00\t0\t0"};
    std::string joined;
    for (const char* line : lines) {
      joined += line;
      joined += "\r\n";
    }
    return joined;
  }();
  return text;
}

// Scans the row once from left to right and keeps one more literal than fields, which fill relies
// on. For "a${phase}b${x}" the literals are "a" and "b${x}" and the only field is kPhase. An empty
// row gives one empty literal and no field.
ZViewRowTemplate::ZViewRowTemplate(const std::string& row) {
  std::string literal;
  std::size_t at = 0;
  while (at < row.size()) {
    const auto next = row.find("${", at);
    if (next == std::string::npos) {
      break;
    }
    literal.append(row, at, next - at);
    const auto view = std::string_view(row).substr(next);
    // Compares whole names with their closing brace, so "${phase}" cannot match the start of
    // "${phasez}" and the order of the list does not matter.
    const auto found =
        std::find_if(std::begin(kRowPlaceholders), std::end(kRowPlaceholders),
                     [&](std::string_view name) { return view.substr(0, name.size()) == name; });
    // An unknown name stays in the output as written. Only the two opening characters are
    // consumed, so the search goes on inside it and still finds a known placeholder further on.
    if (found == std::end(kRowPlaceholders)) {
      literal += "${";
      at = next + 2;
      continue;
    }
    literals_.push_back(std::move(literal));
    // A moved-from string has an unspecified content, so it is cleared before the next literal is
    // collected.
    literal.clear();
    fields_.push_back(static_cast<int>(found - std::begin(kRowPlaceholders)));
    at = next + found->size();
  }
  if (at < row.size()) {
    literal.append(row, at, std::string::npos);
  }
  literals_.push_back(std::move(literal));
}

void ZViewRowTemplate::fill(std::string& out, const ZViewRowValues& values,
                            bool preciseFrequency) const {
  auto inserter = std::back_inserter(out);
  for (std::size_t i = 0; i < fields_.size(); ++i) {
    out += literals_[i];
    appendField(inserter, fields_[i], values, preciseFrequency);
  }
  // The constructor pushes a final literal in every case, so back() is valid even for a row
  // without placeholders.
  out += literals_.back();
}

// row_ is built from saveTemplate, which works because saveTemplate is declared first in the
// class; swapping the two declarations would read it before it is constructed.
ZViewFile::ZViewFile(std::string nodePath, std::string directory, std::string fileName,
                     const boost::filesystem::path& templateFolder)
    : SaveFileBase(std::move(nodePath), std::move(directory), std::move(fileName), "txt"),
      saveTemplate(loadSaveTemplate(zviewDefaultTemplate(),
                                    templateFolder / "savefile_template.txt", false)),
      row_(saveTemplate.row) {}

std::string ZViewFile::fillHeader(const ChunkHeader& header, std::uint64_t pointCount) const {
  // A working copy, so the template keeps its placeholders for the next header.
  std::string text = saveTemplate.header;
  replacePlaceholder(text, "${filename}", filePath(""));
  // Whole seconds since 1970, as the header's constructor stamps them.
  const std::tm local = localCalendarTime(static_cast<std::time_t>(header.systemtime));
  fillDatePlaceholders(text, local);
  replacePlaceholder(text, "${grid_columns}", std::to_string(header.gridcols));
  replacePlaceholder(text, "${grid_rows}", std::to_string(header.gridrows));
  replacePlaceholder(text, "${grid_mode}", interpolationName(header.gridmode));
  replacePlaceholder(text, "${grid_operation}", gridOperationName(header.gridoperation));
  replacePlaceholder(text, "${grid_direction}", gridDirectionName(header.griddirection));
  replacePlaceholder(text, "${grid_repetitions}", std::to_string(header.gridrepetitions));
  replacePlaceholder(text, "${grid_col_delta}", scientific(header.gridcoldelta));
  replacePlaceholder(text, "${grid_col_offset}", scientific(header.gridcoloffset));
  replacePlaceholder(text, "${grid_row_delta}", scientific(header.gridrowdelta));
  replacePlaceholder(text, "${grid_row_offset}", scientific(header.gridrowoffset));
  replacePlaceholder(text, "${fft_bandwidth}", scientific(header.bandwidth));
  replacePlaceholder(text, "${fft_center}", scientific(header.center));
  replacePlaceholder(text, "${fft_nenbw}", scientific(header.nenbw));
  // tm_mon counts from 0 for January, which matches the array index.
  replacePlaceholder(text, "${month_str}", kMonthNames[local.tm_mon]);
  replacePlaceholder(text, "${numpoints}", std::to_string(pointCount));
  return text;
}

void ZViewFile::writeHeader(const ChunkHeader& header, std::uint64_t pointCount) {
  const std::string text = fillHeader(header, pointCount);
  stream().write(text.data(), static_cast<std::streamsize>(text.size()));
  addWrittenBytes(text.size());
  // Counting line feeds makes a line ended by carriage return and line feed count once, and
  // follows a user's template of any length.
  lineCounter() += static_cast<std::uint64_t>(std::count(text.begin(), text.end(), '\n'));
}

// The text buffer is a member so that its memory is reused from row to row. The row counter grows
// after the row is written, so a caller that reads it beforehand gets 0 for the first row.
void ZViewFile::writeRow(const ZViewRowValues& values, bool preciseFrequency) {
  rowText_.clear();
  row_.fill(rowText_, values, preciseFrequency);
  stream().write(rowText_.data(), static_cast<std::streamsize>(rowText_.size()));
  addWrittenBytes(rowText_.size());
  lineCounter() += 1;
  rowCounter += 1;
}

}  // namespace qvn
