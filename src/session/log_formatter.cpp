/*
 * Writes the pieces of a session log in one of four styles: a plain telnet trace, or MATLAB,
 * Python or .NET code. makeLogFormatter picks the class; its methods return text for the header,
 * connection, command prefixes and values, and the caller joins them. Command names come from two
 * tables searched by code, while shared helpers handle quoting and numbers. The one state that
 * changes between calls is readLoopWanted: moduleStart sets it, and readLoop consults it when the
 * execute command follows.
 */
#include "session/log_formatter.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <sstream>
#include <string_view>
#include <vector>

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include "foundation/logging/log_record.hpp"
#include "foundation/time/time_utils.hpp"

namespace qvn {
namespace {

// ---- Literals ----

// One character of a text: a code point with its UTF-8 bytes, or a byte that
// starts no valid sequence (then the code point is the byte's value).
struct TextUnit {
  char32_t codePoint;
  // A view into the walked text, so it must not outlive that text.
  std::string_view bytes;
  bool valid;
};

// Decodes the character at the given position and returns its length in bytes, or 0 if no valid
// one starts there. The position must lie inside the text. After a 0 the code point may hold a
// half-built value and must not be used. For the bytes C3 A9, the lead leaves 3, and 3 << 6 | 0x29
// gives 0xE9 with length 2.
std::size_t validSequenceLength(std::string_view text, std::size_t at, char32_t& codePoint) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[at + i]); };
  const unsigned char lead = byte(0);
  std::size_t length = 0;
  char32_t minimum = 0;
  if (lead < 0x80) {
    codePoint = lead;
    return 1;
  }
  if ((lead & 0xe0) == 0xc0) {
    length = 2, minimum = 0x80, codePoint = lead & 0x1f;
  } else if ((lead & 0xf0) == 0xe0) {
    length = 3, minimum = 0x800, codePoint = lead & 0x0f;
  } else if ((lead & 0xf8) == 0xf0) {
    length = 4, minimum = 0x10000, codePoint = lead & 0x07;
  } else {
    return 0;
  }
  // Keeps the loop below from reading past the end when the text stops in the middle of a
  // character.
  if (text.size() - at < length) {
    return 0;
  }
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xc0) != 0x80) {
      return 0;
    }
    codePoint = (codePoint << 6) | (byte(i) & 0x3f);
  }
  const bool surrogate = codePoint >= 0xd800 && codePoint <= 0xdfff;
  // The minimum rejects overlong forms: C0 80 decodes to 0, below the 0x80 that two bytes must
  // reach. Surrogates and values above 0x10ffff are no characters either. The conditional applies
  // to the whole chain of ors.
  return codePoint < minimum || codePoint > 0x10ffff || surrogate ? 0 : length;
}

// Walks the text without losing a byte: valid characters are visited whole, other bytes one at a
// time. Moving on by one byte after a failure finds the next good character again: E2 82 41 gives
// two invalid units and then the letter A.
template <class Visit>
void forEachUnit(std::string_view text, Visit visit) {
  for (std::size_t at = 0; at < text.size();) {
    char32_t codePoint = 0;
    const std::size_t length = validSequenceLength(text, at, codePoint);
    if (length == 0) {
      visit(TextUnit{static_cast<unsigned char>(text[at]), text.substr(at, 1), false});
      ++at;
    } else {
      visit(TextUnit{codePoint, text.substr(at, length), true});
      at += length;
    }
  }
}

// Characters that no dialect may hold raw inside a literal: stray bytes, C0
// and C1 controls, DEL and the Unicode line and paragraph separators.
bool needsEscape(const TextUnit& unit) {
  const char32_t c = unit.codePoint;
  return !unit.valid || c < 0x20 || (c >= 0x7f && c <= 0x9f) || c == 0x2028 || c == 0x2029;
}

// The format must hold exactly one conversion for an unsigned value. Its result has to fit 15
// characters, or snprintf cuts it short; the forms used here need at most 6.
std::string hexEscape(const char* format, char32_t codePoint) {
  std::array<char, 16> buffer{};
  std::snprintf(buffer.data(), buffer.size(), format, static_cast<unsigned>(codePoint));
  return buffer.data();
}

// The backslash escape of Python, C# and the console: the short forms, then
// \x or \u forms (C# has no fixed-length \x, so it always takes \u).
std::string backslashEscape(const TextUnit& unit, bool byteEscapes) {
  switch (unit.codePoint) {
    case '\n':
      return "\\n";
    case '\r':
      return "\\r";
    case '\t':
      return "\\t";
    default:
      break;
  }
  if (byteEscapes && unit.codePoint <= 0xff) {
    return hexEscape("\\x%02x", unit.codePoint);
  }
  // Four digits are enough because the highest code point that needsEscape sends here is 0x2029.
  return hexEscape("\\u%04x", unit.codePoint);
}

// Builds the literal between two quote marks, escaping the backslash and the mark in use. With a
// single quote as the mark, it's becomes 'it\'s', while a double quote inside stays as it is.
std::string backslashQuoted(std::string_view text, char quoteMark, bool byteEscapes) {
  std::string out(1, quoteMark);
  forEachUnit(text, [&](const TextUnit& unit) {
    // This test has to come before needsEscape, which lets both characters through as printable.
    // They are ASCII, so the cast to char loses nothing.
    if (unit.valid && (unit.codePoint == '\\' || unit.codePoint == char32_t(quoteMark))) {
      out += '\\';
      out += static_cast<char>(unit.codePoint);
    } else if (needsEscape(unit)) {
      out += backslashEscape(unit, byteEscapes);
    } else {
      out += unit.bytes;
    }
  });
  out += quoteMark;
  return out;
}

// 'it''s', or ['a', char(10), 'b'] when a character cannot stay in the literal.
std::string matlabQuoted(std::string_view text) {
  std::vector<std::string> pieces;
  std::string literal;
  bool open = false;
  // Does nothing when no run is open, so neighbouring escapes or one at the start leave no empty
  // '' pieces behind.
  const auto closeLiteral = [&] {
    if (open) {
      pieces.push_back("'" + literal + "'");
      literal.clear();
      open = false;
    }
  };
  forEachUnit(text, [&](const TextUnit& unit) {
    if (needsEscape(unit)) {
      closeLiteral();
      pieces.push_back("char(" + std::to_string(static_cast<std::uint32_t>(unit.codePoint)) + ")");
      return;
    }
    open = true;
    literal += unit.bytes;
    // MATLAB writes a quote inside a literal as two quotes, so the second one is added after the
    // character itself.
    if (unit.codePoint == '\'') {
      literal += '\'';
    }
  });
  closeLiteral();
  // Empty text produces no piece, yet the command still needs an argument.
  if (pieces.empty()) {
    return "''";
  }
  // Only a single quoted run goes out without brackets. A lone control character such as a newline
  // does not start with a quote and becomes [char(10)].
  if (pieces.size() == 1 && pieces.front().front() == '\'') {
    return pieces.front();
  }
  std::string joined = "[";
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    joined += (i == 0 ? "" : ", ") + pieces[i];
  }
  return joined + "]";
}

// ---- Numbers ----

struct NonFiniteSpelling {
  const char* infinity;
  const char* negativeInfinity;
  const char* nan;
};

constexpr NonFiniteSpelling kMatlabNumbers{"Inf", "-Inf", "NaN"};
constexpr NonFiniteSpelling kPythonNumbers{"float('inf')", "float('-inf')", "float('nan')"};
constexpr NonFiniteSpelling kNetNumbers{"double.PositiveInfinity", "double.NegativeInfinity",
                                        "double.NaN"};

// Infinity and NaN are sorted out first because to_chars would write them as inf and nan, whatever
// the dialect. For finite values it gives the shortest text that reads back as the same double, so
// 0.1 stays 0.1.
std::string numberText(double value, const NonFiniteSpelling& spelling) {
  if (std::isnan(value)) {
    return spelling.nan;
  }
  if (std::isinf(value)) {
    return value > 0 ? spelling.infinity : spelling.negativeInfinity;
  }
  std::array<char, 32> buffer{};
  const auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
  // to_chars writes no terminating zero, so the end of the text has to come from the returned
  // pointer. The longest double takes 24 characters, which fits the buffer.
  return std::string(buffer.data(), result.ptr);
}

// "re + imi"; a non-finite imaginary part cannot carry the suffix, so it
// goes through the dialect's complex().
std::string complexSum(const std::complex<double>& value, const NonFiniteSpelling& spelling,
                       const char* suffix) {
  const std::string re = numberText(value.real(), spelling);
  const std::string im = numberText(value.imag(), spelling);
  // A suffix can follow digits only: Inf with an i attached would be read as another name. So 1
  // with an infinite imaginary part becomes complex(1, Inf) in MATLAB, while 1 and -2 give 1 +
  // -2i.
  if (!std::isfinite(value.imag())) {
    return "complex(" + re + ", " + im + ")";
  }
  return re + " + " + im + suffix;
}

// ---- Command prefixes ----

// MATLAB calls qvDAQ('name', ...), Python and .NET daq.name(...).
struct CommandRow {
  std::uint32_t code;
  const char* telnet;
  const char* name;
  const char* netName;  // null: as name
};

// The size must match the number of rows. With a larger one the spare rows are zeroed, and code 0
// would find a row with null names. The telnet texts that begin with a hash are marked as comments
// in the trace. The transaction codes have no row here; the Python formatter handles them itself.
constexpr std::array<CommandRow, 30> kCommands{{
    {LOG_SET_DOUBLE, "set", "setDouble", nullptr},
    {LOG_SET_INT, "set", "setInt", nullptr},
    {LOG_SET_BYTE, "set", "setByte", nullptr},
    {LOG_SET_STRING, "set", "setString", nullptr},
    {LOG_SYNC_SET_DOUBLE, "syncSet", "syncSetDouble", nullptr},
    {LOG_SYNC_SET_INT, "syncSet", "syncSetInt", nullptr},
    {LOG_SYNC_SET_BYTE, "syncSet", "syncSetByte", nullptr},
    {LOG_SYNC_SET_STRING, "syncSet", "syncSetString", nullptr},
    {LOG_GET_DOUBLE, "?", "getDouble", nullptr},
    {LOG_GET_INT, "?", "getInt", nullptr},
    {LOG_GET_BYTE, "?", "getByte", nullptr},
    {LOG_GET_STRING, "?", "getString", nullptr},
    {LOG_GET_DEMOD, "?", "getSample", "getDemodSample"},
    {LOG_GET_DIO, "?", "getDIO", "getDIOSample"},
    {LOG_GET_AUXIN, "?", "getAuxInSample", nullptr},
    {LOG_GET_COMPLEX, "?", "getComplex", nullptr},
    {LOG_LISTNODES, "ls", "listNodes", nullptr},
    {LOG_SUBSCRIBE, "subs", "subscribe", nullptr},
    {LOG_UNSUBSCRIBE, "unsubs", "unsubscribe", nullptr},
    {LOG_GET_AS_EVENT, "# getAsEvent", "getAsEvent", nullptr},
    {LOG_UPDATE, "update", "update", nullptr},
    {LOG_POLL_EVENT, "# pollEvent", "pollEvent", nullptr},
    {LOG_POLL, "# poll", "poll", nullptr},
    {LOG_CONNECT_DEVICE, "# connectDevice", "connectDevice", nullptr},
    {LOG_DISCONNECT_DEVICE, "# disconnectDevice", "disconnectDevice", nullptr},
    {LOG_SYNC, "# sync", "sync", nullptr},
    {LOG_ECHO_DEVICE, "# echoDevice", "echoDevice", nullptr},
    {LOG_GET, "?", "get", nullptr},
    {LOG_SET_COMPLEX, "set", "setComplex", nullptr},
    {LOG_SET_VECTOR, "set", "setVector", nullptr},
}};

// Returns null for a code without a row, so each caller has to supply its own text for that case.
// If a code stood twice, the first row would win.
const CommandRow* findCommand(std::uint32_t code) {
  for (const CommandRow& row : kCommands) {
    if (row.code == code) {
      return &row;
    }
  }
  return nullptr;
}

// The mark should start a comment in the dialect, so that the line does not run as a command.
std::string unknownCode(const char* mark, std::uint32_t code) {
  return std::string(mark) + " Unknown command code " + std::to_string(code);
}

// Module commands: MATLAB qvDAQ('name', h, ...), Python h.name(...), .NET
// h.netName(...).
struct ModuleCommandRow {
  std::uint32_t code;
  const char* telnet;
  const char* name;
  const char* netName;
};

// Several codes share one name where a language has a single method: MATLAB and Python write set
// for the typed sets, while .NET has a method for each type. The size must match the row count
// here too, as a zeroed spare row would answer to code 0.
constexpr std::array<ModuleCommandRow, 21> kModuleCommands{{
    {0x00000001, "# module set", "set", "set"},
    {0x00000002, "# module set", "set", "setDouble"},
    {0x00000004, "# module set", "set", "setInt"},
    {0x00000008, "# module set", "set", "setString"},
    {0x10000000, "# module set", "set", "setComplex"},
    {0x00000010, "# module get", "get", "get"},
    {0x00000020, "# module get", "getDouble", "getDouble"},
    {0x00000040, "# module get", "getInt", "getInt"},
    {0x00000080, "# module get", "getString", "getString"},
    {0x00000100, "# module subscribe", "subscribe", "subscribe"},
    {0x00000200, "# module unsubscribe", "unsubscribe", "unsubscribe"},
    {0x00001000, "# module execute", "execute", "execute"},
    {0x00002000, "# module start", "start", "start"},
    {0x00004000, "# module finish", "finish", "finish"},
    {0x00008000, "# module stop", "stop", "stop"},
    {0x00010000, "# module trigger", "trigger", "trigger"},
    {0x00020000, "# module save", "save", "save"},
    {0x00040000, "# module read", "read", "read"},
    {0x00100000, "# module finished", "finished", "finished"},
    {0x00200000, "# module stopped", "stopped", "stopped"},
    {0x00400000, "# module progress", "progress", "progress"},
}};

// Codes look like single bits but are compared whole, so a combination of two of them finds no row
// and gives null.
const ModuleCommandRow* findModuleCommand(std::uint32_t code) {
  for (const ModuleCommandRow& row : kModuleCommands) {
    if (row.code == code) {
      return &row;
    }
  }
  return nullptr;
}

// Has to stay equal to the code of the execute row above, since wantsReadLoop compares against it.
constexpr std::uint32_t kModuleExecute = 0x00001000;

// ---- Module texts ----

constexpr std::array<const char*, 13> kSelfNamedModules{"sweep",
                                                        "zoomFFT",
                                                        "pllAdvisor",
                                                        "pidAdvisor",
                                                        "precompensationAdvisor",
                                                        "deviceSettings",
                                                        "saveEngine",
                                                        "awgModule",
                                                        "impedanceModule",
                                                        "multiDeviceSyncModule",
                                                        "scopeModule",
                                                        "dataAcquisitionModule",
                                                        "quantumAnalyzerModule"};

// Three types have names of their own in .NET; the rest go through apiModuleName. The test for
// trigger has to come first, since apiModuleName would turn it into record.
std::string netModuleName(const std::string& moduleType) {
  if (moduleType == "trigger") {
    return "swTrigger";
  }
  if (moduleType == "sweep") {
    return "sweeper";
  }
  if (moduleType == "zoomFFT") {
    return "spectrum";
  }
  return apiModuleName(moduleType);
}

// Begins with a line break and ends without one, so it can be appended to the execute command and
// the dialect's loop can follow with its own break. The mark stands on each line, which keeps the
// whole block a comment.
std::string readLoopIntro(const std::string& mark) {
  return "\n" + mark + " To read the acquired data from the module, use a\n" + mark +
         " while loop like the one below. This will allow the\n" + mark +
         " data to be plotted while the measurement is ongoing.\n" + mark +
         " Note that any device nodes that enable the streaming\n" + mark +
         " of data to be acquired, must be set before the while loop.";
}

}  // namespace

// Counts whole seconds only. Formatters take their time from a function like this one, so another
// source can be passed in its place.
boost::posix_time::ptime currentLocalTime() {
  return boost::posix_time::second_clock::local_time();
}

std::string LogFormatter::headerLine(const char* mark) const {
  return std::string(mark) + " Log sequence recorded on " + formatTimestamp(localTime_(), false);
}

std::string LogFormatter::moduleStartLine(const char* mark, const std::string& moduleType) {
  // Besides building the line, this notes whether the module just started is one to be read in a
  // loop. The flag belongs to the formatter and not to a handle, so the next module start
  // overwrites it.
  readLoopWanted = hasReadLoop(moduleType);
  return std::string(mark) + " Starting module " + moduleType + " on " +
         formatTimestamp(localTime_(), false);
}

// True only for the execute command, so the sample loop appears once the measurement runs and not
// after each module command.
bool LogFormatter::wantsReadLoop(std::uint32_t code) const {
  return readLoopWanted && code == kModuleExecute;
}

// An unknown style gives null instead of a default, so the caller has to test the result. The time
// source is moved into the formatter.
std::unique_ptr<LogFormatter> makeLogFormatter(std::int32_t style, LocalTimeSource localTime) {
  switch (style) {
    case LOG_STYLE_TELNET:
      return std::make_unique<LogFormatterTelnet>(std::move(localTime));
    case LOG_STYLE_MATLAB:
      return std::make_unique<LogFormatterMatlab>(std::move(localTime));
    case LOG_STYLE_PYTHON:
      return std::make_unique<LogFormatterPython>(std::move(localTime));
    case LOG_STYLE_DOTNET:
      return std::make_unique<LogFormatterNet>(std::move(localTime));
    default:
      return nullptr;
  }
}

// Gives the name that creates the module: record for trigger, the type itself for those listed. An
// unknown type logs a warning and gives an empty name, which then ends up in the start line.
std::string apiModuleName(const std::string& moduleType) {
  if (moduleType == "trigger") {
    return "record";
  }
  for (const char* name : kSelfNamedModules) {
    if (moduleType == name) {
      return moduleType;
    }
  }
  logging::LogRecord(logging::warning) << "Unknown module name for '" << moduleType << "'.";
  return {};
}

// Lists the exceptions only, so a new or unknown module type gets the loop by default.
bool hasReadLoop(const std::string& moduleType) {
  return moduleType != "awgModule" && moduleType != "multiDeviceSyncModule";
}

// ---- Telnet ----

std::string LogFormatterTelnet::header() const { return headerLine("#"); }

std::string LogFormatterTelnet::moduleStart(const std::string&, const std::string& moduleType) {
  return moduleStartLine("#", moduleType);
}

// Opening the connection has no telnet command, so the trace gets an empty text here.
std::string LogFormatterTelnet::connectCommand(const std::string&, std::uint16_t,
                                               std::uint32_t) const {
  return {};
}

// A trace for reading, not for replay: the text as it is.
std::string LogFormatterTelnet::quote(const std::string& text) const { return text; }

std::string LogFormatterTelnet::commandPrefix(std::uint32_t code) const {
  const CommandRow* row = findCommand(code);
  return row != nullptr ? row->telnet : "# unknown";
}

std::string LogFormatterTelnet::moduleCommandPrefix(std::uint32_t code, const std::string&) const {
  const ModuleCommandRow* row = findModuleCommand(code);
  return row != nullptr ? row->telnet : "# module unknown";
}

std::string LogFormatterTelnet::readLoop(std::uint32_t, const std::string&) const { return {}; }

// The plain trace is read, not replayed: the usual short number forms.
std::string LogFormatterTelnet::complexValue(const std::complex<double>& value) const {
  std::ostringstream text;
  text << value.real() << " + " << value.imag() << "i";
  return text.str();
}

std::string LogFormatterTelnet::doubleValue(double value) const {
  std::array<char, 32> buffer{};
  // Nine significant digits: one third shows as 0.333333333, and 0.1 stays 0.1 without trailing
  // zeros.
  std::snprintf(buffer.data(), buffer.size(), "%.9g", value);
  return buffer.data();
}

// ---- MATLAB ----

std::string LogFormatterMatlab::header() const { return headerLine("%"); }

// Gives two lines: the comment with the start time and the statement that assigns the new module
// to the handle. moduleStartLine must be called here, since it also sets the flag for readLoop.
std::string LogFormatterMatlab::moduleStart(const std::string& handle,
                                            const std::string& moduleType) {
  return moduleStartLine("%", moduleType) + "\n" + handle + " = qvDAQ('" +
         apiModuleName(moduleType) + "');";
}

// A complete statement with its closing parenthesis, unlike commandPrefix, which leaves the call
// open. The host goes through quote because it is free text.
std::string LogFormatterMatlab::connectCommand(const std::string& host, std::uint16_t port,
                                               std::uint32_t apiLevel) const {
  return "qvDAQ('connect', " + quote(host) + ", " + std::to_string(port) + ", " +
         std::to_string(apiLevel) + ");";
}

std::string LogFormatterMatlab::quote(const std::string& text) const { return matlabQuoted(text); }

std::string LogFormatterMatlab::commandPrefix(std::uint32_t code) const {
  const CommandRow* row = findCommand(code);
  if (row == nullptr) {
    return "% Unknown command code for qvDAQ('nnn'";
  }
  // In MATLAB the command name is itself the first argument, so the prefix ends after it and
  // further arguments need a comma in front. Python and .NET prefixes end with the opening
  // parenthesis instead.
  return std::string("qvDAQ('") + row->name + "'";
}

std::string LogFormatterMatlab::moduleCommandPrefix(std::uint32_t code,
                                                    const std::string& handle) const {
  const ModuleCommandRow* row = findModuleCommand(code);
  if (row == nullptr) {
    return "% Unknown command code for qvDAQ('nnn', " + handle;
  }
  // The handle follows the name as second argument, since MATLAB calls modules through the same
  // function as the session.
  return std::string("qvDAQ('") + row->name + "', " + handle;
}

std::string LogFormatterMatlab::readLoop(std::uint32_t code, const std::string& h) const {
  if (!wantsReadLoop(code)) {
    return {};
  }
  // This is plain text and no format string here, so %% and the escaped \n reach the script
  // unchanged, where MATLAB's fprintf interprets them.
  return readLoopIntro("%") + "\n% result = [];" + "\n% while qvDAQ('progress', " + h +
         ") < 1.0 &  ~qvDAQ('finished', " + h + ")" + "\n%   pause(1);" +
         "\n%   result = qvDAQ('read', " + h + ");" +
         "\n%   fprintf('Progress %0.0f%%\\n', qvDAQ('progress', " + h + ") * 100);" + "\n% end";
}

std::string LogFormatterMatlab::complexValue(const std::complex<double>& value) const {
  return complexSum(value, kMatlabNumbers, "i");
}

std::string LogFormatterMatlab::doubleValue(double value) const {
  return numberText(value, kMatlabNumbers);
}

// ---- Python ----

std::string LogFormatterPython::header() const {
  // The script needs both imports: time for the sleep in readLoop, qvn.core for the server class
  // in connectCommand.
  return headerLine("#") + "\nimport time\nimport qvn.core\n";
}

std::string LogFormatterPython::moduleStart(const std::string& handle,
                                            const std::string& moduleType) {
  return moduleStartLine("#", moduleType) + "\n" + handle + " = daq." + apiModuleName(moduleType) +
         "()";
}

std::string LogFormatterPython::connectCommand(const std::string& host, std::uint16_t port,
                                               std::uint32_t apiLevel) const {
  // This line creates daq, the name the later command prefixes use, so it must come before them in
  // the script.
  return "daq = qvn.core.qvDAQServer(" + quote(host) + ", " + std::to_string(port) + ", " +
         std::to_string(apiLevel) + ")";
}

std::string LogFormatterPython::quote(const std::string& text) const {
  return backslashQuoted(text, '\'', true);
}

std::string LogFormatterPython::commandPrefix(std::uint32_t code) const {
  // A transaction becomes one call with a list: begin opens the call and the list, end closes the
  // list. The items stand inside it and so get an empty prefix. These codes must be caught before
  // the table lookup, which has no rows for them.
  switch (code) {
    case LOG_TRANSACTION_BEGIN:
      return "daq.set([";
    case LOG_TRANSACTION_END:
      return "]";
    case LOG_TRANSACTION_ITEM:
      return {};
    default:
      break;
  }
  const CommandRow* row = findCommand(code);
  return row != nullptr ? std::string("daq.") + row->name + "(" : unknownCode("#", code);
}

std::string LogFormatterPython::moduleCommandPrefix(std::uint32_t code,
                                                    const std::string& handle) const {
  const ModuleCommandRow* row = findModuleCommand(code);
  return row != nullptr ? handle + "." + row->name + "(" : unknownCode("#", code);
}

std::string LogFormatterPython::readLoop(std::uint32_t code, const std::string& h) const {
  if (!wantsReadLoop(code)) {
    return {};
  }
  // The escaped \r is written as an escape into the script, so Python and not this program turns
  // it into a carriage return. The braces belong to the f-string of the script.
  return readLoopIntro("#") + "\n# result = 0" + "\n# while " + h + ".progress() < 1.0 and not " +
         h + ".finished():" + "\n#     time.sleep(1)" + "\n#     result = " + h + ".read()" +
         "\n#     print(f\"Progress {float(" + h + ".progress()) * 100:.2f} %\\r\")";
}

std::string LogFormatterPython::complexValue(const std::complex<double>& value) const {
  return complexSum(value, kPythonNumbers, "j");
}

std::string LogFormatterPython::doubleValue(double value) const {
  return numberText(value, kPythonNumbers);
}

// ---- .NET ----

std::string LogFormatterNet::header() const {
  // daq is created here already, so connectCommand only calls init on it; the header must
  // therefore come first in the script.
  return headerLine("//") + "\nqvDotNET daq = new qvDotNET();";
}

std::string LogFormatterNet::moduleStart(const std::string& handle, const std::string& moduleType) {
  return moduleStartLine("//", moduleType) + "\n" + handle + " = daq." + netModuleName(moduleType) +
         "()";
}

std::string LogFormatterNet::connectCommand(const std::string& host, std::uint16_t port,
                                            std::uint32_t apiLevel) const {
  // The port and the version number need explicit C# conversions, because a bare integer literal
  // has the type int.
  return "daq.init(" + quote(host) + ", Convert.ToUInt16(" + std::to_string(port) +
         "), (QVAPIVersion_enum)" + std::to_string(apiLevel) + ");";
}

std::string LogFormatterNet::quote(const std::string& text) const {
  return backslashQuoted(text, '"', false);
}

std::string LogFormatterNet::commandPrefix(std::uint32_t code) const {
  const CommandRow* row = findCommand(code);
  if (row == nullptr) {
    return unknownCode("#", code);
  }
  // Only a few rows have a separate .NET name; null means the common one, so LOG_GET_DIO gives
  // daq.getDIOSample( and LOG_GET_INT gives daq.getInt(.
  return std::string("daq.") + (row->netName != nullptr ? row->netName : row->name) + "(";
}

std::string LogFormatterNet::moduleCommandPrefix(std::uint32_t code,
                                                 const std::string& handle) const {
  const ModuleCommandRow* row = findModuleCommand(code);
  // No null test on netName is needed here, unlike in commandPrefix, because each module row fills
  // it in.
  return row != nullptr ? handle + "." + row->netName + "(" : unknownCode("//", code);
}

std::string LogFormatterNet::readLoop(std::uint32_t code, const std::string& h) const {
  if (!wantsReadLoop(code)) {
    return {};
  }
  return readLoopIntro("//") + "\n// while (" + h + ".progress() < 1.0 & !" + h +
         ".finished())\n// {\n//   System.Threading.Thread.Sleep(100);\n//   qvn.Lookup lookup = " +
         h + ".read();\n//   double progress = " + h +
         ".progress() * 100;\n//   System.Diagnostics.Trace.WriteLine(progress, \"Progress\");\n// "
         "}";
}

// The constructor takes both parts as ordinary arguments, so infinity and NaN need no special form
// as in complexSum.
std::string LogFormatterNet::complexValue(const std::complex<double>& value) const {
  return "new Complex(" + numberText(value.real(), kNetNumbers) + ", " +
         numberText(value.imag(), kNetNumbers) + ")";
}

std::string LogFormatterNet::doubleValue(double value) const {
  return numberText(value, kNetNumbers);
}

}  // namespace qvn
