#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include <boost/filesystem/path.hpp>

#include "foundation/transfer_callbacks.hpp"
#include "korl/common/waveform.hpp"
#include "korl/waves/wavetable.hpp"

namespace qvn::korl {

// Registers the waveform files found under paths (UTF-8 files or folders,
// searched recursively in sorted order, except the files directly in
// cacheDirectory) in the wavetable under their stems and returns the names
// in that order. Text files (".csv", ".txt") are parsed on first use; raw
// files (".bin", ".wave": 16-bit little-endian sample words with two marker
// bits) are decoded at once. A missing path or a search error is a warning on the
// standard error stream; a raw file that cannot be read throws
// QVAWGCompilerException naming it. cancel (may be empty) is asked before
// each file and stops the loading.
std::vector<std::string> loadWaveforms(Wavetable& wavetable, const std::vector<std::string>& paths,
                                       const boost::filesystem::path& cacheDirectory,
                                       const std::shared_ptr<CancelCallback>& cancel);

// The largest text waveform file read: each sample takes at least a digit
// and a separator, so a larger file holds more than the 2^28 samples a
// waveform may have and could never compile.
inline constexpr std::size_t kMaxTextWaveformBytes = std::size_t{2} << 28;

// Reads and classifies the text file of a waveform: sets its file's format,
// columnPerChannel and integerWords and its channel count, and returns the
// data lines (trimmed, trailing comments cut). CsvException for a time
// field that is no number or a file over kMaxTextWaveformBytes (refused
// before it is read); an unreadable file throws naming it.
std::vector<std::string> readCsvLines(const std::shared_ptr<Waveform>& waveform);

// Converts one field of a text file (an integer sample word while the file
// has integerWords, else a number) and stores it at row x channels +
// column. CsvException "wrong value ..." or "... out of range" naming the
// row as the line.
void parseCsvValue(const std::string& text, const std::shared_ptr<Waveform>& waveform,
                   std::uint32_t deviceType, std::size_t row, std::size_t column);

// Fills the waveform's samples from its text file. CsvException for text
// that is no number, out of range, or that does not fill whole channels.
void readCsvWaveform(const std::shared_ptr<Waveform>& waveform, std::uint32_t deviceType);

}  // namespace qvn::korl
