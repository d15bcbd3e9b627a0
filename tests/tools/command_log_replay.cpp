// Runs one table of commands through a client session on the simulated
// server once per command-log style, with every command logged, and writes
// the four logs and the table of commands as the Python dialect names them
// (commands.json) into the folder given as the only argument.

#include <cmath>
#include <complex>
#include <cstdio>
#include <exception>
#include <fstream>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "connection_factory/brief_binmsg.hpp"
#include "session/api_command_log_file_stream.hpp"
#include "session/client_session.hpp"
#include "simserver/sim_server.hpp"

namespace {

using nlohmann::json;
using qvn::ClientSession;
using qvn::NodePath;

const std::string kFreq = "/dev2345/oscs/0/freq";
const std::string kOrder = "/dev2345/demods/0/order";
const std::string kRotation = "/dev2345/qas/0/rotations/0";
const std::string kProgram = "/dev2345/awgs/0/sequencer/program";
const std::string kWave = "/dev2345/awgs/0/waveform/waves/0";
// Quotes of both kinds, a backslash, a newline, a tab and two non-ASCII characters, which a log
// style has to write inside a string literal. The bytes must stay valid UTF-8, because json's
// dump() throws on anything else.
const std::string kText = "back\\slash 'single' \"double\"\nline\ttab \xc2\xb5s \xce\xa9";
// Includes the characters that start a comment in MATLAB, Python and C#, and the semicolon that
// ends a statement.
const std::string kBytes = "bytes; 'q' \\ \t%#//";
const std::string kSerial = "dev'2345\"";

// JSON has no infinity or NaN, and the library would write them as null. They become an object
// instead: infinity gives {"float": "inf"}, while 2.5 stays a plain number.
json number(double value) {
  if (std::isfinite(value)) {
    return value;
  }
  return {{"float", std::isnan(value) ? "nan" : (value > 0 ? "inf" : "-inf")}};
}

// Each part goes through number(), so a part that is not finite keeps its meaning too.
json complexValue(std::complex<double> value) {
  return {{"complex", {number(value.real()), number(value.imag())}}};
}

// One command in two forms: args is what the table reports as the Python arguments, run makes the
// matching call on the session. Nothing compares the two, so a change to one must be made in the
// other.
struct Command {
  std::string name;
  json args;
  std::function<void(ClientSession&)> run;
};

std::vector<Command> commandTable() {
  const double inf = std::numeric_limits<double>::infinity();
  // Static because the setVector command uses it without capturing it and runs after this function
  // has returned. The table names the vector only as "vector_double_3", so a change to these
  // values does not show in commands.json.
  static const std::vector<double> samples{0.25, -1.0 / 3, 1e300};
  return {
      {"setDouble",
       {kFreq, number(1.0 / 3)},
       [](ClientSession& s) { s.setDouble(NodePath(kFreq), 1.0 / 3); }},
      {"setDouble",
       {kFreq, number(1e300)},
       [](ClientSession& s) { s.setDouble(NodePath(kFreq), 1e300); }},
      {"setDouble",
       {kFreq, number(inf)},
       [inf](ClientSession& s) { s.setDouble(NodePath(kFreq), inf); }},
      {"setDouble",
       {kFreq, number(2.5)},
       [](ClientSession& s) { s.setDouble(NodePath(kFreq), 2.5); }},
      {"setInt", {kOrder, -3}, [](ClientSession& s) { s.setInt(NodePath(kOrder), -3); }},
      {"setString",
       {kProgram, kText},
       [](ClientSession& s) { s.setString(NodePath(kProgram), kText); }},
      {"setByte",
       {kProgram, kBytes},
       [](ClientSession& s) {
         s.setByte(NodePath(kProgram), std::vector<std::uint8_t>(kBytes.begin(), kBytes.end()));
       }},
      {"setComplex",
       {kRotation, complexValue({1.5, -2})},
       [](ClientSession& s) {
         s.setComplex(NodePath(kRotation), {1.5, -2});
       }},
      {"setVector",
       {kWave, {{"vector", "vector_double_3"}}},
       [](ClientSession& s) {
         s.setVector(NodePath(kWave), samples.data(), QV_VECTOR_ELEMENT_TYPE_DOUBLE,
                     samples.size());
       }},
      {"getDouble", {kFreq}, [](ClientSession& s) { s.getDouble(NodePath(kFreq)); }},
      {"getString", {kProgram}, [](ClientSession& s) { s.getString(NodePath(kProgram)); }},
      {"listNodes",
       {"/dev2345/demods/0", 5},
       [](ClientSession& s) { s.listNodes(qvn::NodePaths(NodePath("/dev2345/demods/0")), 5); }},
      {"subscribe",
       {"/dev2345/demods/0/sample"},
       [](ClientSession& s) { s.subscribe(NodePath("/dev2345/demods/0/sample")); }},
      {"unsubscribe",
       {"/dev2345/demods/0/sample"},
       [](ClientSession& s) { s.unsubscribe(NodePath("/dev2345/demods/0/sample")); }},
      {"set",
       json::array({json::array({json::array({kFreq, number(0.1)}), json::array({kOrder, 2}),
                                 json::array({kRotation, complexValue({0, 1})})})}),
       [](ClientSession& s) {
         // These five calls stand for the single "set" entry of the table, whose argument is the
         // list of the three path and value pairs in the same order.
         s.beginTransaction();
         s.transactionalSetDouble(NodePath(kFreq), 0.1);
         s.transactionalSetInt(NodePath(kOrder), 2);
         s.transactionalSetComplex(NodePath(kRotation), {0, 1});
         s.endTransaction();
       }},
      // A poll reads the time base once per device, as a logged get; read
      // it first so that the poll's line stands alone.
      {"getDouble", {"/dev2345/system/properties/timebase"},
       [](ClientSession& s) { s.getTimeBase(kFreq); }},
      {"poll", {number(0.1), 100}, [](ClientSession& s) { s.poll(0.1, 100, 0); }},
      {"sync", json::array(), [](ClientSession& s) { s.sync(); }},
      {"connectDevice",
       {kSerial, "1GbE"},
       [](ClientSession& s) { s.connectDevice(kSerial, "1GbE", ""); }},
  };
}

// Indexed by the style number given to setStyle(), so the order here must follow the numbering of
// the styles.
const char* const kLogNames[] = {"log_telnet.txt", "log_matlab.m", "log_python.py",
                                 "log_dotnet.cs"};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <output folder>\n", argv[0]);
    return 2;
  }
  const std::string folder = argv[1];
  // One server serves all four passes, so values set in one pass are still there when the next
  // begins.
  qvn::simserver::SimServer server;
  const std::vector<Command> commands = commandTable();
  // Made an array at once, so that a run without failures writes [] and not null.
  json failures = json::array();
  for (std::int32_t style = 0; style < 4; ++style) {
    // Declared before the session, which is given a pointer to it, so the log is destroyed last.
    // Each style gets a fresh log and session.
    qvn::ApiCommandLogFileStream log;
    log.enableLogging(qvn::LOG_ALL, folder + "/" + kLogNames[style]);
    log.setStyle(style);
    ClientSession session("127.0.0.1", server.port(), qvn::test::makePatientBinmsg(), 6);
    session.setCommandLogSink(&log);
    session.connect();
    for (const Command& command : commands) {
      // A command that throws does not end the pass; the ones after it still run and are logged.
      try {
        command.run(session);
      } catch (const std::exception& error) {
        // Every style runs the same table, so failures are recorded in the first pass only and
        // each command is listed at most once per entry; an exception in a later pass leaves no
        // trace in the output.
        if (style == 0) {
          failures.push_back({{"name", command.name}, {"error", error.what()}});
        }
      }
    }
    session.disconnect();
  }
  json table = json::array();
  for (const Command& command : commands) {
    // Because table is an array, the two-element list is added as a [name, arguments] pair.
    table.push_back({command.name, command.args});
  }
  // The logs are listed in style order, and the port is the one the server had in this run.
  json out{{"host", "127.0.0.1"}, {"port", server.port()}, {"level", 6},
           {"commands", table},   {"failures", failures},  {"logs", kLogNames}};
  std::ofstream(folder + "/commands.json") << out.dump(1) << '\n';
  return 0;
}
