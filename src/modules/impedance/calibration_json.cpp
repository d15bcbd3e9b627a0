/*
 * Turns an impedance calibration into indented JSON text and reads such text back. Writing starts
 * at writeCalibTraceJSON: writeHeader and writeTrace format the fields as strings and collect them
 * in one JsonLines buffer. Reading starts at parseCalibTraceJSON, which has the text checked and
 * parsed into a property tree, then hands the HEADER and TRACES members to readHeader and
 * readTraces. The readers match member names ignoring case and take them in whatever order they
 * come; unknown names are skipped. Broken syntax is logged, whereas a number that cannot be
 * converted throws to the caller.
 */
#include <cmath>
#include <cstdio>
#include <limits>
#include <sstream>
#include <string>

#include <boost/algorithm/string/predicate.hpp>
#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include "foundation/exception.hpp"
#include "foundation/input_bounds.hpp"
#include "foundation/logging/log_record.hpp"
#include "foundation/text_escaping.hpp"
#include "modules/impedance/impedance_calibration.hpp"

namespace qvn {
namespace {

namespace pt = boost::property_tree;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Slots in the order the writer puts them.
constexpr std::size_t kWrittenSlots[] = {2, 1, 0, 3, 4, 5};

// JSON has no NaN (a value never measured) nor infinity (a division by a
// current that read 0): NaN is written as null and an infinity as a text
// (a number beyond the range of a double is refused by some readers), so
// that every JSON reader takes the file and it reads back as written.
constexpr const char* kInfinity = "Infinity";
constexpr const char* kNegativeInfinity = "-Infinity";

std::string number(double value) {
  if (std::isnan(value)) {
    return "null";
  }
  if (std::isinf(value)) {
    return std::string("\"") + (value > 0 ? kInfinity : kNegativeInfinity) + "\"";
  }
  char text[32];
  // Eight significant digits are kept, so 1234567.891 comes out as 1234567.9 and a value read back
  // can differ from the original in its further digits. The longest result, such as
  // -1.2345678e-308, fits the buffer easily.
  std::snprintf(text, sizeof(text), "%.8g", value);
  return text;
}

// A JSON string: quotes, backslashes and control characters escaped, every
// other byte as it is.
std::string quoted(const std::string& text) {
  std::string out = "\"";
  for (const char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          char escape[8];
          std::snprintf(escape, sizeof(escape), "\\u%04x", static_cast<unsigned>(c));
          out += escape;
        } else {
          out += c;
        }
    }
  }
  return out + "\"";
}

// An empty vector gives [] and the values 1 and 2 give [1 ,2]; the blank before the comma is
// ordinary JSON white space.
template <class T>
std::string numberList(const std::vector<T>& values) {
  std::string out = "[";
  for (std::size_t i = 0; i < values.size(); ++i) {
    out += (i == 0 ? "" : " ,") + number(values[i]);
  }
  return out + "]";
}

std::string pair(double first, double second) {
  return "[" + number(first) + ", " + number(second) + "]";
}

std::string pairList(const std::vector<ValuePair>& pairs) {
  std::string out = "[";
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    out += (i == 0 ? "" : ", ") + pair(pairs[i].first, pairs[i].second);
  }
  return out + "]";
}

// Complex values become pairs of real and imaginary part, the form readTraceData expects: 1+2i is
// written as [1, 2].
std::string complexList(const ComplexList& values) {
  std::string out = "[";
  for (std::size_t i = 0; i < values.size(); ++i) {
    out += (i == 0 ? "" : " ,") + pair(values[i].real(), values[i].imag());
  }
  return out + "]";
}

// Lines of the text, two spaces of indentation per level.
class JsonLines {
 public:
  // The text must already be JSON, as number(), quoted() or a list helper returns it, since just
  // the key is quoted here. The caller has to say which member is the last, because JSON allows no
  // comma after it.
  void value(int level, const std::string& key, const std::string& text, bool last) {
    line(level, quoted(key) + ": " + text + (last ? "" : ","));
  }
  // Keeps no record of the open bracket. The caller writes the closing one through line() at the
  // same level, with a comma if another member follows.
  void open(int level, const std::string& key, const char* bracket) {
    line(level, quoted(key) + ":");
    line(level, bracket);
  }
  void line(int level, const std::string& text) {
    text_.append(2 * level, ' ');
    text_ += text;
    text_ += '\n';
  }
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

// The fields are formatted into an array first so that the loop can tell the last one, which goes
// without a comma. A field added here also needs a branch in readHeader, or it is skipped on
// reading.
void writeHeader(JsonLines& out, const ImpedanceCalibration& c) {
  const std::pair<const char*, std::string> members[] = {
      {"MODE", quoted(impedanceCalibrationModeToString(c.mode))},
      {"VERSION", std::to_string(c.version)},
      {"TIME", quoted(c.time)},
      {"DEVICE", quoted(c.device)},
      {"COMMENT", quoted(c.comment)},
      {"PREAMP", quoted(c.preamp)},
      {"LASTINTERNALCALIB", quoted(c.lastInternalCalib)},
      {"START", number(c.start)},
      {"STOP", number(c.stop)},
      {"POINTS", std::to_string(c.points)},
      {"COMPDELAY", numberList(c.compDelay)},
      {"FREQLIMIT4T", pairList(c.freqLimit4T)},
      {"FREQLIMIT2T", pairList(c.freqLimit2T)},
      {"CURRENTINPUT", quoted(impedanceCurrentInputNumberToString(c.currentInput))},
      {"VOLTAGEINPUT", quoted(impedanceVoltageInputNumberToString(c.voltageInput))},
  };
  for (std::size_t i = 0; i < std::size(members); ++i) {
    out.value(2, members[i].first, members[i].second, i + 1 == std::size(members));
  }
}

// A single NaN in a real part keeps the whole slot out of the file. A NaN in an imaginary part
// alone does not and is written as null. An empty slot passes too and is written as [].
bool isWritten(const ComplexList& slot) {
  for (const std::complex<double>& value : slot) {
    if (std::isnan(value.real())) {
      return false;
    }
  }
  return true;
}

void writeTrace(JsonLines& out, const ImpedanceCalibTrace& t, std::uint32_t mode, bool last) {
  out.line(2, "{");
  out.open(3, "CONDITION", "{");
  const std::pair<const char*, std::string> condition[] = {
      {"FLAGS", std::to_string(t.flags)},
      {"VOLTAGECHANNEL", std::to_string(t.voltageChannel)},
      {"VOLTAGERANGES", numberList(t.voltageRanges)},
      {"CURRENTCHANNEL", std::to_string(t.currentChannel)},
      {"CURRENTRANGES", numberList(t.currentRanges)},
      {"OUTPUTCHANNEL", std::to_string(t.outputChannel)},
      {"EXTVOLTAGEGAIN", number(t.extVoltageGain)},
      {"EXTCURRENTGAIN", number(t.extCurrentGain)},
      {"VOLTAGEOFFSET", number(t.voltageOffset)},
      {"CURRENTOFFSET", number(t.currentOffset)},
      {"SHORTRL", pair(t.shortRL.first, t.shortRL.second)},
      {"OPENRC", pair(t.openRC.first, t.openRC.second)},
      {"LOADRC", pair(t.loadRC.first, t.loadRC.second)},
      {"SHORT2TRL", pair(t.short2TRL.first, t.short2TRL.second)},
      {"OPEN2TRC", pair(t.open2TRC.first, t.open2TRC.second)},
      {"LOAD2TRC", pair(t.load2TRC.first, t.load2TRC.second)},
  };
  for (std::size_t i = 0; i < std::size(condition); ++i) {
    out.value(4, condition[i].first, condition[i].second, i + 1 == std::size(condition));
  }
  out.line(3, "},");
  out.open(3, "TRACE", "{");
  // The slots to write are collected before the first member of TRACE goes out, because FREQUENCY
  // and the last slot must know whether a member follows. With slots 0 and 1 filled and NaN in the
  // others, slot 1 comes first, then slot 0 without a comma.
  std::vector<std::size_t> slots;
  for (const std::size_t slot : kWrittenSlots) {
    if (isWritten(t.zData[slot])) {
      slots.push_back(slot);
    }
  }
  out.value(4, "FREQUENCY", numberList(t.frequency), slots.empty());
  for (std::size_t i = 0; i < slots.size(); ++i) {
    out.value(4, slotKey(mode, slots[i]), complexList(t.zData[slots[i]]), i + 1 == slots.size());
  }
  out.line(3, "}");
  out.line(2, last ? "}" : "},");
}

// Reading.

bool is(const std::string& key, const char* name) { return boost::algorithm::iequals(key, name); }

// Escapes a copy for XML and leaves the tree as it is. The callers compare and store the escaped
// form.
std::string text(const pt::ptree& node) {
  std::string value = node.data();
  escapeXml(value);
  return value;
}

// A field that is a floating number; null and the infinities are read as
// the writer wrote them.
template <class T>
T real(const pt::ptree& node) {
  // The property tree stores scalars as text, so a JSON null and the string "null" look the same
  // here and both give NaN. Text that is no number makes get_value throw ptree_bad_data.
  const std::string& text = node.data();
  if (text == "null") {
    return std::numeric_limits<T>::quiet_NaN();
  }
  if (text == kInfinity || text == kNegativeInfinity) {
    return text == kInfinity ? std::numeric_limits<T>::infinity() : -std::numeric_limits<T>::infinity();
  }
  return node.get_value<T>();
}

// An unsigned field refuses a sign: the stream would read "-1" as the largest
// value, and a wrapped channel would reach the device.
struct UnsignedText {
  using internal_type = std::string;
  using external_type = std::uint32_t;
  // Returning none makes get_value of the node throw ptree_bad_data. Text without a sign goes to
  // the stock translator, which also gives none for a value that needs more than 32 bits, such as
  // 4294967296.
  boost::optional<std::uint32_t> get_value(const std::string& text) const {
    if (text.find('-') != std::string::npos) {
      return boost::none;
    }
    return pt::translator_between<std::string, std::uint32_t>::type().get_value(text);
  }
};

std::uint32_t unsignedNumber(const pt::ptree& node) {
  return node.get_value<std::uint32_t>(UnsignedText());
}

// A node without exactly two children gives a NaN pair and a log entry, so one malformed pair does
// not end the reading. A child that is no number still throws from real().
ValuePair readPair(const pt::ptree& node) {
  if (node.size() != 2) {
    logging::LogRecord(logging::error) << "Illegal data pair in JSON.";
    return {kNaN, kNaN};
  }
  return {real<double>(node.begin()->second), real<double>(std::next(node.begin())->second)};
}

// The single letters are bits that add up: S is 1, O is 2 and L is 4, so SL is 5 and SOL is 7,
// while LLL and INTERNAL have bits of their own. The match is exact, case included, unlike that of
// the member names, and an unknown text gives none.
std::uint32_t modeFromText(const std::string& value) {
  constexpr std::pair<const char*, std::uint32_t> kModes[] = {
      {"INTERNAL", 16}, {"SOL", 7}, {"OL", 6}, {"SL", 5}, {"L", 4},
      {"SO", 3},        {"S", 1},   {"O", 2},  {"LLL", 8},
  };
  for (const auto& [name, mode] : kModes) {
    if (value == name) {
      return mode;
    }
  }
  return impedance_mode::none;
}

// The dedicated input becomes 0 and the auxiliary ones 8 and 9; other text throws with the
// caller's message.
ImpedanceInput inputFromText(const std::string& value, const char* dedicated, const char* failure) {
  if (value == dedicated) {
    return 0;
  }
  if (value == "AUXIN1") {
    return 8;
  }
  if (value == "AUXIN2") {
    return 9;
  }
  BOOST_THROW_EXCEPTION(Exception(failure));
}

// Fills a fresh calibration and moves it into place at the end. Members missing from the text thus
// get their defaults instead of values from an earlier load, and a throw on the way leaves the
// header fields of the target as they were.
void readHeader(ImpedanceCalibration& calibration, const pt::ptree& node,
                const std::string& deviceInUse) {
  ImpedanceCalibration header;
  // A header that names no device is exempt from the transfer check after the loop.
  bool deviceGiven = false;
  for (const auto& [key, member] : node) {
    if (is(key, "MODE")) {
      header.mode = modeFromText(text(member));
    } else if (is(key, "VERSION")) {
      header.version = unsignedNumber(member);
    } else if (is(key, "DEVICE")) {
      header.device = text(member);
      deviceGiven = true;
      logging::LogRecord(logging::status) << "Found device: " << header.device;
    } else if (is(key, "TIME")) {
      header.time = text(member);
    } else if (is(key, "COMMENT")) {
      header.comment = text(member);
    } else if (is(key, "PREAMP")) {
      header.preamp = text(member);
    } else if (is(key, "LASTINTERNALCALIB")) {
      header.lastInternalCalib = text(member);
    } else if (is(key, "START")) {
      header.start = real<double>(member);
    } else if (is(key, "STOP")) {
      header.stop = real<double>(member);
    } else if (is(key, "POINTS")) {
      header.points = member.get_value<std::int64_t>();
    } else if (is(key, "COMPDELAY")) {
      for (const auto& element : member) {
        header.compDelay.push_back(real<double>(element.second));
      }
    } else if (is(key, "FREQLIMIT4T") || is(key, "FREQLIMIT2T")) {
      auto& table = is(key, "FREQLIMIT4T") ? header.freqLimit4T : header.freqLimit2T;
      for (const auto& element : member) {
        table.push_back(readPair(element.second));
      }
    } else if (is(key, "CURRENTINPUT")) {
      header.currentInput =
          inputFromText(text(member), "CURRENTINPUT1", "Invalid input type for current input.");
    } else if (is(key, "VOLTAGEINPUT")) {
      header.voltageInput =
          inputFromText(text(member), "VOLTAGEINPUT1", "Invalid input type for voltage input.");
    }
  }
  // Checked once the whole header is known, whatever the order of its members.
  if (header.mode == impedance_mode::internal && deviceGiven &&
      !boost::algorithm::iequals(header.device, deviceInUse)) {
    BOOST_THROW_EXCEPTION(Exception("Internal calibration cannot be transferred between devices."));
  }
  // Both tables need exactly 8 pairs: with 8 in one and 7 in the other the defaults are requested
  // just the same. The test waits for the end of the loop because either table may come last.
  if (header.freqLimit4T.size() != 8 || header.freqLimit2T.size() != 8) {
    header.writeDefaultFrequencyLimits();
  }
  // TRACES may have been read before HEADER, so the traces are carried over before the assignment
  // replaces the whole object.
  header.traces = std::move(calibration.traces);
  calibration = std::move(header);
}

// A node without children is taken as one number, so a range given as 10 reads like [10].
void readRanges(std::vector<float>& ranges, const pt::ptree& node) {
  if (node.empty()) {
    ranges.push_back(real<float>(node));
    return;
  }
  for (const auto& element : node) {
    ranges.push_back(real<float>(element.second));
  }
}

void readCondition(ImpedanceCalibTrace& trace, const pt::ptree& node) {
  // Bits 1, 2 and 4 record which of the two-terminal pairs were given.
  int twoTerminalPairs = 0;
  for (const auto& [key, member] : node) {
    if (is(key, "FLAGS")) {
      trace.flags = unsignedNumber(member);
    } else if (is(key, "VOLTAGECHANNEL")) {
      trace.voltageChannel = unsignedNumber(member);
    } else if (is(key, "CURRENTCHANNEL")) {
      trace.currentChannel = unsignedNumber(member);
    } else if (is(key, "OUTPUTCHANNEL")) {
      trace.outputChannel = unsignedNumber(member);
    } else if (is(key, "VOLTAGERANGES")) {
      readRanges(trace.voltageRanges, member);
    } else if (is(key, "CURRENTRANGES")) {
      readRanges(trace.currentRanges, member);
    } else if (is(key, "EXTVOLTAGEGAIN")) {
      trace.extVoltageGain = real<float>(member);
    } else if (is(key, "EXTCURRENTGAIN")) {
      trace.extCurrentGain = real<float>(member);
    } else if (is(key, "VOLTAGEOFFSET")) {
      trace.voltageOffset = real<double>(member);
    } else if (is(key, "CURRENTOFFSET")) {
      trace.currentOffset = real<double>(member);
    } else if (is(key, "SHORTRL")) {
      trace.shortRL = readPair(member);
    } else if (is(key, "OPENRC")) {
      trace.openRC = readPair(member);
    } else if (is(key, "LOADRC")) {
      trace.loadRC = readPair(member);
    } else if (is(key, "SHORT2TRL")) {
      trace.short2TRL = readPair(member);
      twoTerminalPairs |= 1;
    } else if (is(key, "OPEN2TRC")) {
      trace.open2TRC = readPair(member);
      twoTerminalPairs |= 2;
    } else if (is(key, "LOAD2TRC")) {
      trace.load2TRC = readPair(member);
      twoTerminalPairs |= 4;
    }
  }
  // The two-terminal pairs count as a set. With SHORT2TRL and OPEN2TRC but no LOAD2TRC the bits
  // make 3, and all three are overwritten with the four-terminal values, the two given ones
  // included. Copying after the loop makes it irrelevant where SHORTRL, OPENRC and LOADRC stand in
  // the text.
  if (twoTerminalPairs != 7) {
    trace.short2TRL = trace.shortRL;
    trace.open2TRC = trace.openRC;
    trace.load2TRC = trace.loadRC;
  }
}

// The slot a TRACE key names, whatever the mode; kSlots for none.
std::size_t slotOf(const std::string& key) {
  // Two names can lead to one slot, as SHORT and LOAD0 do for slot 0. Names are compared whole, so
  // LOAD does not catch LOAD1 and the order of the table is free.
  constexpr std::pair<const char*, std::size_t> kKeys[] = {
      {"SHORT", 0}, {"LOAD0", 0},      {"OPEN", 1},     {"LOAD1", 1},   {"LOAD", 2},
      {"LOAD2", 2}, {"COMMONMODE", 3}, {"SHORT2PT", 4}, {"LOAD2PT", 5},
  };
  for (const auto& [name, slot] : kKeys) {
    if (is(key, name)) {
      return slot;
    }
  }
  return ImpedanceCalibTrace::kSlots;
}

void readTraceData(ImpedanceCalibTrace& trace, const pt::ptree& node) {
  for (const auto& [key, member] : node) {
    if (is(key, "FREQUENCY")) {
      for (const auto& element : member) {
        trace.frequency.push_back(real<double>(element.second));
      }
      continue;
    }
    const std::size_t slot = slotOf(key);
    if (slot == ImpedanceCalibTrace::kSlots) {
      continue;
    }
    for (const auto& element : member) {
      if (element.second.size() != 2) {
        logging::LogRecord(logging::error) << "Illegal impedance value in JSON.";
        // A NaN takes the place of the malformed value so that the ones after it keep their index
        // and stay in line with their frequencies: if the second of three is malformed, the third
        // is still at index 2.
        trace.zData[slot].emplace_back(kNaN, kNaN);
        continue;
      }
      const ValuePair value = readPair(element.second);
      trace.zData[slot].emplace_back(value.first, value.second);
    }
  }
}

void readTraces(ImpedanceCalibration& calibration, const pt::ptree& node) {
  for (const auto& element : node) {
    ImpedanceCalibTrace trace;
    for (const auto& [key, member] : element.second) {
      if (is(key, "CONDITION")) {
        readCondition(trace, member);
      } else if (is(key, "TRACE")) {
        readTraceData(trace, member);
      }
    }
    // checkData decides whether the trace is kept; one that fails is left out and the others still
    // load. The interpolators are built once CONDITION and TRACE have both been read, and before
    // the trace is moved into the list.
    if (trace.checkData()) {
      trace.buildInterpolators();
      calibration.traces.push_back(std::move(trace));
    }
  }
}

}  // namespace

// Replaces the content of out. A calibration without traces gives an empty HEADER object and an
// empty TRACES array, which is still valid JSON. The mode is passed on to writeTrace because the
// slot names depend on it.
void writeCalibTraceJSON(const ImpedanceCalibration& calibration, std::vector<std::uint8_t>& out) {
  JsonLines lines;
  lines.line(0, "{");
  lines.open(1, "HEADER", "{");
  if (!calibration.traces.empty()) {
    writeHeader(lines, calibration);
  }
  lines.line(1, "},");
  lines.open(1, "TRACES", "[");
  for (std::size_t i = 0; i < calibration.traces.size(); ++i) {
    writeTrace(lines, calibration.traces[i], calibration.mode, i + 1 == calibration.traces.size());
  }
  lines.line(1, "]");
  lines.line(0, "}");
  out.assign(lines.text().begin(), lines.text().end());
}

void parseCalibTraceJSON(ImpedanceCalibration& calibration, const std::vector<std::uint8_t>& text,
                         const std::string& device) {
  // Empty input leaves the calibration as it is and logs nothing.
  if (text.empty()) {
    return;
  }
  pt::ptree tree;
  try {
    const std::string json(text.begin(), text.end());
    // Runs before the parser sees the text; an Exception thrown here is logged by the second
    // handler. Both handlers return with the calibration unchanged.
    checkJsonBounds(json, "The calibration data of " + device);
    std::istringstream in(json);
    pt::read_json(in, tree);
  } catch (const pt::json_parser_error& e) {
    logging::LogRecord(logging::error) << e.what();
    return;
  } catch (const Exception& e) {
    logging::LogRecord(logging::error) << e.what();
    return;
  }
  // From here on the old traces are gone, even if a member read below throws. readTraces appends,
  // so without this a second load would add its traces to those of the first.
  calibration.traces.clear();
  for (const auto& [key, member] : tree) {
    if (is(key, "HEADER")) {
      readHeader(calibration, member, device);
    } else if (is(key, "TRACES")) {
      readTraces(calibration, member);
    }
  }
}

}  // namespace qvn
