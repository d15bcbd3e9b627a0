/*
 * Pins down how node paths and their dotted suffixes are taken apart. The first test reads device
 * names and numeric indices from single path levels, the second splits text into path, signal and
 * operations and joins it again, and the third reads trigger bits through signal numbers. The
 * tests share no state; the table rows carry their whole input and expectation, and the trace
 * names the row that failed.
 */
#include <gtest/gtest.h>

#include <boost/lexical_cast.hpp>

#include <deque>
#include <string>
#include <vector>

#include "foundation/exception.hpp"
#include "nodedata/select_signal.hpp"
#include "paths/path_helpers.hpp"
#include "session/path_signal_pair.hpp"

namespace qvn {
namespace {

TEST(PathLevels, DevicesAndIndicesOfLevels) {
  EXPECT_EQ(extractDeviceFromPath("/DEV8/Demods"), "dev8");
  EXPECT_EQ(extractDeviceFromPath("/dev/demods/0"), "");
  EXPECT_EQ(extractDeviceFromPath("/qv/about/revision"), "");

  // Levels count from 0 and empty ones are skipped, so in both spellings dev1 is level 0, demods
  // level 1 and 7 level 2.
  EXPECT_EQ(extractIndexFromPathLevel("/dev1/demods/7/sample", 2), 7u);
  EXPECT_EQ(extractIndexFromPathLevel("//dev1///demods/7", 2), 7u);
  EXPECT_EQ(extractIndexFromPathLevel("/a/18446744073709551615", 1), 18446744073709551615u);
  struct Row {
    std::string path;
    std::uint64_t level;
    std::string message;
  };
  const std::vector<Row> rows{
      {"/dev1/demods/7/sample", 4, "Index not found at level 4 in path /dev1/demods/7/sample"},
      {"/dev1/demods/7/sample", 1, "Invalid index string at level 1 in path /dev1/demods/7/sample"},
      {"/dev1/demods/-7", 2, "Invalid index string at level 2 in path /dev1/demods/-7"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.message);
    try {
      extractIndexFromPathLevel(row.path, row.level);
      ADD_FAILURE() << "accepted";
    } catch (const QVAPIException& e) {
      EXPECT_EQ(std::string(e.what()), row.message);
    }
  }
  // One above the largest 64-bit value. The text is all digits, so it fails in the number
  // conversion and surfaces as a different exception type than the rows above.
  EXPECT_THROW(extractIndexFromPathLevel("/a/18446744073709551616", 1), boost::bad_lexical_cast);
}

TEST(PathSignalPair, ParsesPathSignalAndOperations) {
  struct Row {
    PathSignalPair pair;
    std::string path;
    std::string signal;
    std::string signalText;
    std::deque<std::string> operations;
    std::string text;
  };
  // The same suffix is read differently by path: avg is an operation on a demodulator sample, but
  // the signal itself on /local/a. An empty signal is dropped when the text is joined, so a..b
  // comes back as a.b.
  const std::vector<Row> rows{
      {PathSignalPair("/dev1/demods/0/sample.x.avg"), "/dev1/demods/0/sample", "x", "x.avg",
       {"avg"}, "/dev1/demods/0/sample.x.avg"},
      {PathSignalPair("/dev1/demods/0/sample.avg"), "/dev1/demods/0/sample", "", "avg", {"avg"},
       "/dev1/demods/0/sample.avg"},
      {PathSignalPair("/local/a.avg"), "/local/a", "avg", "avg", {}, "/local/a.avg"},
      {PathSignalPair("a..b"), "a", "", "b", {"b"}, "a.b"},
      {PathSignalPair("/dev1/demods/0/sample", "x.fft.pwr"), "/dev1/demods/0/sample", "x",
       "x.fft.pwr", {"fft", "pwr"}, "/dev1/demods/0/sample.x.fft.pwr"},
      {PathSignalPair("/dev1/demods/0/sample"), "/dev1/demods/0/sample", "", "", {},
       "/dev1/demods/0/sample"},
      {PathSignalPair(""), "", "", "", {}, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(row.pair.path, row.path);
    EXPECT_EQ(row.pair.signal, row.signal);
    EXPECT_EQ(row.pair.signalText, row.signalText);
    EXPECT_EQ(row.pair.operations, row.operations);
    EXPECT_EQ(row.pair.toString(), row.text);
  }
}

TEST(TriggerBitSignal, BitsOfTheTriggerWordAsSignals) {
  // Signal 100 is bit 0 of the word: 5 is binary 101, so 100 gives 1 and 101 gives 0.
  EXPECT_EQ(triggerBitSignal(5, 100), 1u);
  EXPECT_EQ(triggerBitSignal(5, 101), 0u);
  // Signal 118 yields a six-bit field rather than one bit: 0xFC0000 shifted right by 18 is 0x3F.
  // Numbers below 100 are refused.
  EXPECT_EQ(triggerBitSignal(0xFC0000, 118), 0x3Fu);
  EXPECT_THROW(triggerBitSignal(5, 99), QVAPIException);
}

}  // namespace
}  // namespace qvn
