/*
 * Checks the names given to impedance modes, inputs and steps, the check of a trace's lists, and
 * the JSON form of a calibration in both directions. Writer tests build a calibration by hand and
 * compare the text byte for byte; round-trip tests parse that text into a second object. Reader
 * tests pass literal JSON and a device name to the parser, then look at the stored fields, at the
 * captured log and at what an earlier state kept. Slots are indices into zData, and a NaN value
 * there stands for a point that was not measured.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <boost/property_tree/ptree.hpp>
#include <nlohmann/json.hpp>

#include "foundation/exception.hpp"
#include "modules/impedance/impedance_calibration.hpp"
#include "support/log_capture.hpp"

namespace qvn {
namespace {

// NaN compares unequal to itself, so the tests ask std::isnan wherever this value is expected
// back; EXPECT_EQ would fail even on a correct result.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

std::vector<std::uint8_t> bytes(const std::string& text) { return {text.begin(), text.end()}; }

// Starts from an empty buffer, so the returned text holds nothing but what the writer put there.
// An exception of the writer passes through to the caller.
std::string jsonOf(const ImpedanceCalibration& calibration) {
  std::vector<std::uint8_t> out;
  writeCalibTraceJSON(calibration, out);
  return std::string(out.begin(), out.end());
}

// Returns "" when the call does not throw, so comparing with a non-empty text also proves that an
// exception came. Exceptions not derived from std::exception pass through and fail the test.
std::string messageOf(const std::function<void()>& call) {
  try {
    call();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

// Two points with slots 0 and 2 filled and slot 4 emptied; the slots not named here keep the NaN
// values of the constructor. That gives three cases in one trace: written with values, written as
// an empty list, and left out.
ImpedanceCalibTrace smallTrace() {
  ImpedanceCalibTrace trace("t", 2);
  trace.frequency = {1000, 2000};
  trace.voltageRanges = {1.0f};
  trace.currentRanges = {0.01f, 0.001f};
  trace.zData[0] = {{1, 2}, {3, 4}};
  trace.zData[2] = {{5, 6}, {7, 8}};
  trace.zData[4] = {};
  return trace;
}

// The numbers have gaps: mode 9 lies between LLL and INTERNAL and throws, and step 5 throws
// although 4 and 8 have names.
TEST(ImpedanceTextsTest, NumbersAndTheirTexts) {
  const std::pair<std::uint32_t, const char*> modes[] = {
      {0, "NONE"}, {3, "SO"}, {7, "SOL"}, {8, "LLL"}, {16, "INTERNAL"}};
  for (const auto& [mode, text] : modes) {
    EXPECT_EQ(impedanceCalibrationModeToString(mode), text);
  }
  EXPECT_EQ(messageOf([] { impedanceCalibrationModeToString(9); }), "Unknown compensation mode.");
  EXPECT_EQ(impedanceCurrentInputNumberToString(0), "CURRENTINPUT1");
  EXPECT_EQ(impedanceVoltageInputNumberToString(0), "VOLTAGEINPUT1");
  EXPECT_EQ(impedanceVoltageInputNumberToString(9), "AUXIN2");
  EXPECT_EQ(messageOf([] { impedanceCurrentInputNumberToString(1); }),
            "Invalid number for impedance input.");
  const std::pair<std::uint32_t, const char*> steps[] = {
      {0, "SHORT"}, {1, "OPEN"}, {2, "LOAD"}, {3, "LOAD1"}, {4, "LOAD2"},
      {8, "COMMONMODE"}, {9, "SHORT2PT"}, {10, "LOAD2PT"}};
  for (const auto& [index, text] : steps) {
    EXPECT_EQ(impedanceStep2String(7, index), text);
  }
  // The name of a step depends on the mode as well as on the index: index 0 is SHORT in mode 7 and
  // LOAD0 in mode 8.
  EXPECT_EQ(impedanceStep2String(8, 0), "LOAD0");
  EXPECT_EQ(impedanceStep2String(8, 2), "LOAD2");
  EXPECT_EQ(messageOf([] { impedanceStep2String(7, 5); }),
            "Unhandled zIndex when making POINTS XY identifier.");
}

// A trace built for n points starts with n NaN values in its frequency list and in its slots.
// checkData then repairs or refuses a trace, depending on what is missing.
TEST(CalibTraceTest, ConstructionAndCheckData) {
  const ImpedanceCalibTrace trace("x", 3);
  EXPECT_EQ(trace.frequency.size(), 3u);
  EXPECT_TRUE(std::isnan(trace.frequency[2]));
  EXPECT_TRUE(std::isnan(trace.zData[5][1].imag()));
  EXPECT_EQ(trace.extVoltageGain, 1.0f);

  ImpedanceCalibTrace empty;
  EXPECT_FALSE(empty.checkData());
  ImpedanceCalibTrace odd = smallTrace();
  // One value for two frequencies. checkData accepts the trace but replaces the whole slot by two
  // NaN values: the (1, 1) given here is dropped, not padded, while slot 0 with its matching
  // length stays as it is.
  odd.zData[1] = {{1, 1}};
  EXPECT_TRUE(odd.checkData());
  EXPECT_EQ(odd.zData[1].size(), 2u);
  EXPECT_TRUE(std::isnan(odd.zData[1][0].real()));
  EXPECT_EQ(odd.zData[0][1], std::complex<double>(3, 4));
  // Installed only now, after the call on the empty trace above, so the message looked for below
  // belongs to the call with the missing voltage ranges. A missing range list cannot be refilled
  // with NaN as a slot can, so that call returns false.
  const test::LogCapture log;
  odd.voltageRanges.clear();
  EXPECT_FALSE(odd.checkData());
  EXPECT_TRUE(log.contains("Calib trace is invalid as some data is missing."));
}

TEST(WriteCalibTraceJsonTest, WithoutTracesEightLines) {
  ImpedanceCalibration calibration;
  calibration.mode = 99;  // not written without traces
  EXPECT_EQ(jsonOf(calibration),
            "{\n  \"HEADER\":\n  {\n  },\n  \"TRACES\":\n  [\n  ]\n}\n");
}

// Compares the complete text, so a change of indentation, separator, member order or number format
// fails here.
TEST(WriteCalibTraceJsonTest, LayoutNumbersAndSlotOrder) {
  ImpedanceCalibration calibration;
  calibration.mode = 7;
  // The quotes, the backslash and the tab have to be escaped; the two bytes of the UTF-8 letter
  // pass through unchanged.
  calibration.comment = "a \"b\" c\\d\te\xc3\xa4";
  calibration.compDelay = {0.0001, 1e-05};
  // Numbers are written with eight significant digits: 123456789 becomes 1.2345679e+08, and the
  // float 0.01 of the current ranges becomes 0.0099999998.
  calibration.freqLimit4T = {{0.01, 10000000.0}, {0.001, 123456789.0}};
  ImpedanceCalibTrace trace = smallTrace();
  trace.zData[1] = {{kNaN, 0}, {1, 1}};  // a NaN real part: left out
  calibration.traces = {trace};
  const std::string json = jsonOf(calibration);
  // Two separators are in use: " ," between list items such as ranges, delays and trace points,
  // and ", " inside a pair and between the pairs of a frequency limit. LOAD comes before SHORT
  // because slot 2 is written before slot 0.
  const char* expected =
      "{\n"
      "  \"HEADER\":\n  {\n"
      "    \"MODE\": \"SOL\",\n    \"VERSION\": 1,\n    \"TIME\": \"\",\n    \"DEVICE\": \"\",\n"
      "    \"COMMENT\": \"a \\\"b\\\" c\\\\d\\te\xc3\xa4\",\n    \"PREAMP\": \"\",\n"
      "    \"LASTINTERNALCALIB\": \"\",\n    \"START\": 1000,\n    \"STOP\": 10000,\n"
      "    \"POINTS\": 2,\n    \"COMPDELAY\": [0.0001 ,1e-05],\n"
      "    \"FREQLIMIT4T\": [[0.01, 10000000], [0.001, 1.2345679e+08]],\n"
      "    \"FREQLIMIT2T\": [],\n    \"CURRENTINPUT\": \"CURRENTINPUT1\",\n"
      "    \"VOLTAGEINPUT\": \"VOLTAGEINPUT1\"\n"
      "  },\n"
      "  \"TRACES\":\n  [\n    {\n"
      "      \"CONDITION\":\n      {\n"
      "        \"FLAGS\": 0,\n        \"VOLTAGECHANNEL\": 0,\n        \"VOLTAGERANGES\": [1],\n"
      "        \"CURRENTCHANNEL\": 0,\n        \"CURRENTRANGES\": [0.0099999998 ,0.001],\n"
      "        \"OUTPUTCHANNEL\": 0,\n        \"EXTVOLTAGEGAIN\": 1,\n        \"EXTCURRENTGAIN\": 1,\n"
      "        \"VOLTAGEOFFSET\": 0,\n        \"CURRENTOFFSET\": 0,\n        \"SHORTRL\": [0, 0],\n"
      "        \"OPENRC\": [0, 0],\n        \"LOADRC\": [0, 0],\n        \"SHORT2TRL\": [0, 0],\n"
      "        \"OPEN2TRC\": [0, 0],\n        \"LOAD2TRC\": [0, 0]\n"
      "      },\n"
      "      \"TRACE\":\n      {\n"
      "        \"FREQUENCY\": [1000 ,2000],\n"
      "        \"LOAD\": [[5, 6] ,[7, 8]],\n"
      "        \"SHORT\": [[1, 2] ,[3, 4]],\n"
      "        \"SHORT2PT\": []\n"
      "      }\n"
      "    }\n  ]\n}\n";
  EXPECT_EQ(json, expected);

  // Mode 8 renames the slots, and emptied slots are written as [] instead of being left out, so
  // their order shows: 2, 1, 0, then 3. LOAD2PT is followed directly by a line break, without a
  // comma, and so is the last member.
  calibration.mode = 8;
  calibration.traces[0].zData = {};
  const std::string lll = jsonOf(calibration);
  const std::size_t load2 = lll.find("\"LOAD2\": []");
  const std::size_t load1 = lll.find("\"LOAD1\": []");
  const std::size_t load0 = lll.find("\"LOAD0\": []");
  const std::size_t common = lll.find("\"COMMONMODE\": []");
  EXPECT_TRUE(load2 < load1 && load1 < load0 && load0 < common) << lll;
  EXPECT_NE(lll.find("\"LOAD2PT\": []\n"), std::string::npos);
}

// The writer must find the texts of the mode and of the inputs before it touches the buffer.
// Otherwise a failing call would leave a caller with half a document in place of the earlier
// bytes.
TEST(WriteCalibTraceJsonTest, AModeOrInputWithoutTextLeavesOutAsItWas) {
  ImpedanceCalibration calibration;
  calibration.traces = {smallTrace()};
  std::vector<std::uint8_t> out = bytes("kept");
  calibration.mode = 9;
  EXPECT_EQ(messageOf([&] { writeCalibTraceJSON(calibration, out); }), "Unknown compensation mode.");
  // A mode with a text again, so the next exception can come only from the voltage input.
  calibration.mode = 0;
  calibration.voltageInput = 3;
  EXPECT_EQ(messageOf([&] { writeCalibTraceJSON(calibration, out); }),
            "Invalid number for impedance input.");
  EXPECT_EQ(out, bytes("kept"));
  calibration.voltageInput = 8;
  // A trace built for one point has NaN in its slots, so they are left out and FREQUENCY becomes
  // the last member of its object.
  calibration.traces = {ImpedanceCalibTrace("x", 1)};
  calibration.traces[0].frequency.clear();
  EXPECT_NE(jsonOf(calibration).find("\"FREQUENCY\": []\n      }"), std::string::npos)
      << "no comma when no slot follows";
}

// The numbers chosen here survive the eight digits of the writer, which is why the values read
// back can be compared exactly.
TEST(ParseCalibTraceJsonTest, WhatIsWrittenReadsBack) {
  ImpedanceCalibration written;
  written.mode = 7;
  written.device = "dev1234";
  written.time = "today";
  // The quotes come back as they were, but the reader turns & into &amp;, so a comment holding &
  // differs after one round trip.
  written.comment = "R&D \"x\"";
  written.start = 12.5;
  written.points = 2;
  written.compDelay = {1e-9, 2e-9};
  written.writeDefaultFrequencyLimits();
  written.currentInput = 8;
  written.voltageInput = 9;
  ImpedanceCalibTrace trace = smallTrace();
  trace.flags = 0x4001;
  trace.shortRL = {1.5, 2.5};
  trace.open2TRC = {3, 4};
  // The NaN real part of the first point makes the writer leave slot 3 out, while the empty slot 4
  // is written as []. Neither has a value per frequency, so both come back as two NaN values.
  trace.zData[3] = {{kNaN, 1}, {2, 2}};
  written.traces = {trace, trace};
  std::vector<std::uint8_t> text;
  writeCalibTraceJSON(written, text);

  ImpedanceCalibration read;
  // Five earlier traces that must be gone afterwards: the parser replaces the list, it does not
  // append to it.
  read.traces.resize(5);
  parseCalibTraceJSON(read, text, "DEV1234");
  EXPECT_EQ(read.mode, 7u);
  EXPECT_EQ(read.device, "dev1234");
  EXPECT_EQ(read.comment, "R&amp;D \"x\"");
  EXPECT_EQ(read.start, 12.5);
  EXPECT_EQ(read.compDelay, written.compDelay);
  EXPECT_EQ(read.freqLimit2T, written.freqLimit2T);
  EXPECT_EQ(read.currentInput, 8);
  EXPECT_EQ(read.voltageInput, 9);
  ASSERT_EQ(read.traces.size(), 2u);
  // The second of two equal traces, so a reader that mixed or lost members after the first one
  // would show. The label "t" is not part of the JSON and comes back empty.
  const ImpedanceCalibTrace& back = read.traces[1];
  EXPECT_EQ(back.label, "");
  EXPECT_EQ(back.flags, 0x4001u);
  EXPECT_EQ(back.shortRL, trace.shortRL);
  EXPECT_EQ(back.open2TRC, trace.open2TRC);
  EXPECT_EQ(back.currentRanges, trace.currentRanges);
  EXPECT_EQ(back.frequency, trace.frequency);
  EXPECT_EQ(back.zData[0], trace.zData[0]);
  for (const std::size_t slot : {3, 4}) {
    EXPECT_EQ(back.zData[slot].size(), 2u);
    EXPECT_TRUE(std::isnan(back.zData[slot][1].real()))
        << "slots left out or of another length come back as NaN";
  }
  EXPECT_EQ(back.interpolators[0].slopes.size(), 2u) << "interpolators are built";
}

// A value never measured (NaN) was written as nan, which is no JSON: the saved
// file could not be read back and its load kept the old compensation.
TEST(ParseCalibTraceJsonTest, ValuesNeverMeasuredReadBackAsNaN) {
  ImpedanceCalibration written;
  written.start = kNaN;
  written.compDelay = {kNaN, 2e-9};
  ImpedanceCalibTrace trace = smallTrace();
  trace.frequency[1] = kNaN;
  trace.currentRanges[1] = std::numeric_limits<float>::quiet_NaN();
  trace.voltageOffset = -kNaN;
  trace.loadRC = {kNaN, kNaN};
  trace.zData[0][1] = {3, kNaN};  // a NaN imaginary part keeps the slot
  written.traces = {trace};
  const std::string json = jsonOf(written);
  // Asks an independent parser whether the text is valid JSON; the reader under test might accept
  // more than the grammar allows.
  EXPECT_TRUE(nlohmann::json::accept(json)) << json;

  ImpedanceCalibration read;
  parseCalibTraceJSON(read, bytes(json), "dev1");
  // Stops the test here when the trace was dropped, since the lines below index the list.
  ASSERT_EQ(read.traces.size(), 1u) << json;
  const ImpedanceCalibTrace& back = read.traces[0];
  EXPECT_TRUE(std::isnan(read.start));
  EXPECT_TRUE(std::isnan(read.compDelay[0]));
  EXPECT_EQ(read.compDelay[1], 2e-9);
  EXPECT_EQ(back.frequency[0], 1000);
  EXPECT_TRUE(std::isnan(back.frequency[1]));
  EXPECT_TRUE(std::isnan(back.currentRanges[1]));
  EXPECT_TRUE(std::isnan(back.voltageOffset));
  EXPECT_TRUE(std::isnan(back.loadRC.first) && std::isnan(back.loadRC.second));
  EXPECT_EQ(back.zData[0][1].real(), 3);
  EXPECT_TRUE(std::isnan(back.zData[0][1].imag()));
}

// One document for many reader rules: member names match in upper or lower case, a single number
// serves as a list of one, a repeated HEADER replaces the earlier one, and repeated TRACES lists
// add up. Of the three traces given, the middle one has a plain number as FREQUENCY and is
// dropped.
TEST(ParseCalibTraceJsonTest, ReaderTable) {
  // LOAD2TRC is missing, so the two SHORT2TRL and OPEN2TRC pairs given here are overridden: the
  // two-terminal pairs are taken from the four-terminal ones, for example SHORT2TRL from [1, 2]
  // instead of [7, 8].
  const std::string condition =
      R"("condition": {"VoltageRanges": 2, "currentRanges": [1], "ShortRL": [1, 2],
          "OPENRC": [3, 4], "LOADRC": [5, 6], "SHORT2TRL": [7, 8], "OPEN2TRC": [9, 10]})";
  // Seven FREQLIMIT4T pairs are one short of the eight a table needs. In "short" the entry [3] is
  // no pair and is logged, and three entries do not fit two frequencies, so the slot ends as two
  // NaN values.
  const std::string json =
      R"({"header": {"Mode": "SO", "FreqLimit4T": [[1,1],[2,2],[3,3],[4,4],[5,5],[6,6],[7,7]],
                     "FREQLIMIT2T": [[1,1],[2,2],[3,3],[4,4],[5,5],[6,6],[7,7],[8,8]],
                     "COMPDELAY": [1], "compdelay": [2], "unknown": 5},
          "Traces": [{)" + condition + R"(, "trace": {"FREQUENCY": [1, 2],
                     "short": [[1, 2], [3], [5, 6]], "OPEN": [[1, 1], [2, 2]]}},
                     {)" + condition + R"(, "TRACE": {"FREQUENCY": 5}}],
          "HEADER": {"MODE": "LLL", "COMPDELAY": [3]},
          "TRACES": [{)" + condition + R"(, "TRACE": {"FREQUENCY": [7]}}]})";
  const test::LogCapture log(logging::debug);
  ImpedanceCalibration read;
  parseCalibTraceJSON(read, bytes(json), "dev1");
  EXPECT_EQ(read.mode, 8u) << "the second HEADER replaces the first";
  EXPECT_EQ(read.compDelay, std::vector<double>{3});
  EXPECT_EQ(read.freqLimit4T.size(), 8u);
  EXPECT_EQ(read.freqLimit4T[2], ValuePair(0.00001, 1000.0)) << "the defaults";
  EXPECT_TRUE(log.contains(
      "Wrote default frequency limits for setting min current range to calib data."));
  ASSERT_EQ(read.traces.size(), 2u) << "the trace without a FREQUENCY list is dropped";
  const ImpedanceCalibTrace& first = read.traces[0];
  EXPECT_EQ(first.voltageRanges, std::vector<float>{2});
  EXPECT_EQ(first.short2TRL, ValuePair(1, 2)) << "without LOAD2TRC all three are copied";
  EXPECT_EQ(first.load2TRC, ValuePair(5, 6));
  EXPECT_EQ(first.zData[0].size(), 2u);
  EXPECT_TRUE(std::isnan(first.zData[0][0].real())) << "three values for two frequencies";
  EXPECT_EQ(first.zData[1][1], std::complex<double>(2, 2));
  EXPECT_TRUE(log.contains("Illegal impedance value in JSON."));
  EXPECT_EQ(read.traces[1].frequency, std::vector<double>{7});

  // Parsed into the same object: a document without TRACES empties the list, and a header without
  // MODE sets the mode from 8 back to 0.
  parseCalibTraceJSON(read, bytes(R"({"HEADER": {"FREQLIMIT4T": [[1], 2]}})"), "dev1");
  EXPECT_TRUE(log.contains("Illegal data pair in JSON."));
  EXPECT_TRUE(read.traces.empty());
  EXPECT_EQ(read.mode, 0u);
}

// Both member orders must behave alike, so the device can be compared only once the whole header
// is read. The comparison ignores case: "DEV2" accepts the data of "dev2", "dev1" does not.
TEST(ParseCalibTraceJsonTest, InternalDataBelongsToTheDeviceInUse) {
  const std::string deviceFirst = R"({"HEADER": {"DEVICE": "dev2", "MODE": "INTERNAL"}})";
  const std::string modeFirst = R"({"HEADER": {"MODE": "INTERNAL", "DEVICE": "dev2"}})";
  for (const std::string& json : {deviceFirst, modeFirst}) {
    ImpedanceCalibration read;
    EXPECT_EQ(messageOf([&] { parseCalibTraceJSON(read, bytes(json), "dev1"); }),
              "Internal calibration cannot be transferred between devices.")
        << json;
    EXPECT_EQ(read.mode, 0u) << "the header is not stored";
    parseCalibTraceJSON(read, bytes(json), "DEV2");
    EXPECT_EQ(read.mode, 16u);
  }
}

// The stream reads a signed text into an unsigned field as its wrapped value:
// a VOLTAGECHANNEL of -1 went to the device as channel 4294967295.
TEST(ParseCalibTraceJsonTest, UnsignedNumbersRefuseASign) {
  // Adds the ranges and a frequency that a trace needs to be kept, so the outcome depends on the
  // one member under test.
  const auto withCondition = [](const std::string& member) {
    return R"({"TRACES": [{"CONDITION": {)" + member +
           R"(, "VOLTAGERANGES": [1], "CURRENTRANGES": [1]}, "TRACE": {"FREQUENCY": [1]}}]})";
  };
  // A minus sign is refused inside a quoted text too: -4294967295 would wrap to 1, a harmless
  // looking channel. The last row is one above the largest 32-bit value.
  const std::string refused[] = {
      R"({"HEADER": {"VERSION": -1}})",
      withCondition(R"("FLAGS": -2)"),
      withCondition(R"("VOLTAGECHANNEL": -1)"),
      withCondition(R"("CURRENTCHANNEL": "-4294967295")"),
      withCondition(R"("OUTPUTCHANNEL": -1)"),
      withCondition(R"("VOLTAGECHANNEL": 4294967296)"),
  };
  for (const std::string& json : refused) {
    ImpedanceCalibration read;
    EXPECT_THROW(parseCalibTraceJSON(read, bytes(json), "dev1"),
                 boost::property_tree::ptree_bad_data)
        << json;
    EXPECT_TRUE(read.traces.empty()) << json;
  }
  // The limits of the refusal: 4294967295 itself is accepted, and so is a leading plus sign.
  ImpedanceCalibration read;
  parseCalibTraceJSON(read, bytes(withCondition(R"("VOLTAGECHANNEL": 4294967295, "FLAGS": "+7")")),
                      "dev1");
  ASSERT_EQ(read.traces.size(), 1u);
  EXPECT_EQ(read.traces[0].voltageChannel, 4294967295u);
  EXPECT_EQ(read.traces[0].flags, 7u);
}

// What a failure keeps depends on how far the parser got. A syntax error is logged and changes
// nothing, an exception from inside a header comes after the traces were cleared, and a header is
// stored only when it is complete.
TEST(ParseCalibTraceJsonTest, FailuresKeepWhatWasStoredBefore) {
  ImpedanceCalibration read;
  read.comment = "before";
  read.traces.resize(1);
  const test::LogCapture log;
  parseCalibTraceJSON(read, bytes(R"({"HEADER": {)"), "dev1");
  EXPECT_EQ(read.comment, "before");
  EXPECT_EQ(read.traces.size(), 1u) << "a syntax error changes nothing";
  EXPECT_EQ(log.lines().size(), 1u);
  // Empty input is treated like the syntax error before it: no exception, and the earlier trace
  // stays.
  parseCalibTraceJSON(read, {}, "dev1");
  EXPECT_EQ(read.traces.size(), 1u);

  EXPECT_EQ(messageOf([&] {
              parseCalibTraceJSON(read, bytes(R"({"HEADER": {"CURRENTINPUT": "AUX"}})"), "d");
            }),
            "Invalid input type for current input.");
  EXPECT_TRUE(read.traces.empty());
  EXPECT_EQ(read.comment, "before");
  EXPECT_EQ(messageOf([&] {
              parseCalibTraceJSON(read, bytes(R"({"HEADER": {"VOLTAGEINPUT": "x"}})"), "d");
            }),
            "Invalid input type for voltage input.");
  // The first header ends without a fault and is stored, then "1x" fails as a number in the
  // second. The object therefore holds "c" although the call threw.
  EXPECT_THROW(parseCalibTraceJSON(
                   read, bytes(R"({"HEADER": {"COMMENT": "c"}, "HEADER": {"START": "1x"}})"), "d"),
               boost::property_tree::ptree_bad_data);
  EXPECT_EQ(read.comment, "c") << "the finished first header was stored";
}

}  // namespace
}  // namespace qvn
