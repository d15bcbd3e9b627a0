/*
 * Reads waveform files into signals: text files in four layouts and raw files of 16-bit words.
 * loadWaveforms finds the files and registers them, decoding raw ones at once and passing on only
 * the path of text ones. For a text file, readCsvWaveform first calls readCsvLines, which strips
 * comments, recognises the layout and records it with the channel count in the waveform. Zeroed
 * buffers of the matching size follow, and one reader per layout fills them through storeSample,
 * interleaved by channel. A failed read empties the buffers again before the exception goes on.
 */
#include "korl/waves/waveform_files.hpp"

#include <algorithm>
#include <cerrno>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <limits>
#include <new>
#include <locale.h>

#include <boost/filesystem.hpp>

#include "foundation/exception.hpp"
#include "foundation/filesystem/filesystem_locale.hpp"
#include "foundation/input_bounds.hpp"
#include "foundation/logging/log_record.hpp"
#include "korl/common/compiler_exceptions.hpp"
#include "korl/common/error_messages.hpp"
#include "korl/common/sample_words.hpp"

namespace qvn::korl {
namespace {

namespace fs = boost::filesystem;

constexpr const char* kWhiteSpace = " \t\r\n\v\f";
// A blank does not separate fields beside a time, so the header "% Time (s)" stays one field;
// plain values may be split by blanks.
constexpr const char* kTimeSeparators = ",;\t";
constexpr const char* kValueSeparators = ",; \t";
constexpr const char* kTimeHeader = "% Time (s)";

std::string trimmed(const std::string& line) {
  const auto first = line.find_first_not_of(kWhiteSpace);
  if (first == std::string::npos) {
    return {};
  }
  return line.substr(first, line.find_last_not_of(kWhiteSpace) - first + 1);
}

// Empty fields are dropped: "1,,2" gives two fields, and a separator at either end adds none.
std::vector<std::string> splitFields(const std::string& line, const char* separators) {
  std::vector<std::string> fields;
  std::size_t start = 0;
  while (start < line.size()) {
    const std::size_t end = std::min(line.find_first_of(separators, start), line.size());
    if (end > start) {
      fields.push_back(line.substr(start, end - start));
    }
    start = end + 1;
  }
  return fields;
}

// The runs of separators in a line, except a single separator that is the
// line's last character.
std::size_t separatorRuns(const std::string& line) {
  // "1, 2, 3" has two runs, hence three columns; in "1,2," the last comma is ignored, leaving one
  // run and two columns.
  std::size_t runs = 0;
  std::size_t k = 0;
  while (k < line.size()) {
    // strchr also finds the terminating zero of its list, so a zero byte in the text must be
    // excluded by itself.
    if (std::strchr(kValueSeparators, line[k]) == nullptr || line[k] == '\0') {
      ++k;
      continue;
    }
    const std::size_t start = k;
    while (k < line.size() && line[k] != '\0' && std::strchr(kValueSeparators, line[k]) != nullptr) {
      ++k;
    }
    if (!(k - start == 1 && k == line.size())) {
      ++runs;
    }
  }
  return runs;
}

CsvException csvError(int id, const std::string& path, std::size_t line) {
  return CsvException(ErrorMessages::format(id, path, line));
}

// Numbers are read as the "C" locale writes them, whatever the process set.
locale_t cLocale() {
  static const locale_t locale = newlocale(LC_ALL_MASK, "C", nullptr);
  return locale;
}

// The text must start with a number, after optional blanks; what follows the number is ignored, so
// trailing blanks do no harm.
double parseDouble(const std::string& text, const std::string& path, std::size_t line) {
  const char* begin = text.c_str();
  char* end = nullptr;
  errno = 0;
  const double value = strtod_l(begin, &end, cLocale());
  if (end == begin) {
    throw csvError(36, path, line);
  }
  // strtod can also set ERANGE for values too close to zero. Those are accepted; only an overflow
  // such as 1e999 is refused.
  if (errno == ERANGE && std::isinf(value)) {
    throw csvError(37, path, line);
  }
  return value;
}

// A sample word: hexadecimal after "0x", octal after a leading 0.
std::int64_t parseInteger(const std::string& text, const std::string& path, std::size_t line) {
  const char* begin = text.c_str();
  char* end = nullptr;
  errno = 0;
  const long long value = std::strtoll(begin, &end, 0);
  if (end == begin) {
    throw csvError(36, path, line);
  }
  if (errno == ERANGE || value < std::numeric_limits<std::int32_t>::min() ||
      value > std::numeric_limits<std::int32_t>::max()) {
    throw csvError(37, path, line);
  }
  return value;
}

bool sixteenBitWords(std::uint32_t deviceType) {
  return deviceType == awg_device_type::plxli || deviceType == awg_device_type::plxqa;
}

std::string readWholeFile(const fs::path& path, const std::string& shownPath) {
  std::ifstream in(path.string(), std::ios::binary);
  if (!in.is_open()) {
    throw CsvException("waveform file '" + shownPath + "' cannot be read");
  }
  try {
    return readBounded(in, "waveform file '" + shownPath + "'", kMaxTextWaveformBytes);
  } catch (const Exception& e) {
    throw CsvException(e.what());
  }
}

// Classification state of a text file.
struct Layout {
  // 0 is plain values, 1 is time and value with the channels in successive blocks, 2 is a time
  // column followed by one column per channel.
  std::int32_t format = 0;
  std::size_t columns = 0;
  std::size_t dataLines = 0;
  double lastTime = -1.0;
};

// The number of header fields decides: "% Time (s), A, B" has three, so format 2 with two
// channels, while "% Time (s), A" has two and means format 1. Once format 1 is set, later headers
// change nothing.
void classifyComment(const std::string& line, Layout& layout) {
  if (layout.format == 1 || line.size() < 10 || line.find(kTimeHeader) == std::string::npos) {
    return;
  }
  const std::size_t tokens = splitFields(line, kTimeSeparators).size();
  if (tokens >= 3) {
    layout.format = 2;
    layout.columns = tokens - 1;
  } else {
    layout.format = 1;
  }
}

void classifyData(const std::string& data, std::size_t linesRead, Layout& layout,
                  Waveform::File& file) {
  if (layout.format == 1) {
    // Times of -1, 1, 2, -1, 1, 2 give two blocks, since the fourth falls from positive to
    // negative.
    const std::string timeText = data.substr(0, data.find_first_of(kTimeSeparators));
    const double time = parseDouble(timeText, file.path, linesRead + 1);
    // Every block starts one channel, the first one too, whatever its
    // first time: the values are read back the same way.
    if (layout.columns == 0 || (time < 0.0 && layout.lastTime > 0.0)) {
      ++layout.columns;
    }
    layout.lastTime = time;
  } else if (layout.format == 0) {
    if (layout.dataLines == 1) {
      layout.columns = 1 + separatorRuns(data);
    }
    // A single line with a decimal point or an exponent turns the whole file to decimal values. A
    // line starting with 0x is exempt because e is a hexadecimal digit, as in 0x1e.
    if (file.integerWords == 1 && data.rfind("0x", 0) != 0 &&
        data.find_first_of(".e") != std::string::npos) {
      file.integerWords = 0;
    }
  }
}

// The position counts samples interleaved by channel, so its remainder by the channel count is the
// channel: with two channels, position 5 is the third sample of channel 1. Markers are merged so
// that the channel's bits record each one seen.
void storeSample(Signal& signal, std::size_t position, double value, std::uint8_t marker,
                 const std::string& path) {
  if (position >= signal.samples.size()) {
    throw CsvException(ErrorMessages::format(35, path));
  }
  signal.samples[position] = value;
  signal.markers[position] = marker;
  signal.channelMarkerBits[position % signal.channels] |= marker;
}

// Six lines and two channels give blocks of three. The fourth line, where the time falls below
// zero, opens channel 1 and goes to position 0 * 2 + 1 = 1.
void readTimeBlocks(const std::vector<std::string>& lines, Waveform& waveform) {
  const std::string& path = waveform.file->path;
  const std::size_t channels = waveform.signal.channels;
  const std::size_t blockLength = lines.size() / channels;
  if (lines.size() % channels != 0) {
    throw CsvException(ErrorMessages::format(35, path));
  }
  std::size_t channel = 0;
  std::size_t inBlock = 0;
  double previous = -1.0;
  for (std::size_t k = 0; k < lines.size(); ++k) {
    const std::size_t separator = lines[k].find_first_of(kTimeSeparators);
    const double time = parseDouble(lines[k].substr(0, separator), path, k + 1);
    const std::string valueText =
        separator == std::string::npos ? lines[k] : lines[k].substr(separator + 1);
    // Has to match the test in classifyData, which counted the channels this way.
    if (time < 0.0 && previous > 0.0) {
      // Blocks of unequal length are refused, since a short one would leave zeros in its channel.
      if (inBlock != blockLength) {
        throw CsvException(ErrorMessages::format(35, path));
      }
      ++channel;
      inBlock = 0;
    }
    if (channel >= channels || inBlock >= blockLength) {
      throw CsvException(ErrorMessages::format(35, path));
    }
    storeSample(waveform.signal, inBlock * channels + channel, parseDouble(valueText, path, k + 1),
                0, path);
    ++inBlock;
    previous = time;
  }
}

// Field 0 is the time and is skipped. A row with fewer values leaves the prepared zeros in place;
// one with more is refused.
void readTimeColumns(const std::vector<std::string>& lines, Waveform& waveform) {
  const std::string& path = waveform.file->path;
  const std::size_t channels = waveform.signal.channels;
  for (std::size_t row = 0; row < lines.size(); ++row) {
    const auto pieces = splitFields(lines[row], kTimeSeparators);
    if (pieces.size() > channels + 1) {
      throw CsvException(ErrorMessages::format(35, path));
    }
    for (std::size_t i = 1; i < pieces.size(); ++i) {
      storeSample(waveform.signal, row * channels + i - 1, parseDouble(pieces[i], path, row + 1),
                  0, path);
    }
  }
}

void readPlainColumns(const std::vector<std::string>& lines,
                      const std::shared_ptr<Waveform>& waveform, std::uint32_t deviceType) {
  const std::string& path = waveform->file->path;
  const std::size_t channels = waveform->signal.channels;
  for (std::size_t row = 0; row < lines.size(); ++row) {
    const auto pieces = splitFields(lines[row], kValueSeparators);
    if (pieces.size() != channels) {
      throw CsvException(ErrorMessages::format(35, path));
    }
    for (std::size_t column = 0; column < pieces.size(); ++column) {
      parseCsvValue(pieces[column], waveform, deviceType, row, column);
    }
  }
}

void readChannelLines(const std::vector<std::string>& lines,
                      const std::shared_ptr<Waveform>& waveform, std::uint32_t deviceType,
                      std::size_t length) {
  const std::string& path = waveform->file->path;
  for (std::size_t channel = 0; channel < lines.size(); ++channel) {
    const auto pieces = splitFields(lines[channel], kValueSeparators);
    if (pieces.size() != length) {
      throw CsvException(ErrorMessages::format(35, path));
    }
    for (std::size_t j = 0; j < pieces.size(); ++j) {
      parseCsvValue(pieces[j], waveform, deviceType, j, channel);
    }
  }
}

Signal readRawWords(const fs::path& path, const std::string& shownPath) {
  std::ifstream in(path.string(), std::ios::binary | std::ios::ate);
  if (!in.is_open()) {
    BOOST_THROW_EXCEPTION(QVAWGCompilerException(ErrorMessages::format(222, shownPath)));
  }
  // The file is opened at its end, so the position is its size; a failure gives a negative one.
  const std::streamoff size = in.tellg();
  // The device counts bytes in 32 bits.
  if (size < 0 || static_cast<std::uint64_t>(size) > 0xFFFFFFFFull) {
    BOOST_THROW_EXCEPTION(QVAWGCompilerException("waveform file '" + shownPath + "' of '" +
                                                 std::to_string(size) +
                                                 "' bytes is too large; the limit is 4 GiB"));
  }
  std::vector<unsigned char> bytes(static_cast<std::size_t>(size));
  in.seekg(0);
  if (!in.read(reinterpret_cast<char*>(bytes.data()), size)) {
    BOOST_THROW_EXCEPTION(QVAWGCompilerException(ErrorMessages::format(222, shownPath)));
  }
  const std::size_t words = bytes.size() / 2;
  std::vector<double> samples(words);
  std::vector<std::uint8_t> markers(words);
  std::uint8_t bits = 0;
  for (std::size_t k = 0; k < words; ++k) {
    // Low byte first, whatever the host's byte order: the bytes 0x34 0x12 give 0x1234. Sample and
    // marker come from the same word.
    const auto word = static_cast<std::uint16_t>(bytes[2 * k] | (bytes[2 * k + 1] << 8));
    samples[k] = raw16ToDouble(word);
    markers[k] = raw16ToMarker(word);
    bits |= markers[k];
  }
  return Signal(std::move(samples), std::move(markers), {bits});
}

void warnSearch(int id, const std::string& path) {
  std::cerr << "Warning: " << ErrorMessages::format(id, path) << '\n';
}

// The regular files below a folder in sorted order, except those directly
// in skip (compared as file-system objects); its subfolders are searched.
std::vector<fs::path> filesBelow(const fs::path& folder, const fs::path& skip,
                                 const std::string& shownPath) {
  std::vector<fs::path> files;
  // The walk meets a folder's files in runs: each run's parent is compared once.
  fs::path parent;
  bool parentSkipped = false;
  // The walk reports errors here instead of throwing; the files found until then are kept.
  boost::system::error_code error;
  fs::recursive_directory_iterator it(folder, error);
  for (const fs::recursive_directory_iterator end; !error && it != end; it.increment(error)) {
    boost::system::error_code ignored;
    if (!fs::is_regular_file(it->status(ignored))) continue;
    if (!skip.empty() && it->path().parent_path() != parent) {
      parent = it->path().parent_path();
      parentSkipped = fs::equivalent(parent, skip, ignored);
    }
    if (!parentSkipped) files.push_back(it->path());
  }
  // The walk reports running out of memory as an error code: it is no
  // missing folder.
  if (error == boost::system::errc::not_enough_memory) {
    throw std::bad_alloc();
  }
  if (error) {
    warnSearch(111, shownPath);
  }
  // Directories are listed in no fixed order; sorting makes the order of loading repeatable.
  std::sort(files.begin(), files.end());
  return files;
}

}  // namespace

// Returns the data lines without comments and blank lines, and leaves the layout in waveform->file
// and the channel count in the signal. A time header has to stand above the data it describes,
// because each line is judged as it is read.
std::vector<std::string> readCsvLines(const std::shared_ptr<Waveform>& waveform) {
  initFilesystemLocale();
  Waveform::File& file = *waveform->file;
  const std::string content = readWholeFile(fs::path(file.path), file.path);
  Layout layout;
  std::vector<std::string> data;
  std::size_t linesRead = 0;
  std::size_t start = 0;
  while (start < content.size()) {
    const std::size_t end = std::min(content.find('\n', start), content.size());
    const std::string line = trimmed(content.substr(start, end - start));
    start = end + 1;
    ++linesRead;
    if (line.empty()) {
      continue;
    }
    if (line[0] == '%') {
      classifyComment(line, layout);
      continue;
    }
    // Counted first, because classifyData recognises the first data line by a count of 1.
    ++layout.dataLines;
    // A comment behind the values is cut off before the line is judged, so an e or a separator in
    // it has no effect.
    data.push_back(line.substr(0, line.find('%')));
    classifyData(data.back(), linesRead, layout, file);
  }
  file.format = layout.format;
  file.columnPerChannel = 1;
  std::size_t channels = layout.columns;
  // A whole channel per line exists only in the plain layout.
  if (layout.format == 0 && layout.dataLines < layout.columns) {
    // Two lines of 1000 values are two channels of 1000 samples, and one line of three values is
    // one channel of three. With as many lines as columns or more, the columns are the channels.
    channels = layout.dataLines;
    file.columnPerChannel = 0;
  }
  // An empty waveform would be played as nothing, silently.
  if (data.empty()) {
    throw CsvException("CSV file '" + file.path + "' holds no samples");
  }
  // A time-block file whose times never fall from positive to negative is
  // one block.
  waveform->setChannelCount(std::max<std::size_t>(channels, 1));
  return data;
}

// Integer words exist only in the plain layout. The two low bits of a word are its markers, so 7
// gives marker 3; a decimal value has marker 0.
void parseCsvValue(const std::string& text, const std::shared_ptr<Waveform>& waveform,
                   std::uint32_t deviceType, std::size_t row, std::size_t column) {
  const Waveform::File& file = *waveform->file;
  Signal& signal = waveform->signal;
  double value;
  std::uint8_t marker = 0;
  if (file.integerWords == 1 && file.format == 0) {
    const std::int64_t word = parseInteger(text, file.path, row);
    const std::int64_t limit = sixteenBitWords(deviceType) ? 0xFFFF : 0x3FFFF;
    if (word < 0 || word > limit) {
      throw csvError(37, file.path, row);
    }
    value = sixteenBitWords(deviceType) ? raw16ToDouble(static_cast<std::uint16_t>(word))
                                        : rawShiftedToDouble(static_cast<std::uint32_t>(word));
    marker = static_cast<std::uint8_t>(word & 3);
  } else {
    value = parseDouble(text, file.path, row);
  }
  storeSample(signal, row * signal.channels + column, value, marker, file.path);
}

void readCsvWaveform(const std::shared_ptr<Waveform>& waveform, std::uint32_t deviceType) {
  const std::vector<std::string> lines = readCsvLines(waveform);
  const Waveform::File& file = *waveform->file;
  const std::size_t channels = waveform->signal.channels;
  // Time blocks hold one sample per line, the other layouts a row or a
  // channel per line.
  std::size_t values = lines.size() * channels;
  // 200 lines of time blocks hold 200 values, 100 rows of two channels 200 as well, and two
  // channel lines of 1000 fields 2000.
  if (file.format == 1) {
    values = lines.size();
  } else if (file.format == 0 && file.columnPerChannel == 0) {
    values = splitFields(lines.front(), kValueSeparators).size() * channels;
  }
  // The buffers get their full size before reading, because storeSample refuses positions beyond
  // them and never grows them.
  waveform->setSignalData(std::vector<double>(values, 0.0), std::vector<std::uint8_t>(values, 0),
                          std::vector<std::uint8_t>(channels, 0));
  try {
    if (file.format == 1) {
      readTimeBlocks(lines, *waveform);
    } else if (file.format == 2) {
      readTimeColumns(lines, *waveform);
    } else if (file.columnPerChannel == 1) {
      readPlainColumns(lines, waveform, deviceType);
    } else {
      readChannelLines(lines, waveform, deviceType, values / channels);
    }
  } catch (...) {
    // Half-read samples would pass as loaded at the next use.
    waveform->setSignalData({}, {}, std::vector<std::uint8_t>(channels, 0));
    throw;
  }
}

// Returns the names in the order loaded. A path that does not exist gives a warning and the rest
// go on, but a raw file that cannot be read throws and ends the loading.
std::vector<std::string> loadWaveforms(Wavetable& wavetable, const std::vector<std::string>& paths,
                                       const fs::path& cacheDirectory,
                                       const std::shared_ptr<CancelCallback>& cancel) {
  initFilesystemLocale();
  std::vector<fs::path> files;
  for (const std::string& text : paths) {
    const fs::path path(text);
    boost::system::error_code error;
    const fs::file_status status = fs::status(path, error);
    if (!fs::exists(status)) {
      warnSearch(222, text);
    } else if (fs::is_directory(status)) {
      // cacheDirectory is left out only here; a file named directly is loaded even from there.
      const auto below = filesBelow(path, cacheDirectory, text);
      files.insert(files.end(), below.begin(), below.end());
    } else {
      files.push_back(path);
    }
  }
  std::vector<std::string> names;
  for (const fs::path& path : files) {
    // Cancelling ends the loop without an error: what was added stays, and its names are returned.
    if (cancel && cancel->isCancelled()) {
      break;
    }
    const std::string extension = path.extension().string();
    const std::string name = path.stem().string();
    if (extension == ".csv" || extension == ".txt") {
      wavetable.addWaveformFile(name, 0, path.string());
    } else if (extension == ".bin" || extension == ".wave") {
      wavetable.addWaveformFileWithSignal(name, readRawWords(path, path.string()), path.string(),
                                          1);
    } else {
      if (extension == ".bin16" || extension == ".wave16") {
        logging::LogRecord(logging::warning)
            << "Attempting to load waveform file in NORAX sample format. Not yet implemented!";
      }
      continue;
    }
    names.push_back(name);
  }
  return names;
}

}  // namespace qvn::korl
