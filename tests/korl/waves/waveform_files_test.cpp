/*
 * Checks how waveform files on disk become samples, markers and channels in a wavetable. Text
 * files are written into a temporary folder, registered by path and then parsed, either directly
 * with readCsvWaveform, which throws CsvException, or through Wavetable::loadWaveform, which
 * reports bad text as a WavetableException. Registering a text file reads no samples; they appear
 * with the later load. The folder search is checked for its order, its choice of files and its
 * reaction to a cancel request.
 */
#include "korl/waves/waveform_files.hpp"

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include "korl/common/compiler_exceptions.hpp"
#include "support/test_folder.hpp"

namespace qvn::korl {
namespace {

// One step of a signed 16-bit sample, scaled so that 32767 reads as 1.0; -32768 therefore lands
// just below -1.0.
constexpr double kWord = 1.0 / 32767;

class WaveformFilesTest : public ::testing::Test {
 protected:
  // The waveform of a text file with that content, read for target.
  std::shared_ptr<Waveform> parsed(const std::string& content,
                                   AwgDeviceType target = AwgDeviceType::norax) {
    // The counter gives each call its own file, w0.csv, w1.csv and so on, and moves on before the
    // read can throw.
    const auto path = folder.write("w" + std::to_string(files++) + ".csv", content);
    // All these waveforms are registered under the one name w, and a lookup by name would give the
    // first of them, so the pointer itself has to be returned.
    auto waveform = wavetable.addWaveformFile("w", 0, path.string());
    readCsvWaveform(waveform, target);
    return waveform;
  }

  // Gives the message of a failed read with the file's path replaced by F, so that expected texts
  // don't depend on the temporary folder. An exception other than CsvException passes through and
  // fails the test.
  std::string failure(const std::string& content, AwgDeviceType target = AwgDeviceType::norax) {
    try {
      parsed(content, target);
    } catch (const CsvException& e) {
      std::string text = e.what();
      // parsed has already raised the counter when it throws: after the first call files is 1
      // while the file is w0.csv.
      const auto path = (folder.path() / ("w" + std::to_string(files - 1) + ".csv")).string();
      const auto at = text.find(path);
      return at == std::string::npos ? text : text.replace(at, path.size(), "F");
    }
    return "no exception";
  }

  test::TestFolder folder;
  const DeviceConstants norax = getDeviceConstants(AwgDeviceType::norax);
  Wavetable wavetable{norax, 0, 0, L""};
  int files = 0;
};

TEST_F(WaveformFilesTest, PlainColumnsOfIntegerWordsCarryMarkers) {
  // The low two bits of a word are markers and the rest is the sample: 5 is sample 4 with marker
  // 1, 2 is sample 0 with marker 2. Rows are stored one after the other, so 4, 8, 5, 2 alternate
  // between the two channels.
  const auto w = parsed("4,8\n5,2\n", AwgDeviceType::plxli);
  EXPECT_EQ(w->file->format, 0);
  EXPECT_EQ(w->file->columnPerChannel, 1);
  EXPECT_EQ(w->file->integerWords, 1);
  EXPECT_EQ(w->signal.channels, 2);
  EXPECT_EQ(w->signal.length, 2u);
  EXPECT_EQ(w->signal.samples, (std::vector<double>{4 * kWord, 8 * kWord, 4 * kWord, 0}));
  EXPECT_EQ(w->signal.markers, (std::vector<std::uint8_t>{0, 0, 1, 2}));
  EXPECT_EQ(w->signal.channelMarkerBits, (std::vector<std::uint8_t>{1, 2}));

  EXPECT_EQ(parsed("0x7FFC", AwgDeviceType::plxli)->signal.samples,
            std::vector<double>{32764 * kWord});
  // 262143 is 0x3FFFF: for this device type the markers lie below a full 16-bit sample, so the low
  // two bits give marker 3 and the upper sixteen, 0xFFFF, give -1.
  const auto shifted = parsed("262143\n", AwgDeviceType::norax);
  EXPECT_EQ(shifted->signal.samples, std::vector<double>{-1 * kWord});
  EXPECT_EQ(shifted->signal.markers, std::vector<std::uint8_t>{3});
  // Octal after a leading 0, signs and text after the number.
  EXPECT_EQ(parsed("010 +4x", AwgDeviceType::plxli)->signal.samples,
            (std::vector<double>{8 * kWord, 4 * kWord}));
}

TEST_F(WaveformFilesTest, LayoutsAndChannelCounts) {
  struct Case {
    const char* content;
    int format;
    int columnPerChannel;
    unsigned channels;
    std::vector<double> samples;
  };
  // In format 0 a single line is one channel of consecutive samples, while in several lines each
  // column is a channel. In format 1 the time column splits the rows into blocks: with times
  // -1e-6, 1e-6, -1e-6, 1e-6 the blocks 0.5, 0.6 and 0.7, 0.8 become two channels, stored
  // interleaved as 0.5, 0.7, 0.6, 0.8. With 0 in place of 1e-6 the same rows stay one channel. In
  // format 2 a value missing at the end of a row reads as 0.
  const Case cases[] = {
      {"0.1 0.2 0.3", 0, 0, 1, {0.1, 0.2, 0.3}},
      {"0.5,1\n-0.5;2\n", 0, 1, 2, {0.5, 1, -0.5, 2}},
      {"0.1,0.2,\n0.3,0.4,\n", 0, 1, 2, {0.1, 0.2, 0.3, 0.4}},
      {"0.1,0.2,", 0, 0, 1, {0.1, 0.2}},
      {"0.1 0.2  % c", 0, 0, 1, {0.1, 0.2}},
      {"0.5,0.25 % first\n0.75,1 %\n", 0, 1, 2, {0.5, 0.25, 0.75, 1}},
      {"% comment\n\n  0.1\t0.2  \r\n%\n0.3 ,0.4\n", 0, 1, 2, {0.1, 0.2, 0.3, 0.4}},
      {"0.1 0.2 0.3\n0.4 0.5 0.6\n0.7 0.8 0.9 1.0\n0.1\n", 0, 1, 3, {}},
      {"% Time (s), Ch1\n-1e-6,0.5\n1e-6,0.6\n-1e-6,0.7\n1e-6,0.8\n", 1, 1, 2,
       {0.5, 0.7, 0.6, 0.8}},
      {"% Time (s), Ch1\n-1e-6,0.5\n0,0.6\n-1e-6,0.7\n0,0.8\n", 1, 1, 1, {0.5, 0.6, 0.7, 0.8}},
      // A first block of positive times is a channel too.
      {"% Time (s), Ch1\n1e-6,0.5\n2e-6,0.6\n-1e-6,0.7\n1e-6,0.8\n", 1, 1, 2,
       {0.5, 0.7, 0.6, 0.8}},
      {"% Time (s); A; B\n0;0.1;0.2\n1e-9\t0.3\t0.4\n", 2, 1, 2, {0.1, 0.2, 0.3, 0.4}},
      {"% Time (s); A; B\n0;0.1\n", 2, 1, 2, {0.1, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    // No samples together with three channels marks the one case that must fail, because its rows
    // hold 3, 3, 4 and 1 values.
    if (c.samples.empty() && c.channels == 3) {
      EXPECT_EQ(failure(c.content), "CSV file 'F' has an inconsistent number of channels");
      continue;
    }
    const auto w = parsed(c.content);
    EXPECT_EQ(w->file->format, c.format);
    EXPECT_EQ(w->file->columnPerChannel, c.columnPerChannel);
    EXPECT_EQ(w->signal.channels, c.channels);
    EXPECT_EQ(w->signal.channelMarkerBits.size(), c.channels);
    EXPECT_EQ(w->signal.samples, c.samples);
    EXPECT_EQ(w->signal.length, c.samples.size() / c.channels);
  }
}

TEST_F(WaveformFilesTest, BadTextFailsNamingFileAndLine) {
  struct Case {
    const char* content;
    AwgDeviceType target;
    const char* text;
  };
  const Case cases[] = {
      {",1,2\n,1,2\n,1,2\n", AwgDeviceType::norax,
       "CSV file 'F' has an inconsistent number of channels"},
      {"1 2\n3\n", AwgDeviceType::norax, "CSV file 'F' has an inconsistent number of channels"},
      {"1 2 3\n4 5\n", AwgDeviceType::norax, "CSV file 'F' has an inconsistent number of channels"},
      // An empty waveform used to compile and its plays were dropped.
      {"", AwgDeviceType::norax, "CSV file 'F' holds no samples"},
      {"% only a comment\n\n  \n", AwgDeviceType::plxli, "CSV file 'F' holds no samples"},
      {"1,2\n3,x\n", AwgDeviceType::norax,
       "wrong value in CSV file 'F' (line 1), only numerical values are allowed"},
      {"65536", AwgDeviceType::plxli, "value in CSV file 'F' (line 0) out of range"},
      {"-1", AwgDeviceType::plxli, "value in CSV file 'F' (line 0) out of range"},
      {"262144", AwgDeviceType::norax, "value in CSV file 'F' (line 0) out of range"},
      {"1\n2\n3\n4\n99999999999", AwgDeviceType::norax,
       "value in CSV file 'F' (line 4) out of range"},
      {"0.5\n1e999\n", AwgDeviceType::norax, "value in CSV file 'F' (line 1) out of range"},
      {"% Time (s), A\n%\nx,0.5\n", AwgDeviceType::norax,
       "wrong value in CSV file 'F' (line 4), only numerical values are allowed"},
      {"% Time (s), A\n-1,0.5\n1,y\n", AwgDeviceType::norax,
       "wrong value in CSV file 'F' (line 2), only numerical values are allowed"},
      // Unequal blocks and surplus values never land on other samples.
      {"% Time (s), A\n-1,0.5\n1,0.6\n-1,0.7\n", AwgDeviceType::norax,
       "CSV file 'F' has an inconsistent number of channels"},
      {"% Time (s), A, B\n0,0.1,0.2\n1,0.3,0.4,0.5\n", AwgDeviceType::norax,
       "CSV file 'F' has an inconsistent number of channels"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    EXPECT_EQ(failure(c.content, c.target), c.text);
  }
  auto missing = wavetable.addWaveformFile("m", 0, (folder.path() / "missing.csv").string());
  try {
    readCsvWaveform(missing, AwgDeviceType::norax);
    ADD_FAILURE() << "no exception";
  } catch (const CsvException& e) {
    EXPECT_NE(std::string(e.what()).find("missing.csv' cannot be read"), std::string::npos);
  }
}

class StopAfter : public CancelCallback {
 public:
  explicit StopAfter(int answers) : answers_(answers) {}
  // The count drops after the comparison: StopAfter(3) answers false at 3, 2 and 1, then true from
  // 0 downwards.
  bool isCancelled() override { return answers_-- <= 0; }

 private:
  int answers_;
};

TEST_F(WaveformFilesTest, FoldersAreSearchedInSortedOrderAndDispatchedByExtension) {
  namespace fs = boost::filesystem;
  fs::create_directories(folder.path() / "waves" / "sub");
  fs::create_directories(folder.path() / "waves" / ".cache");
  folder.write("waves/sub/a.csv", "0.5\n");
  folder.write("waves/a.csv", "0.25\n");
  folder.write("waves/b.txt", "0.1\n");
  folder.write("waves/.cache/c.csv", "0.1\n");
  folder.write("waves/d.wave16", "xx");
  folder.write("waves/e.dat", "1");
  folder.write("waves/A.CSV", "1");
  // 0x7FFC, 0x8000, 0x0003 and an odd byte.
  folder.write("waves/r.bin", std::string("\xFC\x7F\x00\x80\x03\x00\x01", 7));

  const auto names = loadWaveforms(wavetable,
                                   {(folder.path() / "waves").string(),
                                    (folder.path() / "nothing").string()},
                                   folder.path() / "waves" / ".cache", nullptr);
  // Names come in path order: sub sorts after r.bin, so its a is last. The missing folder is
  // passed over, the cache folder is left out, and A.CSV, d.wave16 and e.dat give no waveform.
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "r", "a"}));
  const auto a = wavetable.getWaveform("a");
  EXPECT_EQ(a->file->path, (folder.path() / "waves" / "a.csv").string());
  EXPECT_TRUE(a->notUnique);
  EXPECT_EQ(a->kind, 0);
  EXPECT_TRUE(a->signal.samples.empty());
  const auto r = wavetable.getWaveform("r");
  EXPECT_EQ(r->kind, 1);
  // The third word, 0x0003, is sample 0 with markers 3, and the odd seventh byte gives no sample.
  EXPECT_EQ(r->signal.samples, (std::vector<double>{32764 * kWord, -32768 * kWord, 0}));
  EXPECT_EQ(r->signal.markers, (std::vector<std::uint8_t>{0, 0, 3}));
  EXPECT_EQ(r->signal.channelMarkerBits, std::vector<std::uint8_t>{3});

  // Loading reads the text once and keeps it.
  wavetable.loadWaveform(a);
  EXPECT_EQ(a->signal.samples, std::vector<double>{0.25});
  // With the file gone a second read could not succeed, so the next load has to keep the samples
  // already there.
  fs::remove(a->file->path);
  wavetable.loadWaveform(a);
  EXPECT_EQ(a->signal.samples, std::vector<double>{0.25});

  Wavetable other(norax, 0, 0, L"");
  // No cache folder is named here, so .cache/c.csv is found first; a.csv was removed above, so b
  // follows. Cancelling ends the search without an exception and returns the names found so far.
  const auto stopped = loadWaveforms(other, {(folder.path() / "waves").string()}, {},
                                     std::make_shared<StopAfter>(3));
  EXPECT_EQ(stopped, (std::vector<std::string>{"c", "b"}));
}

TEST_F(WaveformFilesTest, TextErrorsReachTheWavetableCaller) {
  const auto path = folder.write("bad.csv", "0.5\nnope\n");
  auto bad = wavetable.addWaveformFile("bad", 0, path.string());
  try {
    wavetable.loadWaveform(bad);
    ADD_FAILURE() << "no exception";
  } catch (const WavetableException& e) {
    EXPECT_EQ(std::string(e.what()), "wrong value in CSV file '" + path.string() +
                                         "' (line 1), only numerical values are allowed");
  }
  // The valid 0.5 of the first line must not stay behind as a partly read waveform.
  EXPECT_TRUE(bad->signal.samples.empty());
}

// Guards against reading a text file whole however large it is: one larger
// than any compilable waveform is refused before a byte of it is read.
TEST_F(WaveformFilesTest, TextFilesTooLargeToCompileAreRefusedUnread) {
  const auto path = folder.write("huge.csv", "0.5\n");
  boost::filesystem::resize_file(path, kMaxTextWaveformBytes + 1);  // sparse
  auto huge = wavetable.addWaveformFile("huge", 0, path.string());
  try {
    wavetable.loadWaveform(huge);
    ADD_FAILURE() << "no exception";
  } catch (const WavetableException& e) {
    EXPECT_EQ(std::string(e.what()), "waveform file '" + path.string() + "' has 536870913 bytes, "
                                     "more than the 536870912 bytes allowed.");
  }
  EXPECT_TRUE(huge->signal.samples.empty());
}

}  // namespace
}  // namespace qvn::korl
