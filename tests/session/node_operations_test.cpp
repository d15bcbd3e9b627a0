/*
 * Runs the session's node and device operations against a simulated server and compares two
 * results: the lines written to the command log and the value then held by the server's model. The
 * operations are table rows run in order on one session, so a row can depend on values set before
 * it. The whole table runs for a current and for an older server, with expectations that differ
 * where acknowledged values and transactions matter. Separate tests cover failing commands, a
 * closed session and the loading of a program file into device memory.
 */
#include <gtest/gtest.h>

#include <complex>
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "foundation/exception.hpp"
#include "session/session_fixture.hpp"

namespace qvn {
namespace {

using simserver::NodeValue;

const NodePath kFreq("/dev2345/oscs/0/freq");
const NodePath kOrder("/dev2345/demods/0/order");
const NodePath kRate("/dev2345/demods/0/rate");
const NodePath kRotation("/dev2345/qas/0/rotations/0");
const NodePath kProgram("/dev2345/awgs/0/sequencer/program");

// Copies the characters one to one, with no terminating zero, so "ab" gives two bytes.
std::vector<std::uint8_t> bytes(const std::string& text) { return {text.begin(), text.end()}; }

// One table row. The records must equal the complete log output of the call, in order. The value
// is compared with the server's model and not read back through the session, since such a read
// would add a record.
struct Operation {
  std::string name;
  std::function<void(ClientSession&)> call;
  std::vector<std::string> records;
  // The path read back from the model and the value it must hold.
  std::string path;
  NodeValue value;
};

// Rows that behave alike on every server revision, in order: each sees the
// values the rows before it left.
std::vector<Operation> commonOperations() {
  // Moving or removing a row can break later ones: "reads" expects the 3000 and the 2 that
  // asyncSetDouble and asyncSetInt leave behind, and several later rows check that the order node
  // still holds 2.
  return {
      {"setDouble", [](ClientSession& s) { s.setDouble(kFreq, 2000); },
       {"command double 0x1 /dev2345/oscs/0/freq 2000"}, kFreq.str(), 2000.0},
      {"setInt", [](ClientSession& s) { s.setInt(kOrder, 3); },
       {"command int64 0x2 /dev2345/demods/0/order 3"}, kOrder.str(), std::int64_t{3}},
      {"setComplex", [](ClientSession& s) { s.setComplex(kRotation, {0, 1}); },
       {"command complex 0x10000000 /dev2345/qas/0/rotations/0 (0,1)"}, kRotation.str(),
       std::complex<double>(0, 1)},
      {"setByte", [](ClientSession& s) { s.setByte(kProgram, bytes("ab")); },
       {"command string 0x4 /dev2345/awgs/0/sequencer/program ab"}, kProgram.str(),
       std::string("ab")},
      {"setString", [](ClientSession& s) { s.setString(kProgram, "cd"); },
       {"command string 0x8 /dev2345/awgs/0/sequencer/program cd"}, kProgram.str(),
       std::string("cd")},
      {"syncSetByte",
       [](ClientSession& s) {
         std::vector<std::uint8_t> value = bytes("ef");
         s.syncSetByte(kProgram, value);
         // The buffer is compared again after the call, as a synchronous set must leave the
         // caller's bytes as they were sent.
         EXPECT_EQ(value, bytes("ef"));
       },
       {"command string 0x4 /dev2345/awgs/0/sequencer/program ef"}, kProgram.str(),
       std::string("ef")},
      {"syncSetString", [](ClientSession& s) { s.syncSetString(kProgram, "gh"); },
       {"command string 0x8 /dev2345/awgs/0/sequencer/program gh"}, kProgram.str(),
       std::string("gh")},
      {"asyncSetDouble",
       [](ClientSession& s) {
         s.asyncSetDouble(kFreq, 3000);
         // An asynchronous set may return before the server has applied it, so the row waits
         // before the model is read. It calls sync() on the connection because the session's own
         // sync() writes a record, which would not match the single line expected here. The other
         // asynchronous sets do the same.
         s.connection().sync();
       },
       {"command double 0x1 /dev2345/oscs/0/freq 3000"}, kFreq.str(), 3000.0},
      {"asyncSetInt",
       [](ClientSession& s) {
         s.asyncSetInt(kOrder, 2);
         s.connection().sync();
       },
       {"command int64 0x2 /dev2345/demods/0/order 2"}, kOrder.str(), std::int64_t{2}},
      {"asyncSetByte",
       [](ClientSession& s) {
         s.asyncSetByte(kProgram, bytes("ij"));
         s.connection().sync();
       },
       {"command string 0x4 /dev2345/awgs/0/sequencer/program ij"}, kProgram.str(),
       std::string("ij")},
      {"asyncSetString",
       [](ClientSession& s) {
         s.asyncSetString(kProgram, "kl");
         s.connection().sync();
       },
       {"command string 0x8 /dev2345/awgs/0/sequencer/program kl"}, kProgram.str(),
       std::string("kl")},
      {"reads",
       [](ClientSession& s) {
         EXPECT_EQ(s.getDouble(kFreq), 3000.0);
         EXPECT_EQ(s.getInt(kOrder), 2);
         EXPECT_EQ(s.getComplex(kRotation), std::complex<double>(0, 1));
         EXPECT_EQ(s.getByte(NodePath("/dev2345/features/devtype")), bytes("PLXLI"));
         EXPECT_EQ(s.getString(NodePath("/dev2345/features/devtype")), "PLXLI");
       },
       {"command text 0x100 /dev2345/oscs/0/freq", "command text 0x200 /dev2345/demods/0/order",
        "command text 0x8000 /dev2345/qas/0/rotations/0",
        "command text 0x400 /dev2345/features/devtype",
        "command text 0x800 /dev2345/features/devtype"},
       kOrder.str(), std::int64_t{2}},
      {"listings",
       [](ClientSession& s) {
         const NodePaths paths(NodePath("/dev2345/demods/0"));
         // Both forms of listing leave the same record, so the log does not tell the JSON one
         // apart.
         EXPECT_FALSE(s.listNodes(paths, 0x5).empty());
         EXPECT_NE(s.listNodesJson(paths, 0x5).str().find("/dev2345/demods/0/rate"),
                   std::string::npos);
       },
       {"command uint32 0x10000 /dev2345/demods/0 5", "command uint32 0x10000 /dev2345/demods/0 5"},
       kOrder.str(), std::int64_t{2}},
      {"subscriptions",
       [](ClientSession& s) {
         s.subscribe(NodePath("/dev2345/demods/0/sample"));
         s.unsubscribe(NodePath("/dev2345/demods/0/sample"));
         // The tags 7 and 8 do not appear in the records; an asynchronous subscription is logged
         // just like a synchronous one.
         s.asyncSubscribe(NodePath("/dev2345/demods/1/sample"), 7);
         s.asyncUnsubscribe(NodePath("/dev2345/demods/1/sample"), 8);
       },
       {"command text 0x20000 /dev2345/demods/0/sample",
        "command text 0x40000 /dev2345/demods/0/sample",
        "command text 0x20000 /dev2345/demods/1/sample",
        "command text 0x40000 /dev2345/demods/1/sample"},
       kOrder.str(), std::int64_t{2}},
      {"get as event",
       [](ClientSession& s) {
         s.getAsEvent(kOrder);
         s.asyncGetAsEvent(kOrder);
         // The first request made without a tag is tracked under number 1, so no earlier row may
         // make such a request on this session. The synchronous getAsEvent before it does not use
         // up a number.
         EXPECT_EQ(s.requestTracker().find(1).path, kOrder.str());
         s.asyncGetAsEvent(kOrder, 99);
         EXPECT_EQ(s.requestTracker().size(), 1u) << "a caller's tag is not tracked";
       },
       {"command text 0x80000 /dev2345/demods/0/order",
        "command text 0x80000 /dev2345/demods/0/order",
        "command text 0x80000 /dev2345/demods/0/order"},
       kOrder.str(), std::int64_t{2}},
      {"device commands",
       [](ClientSession& s) {
         s.sync();
         s.updateDevices();
         s.echoDevice("dev2345");
         // The device is disconnected before it is connected again, so the model's list of
         // connected devices ends up holding dev2345, as this row expects.
         s.disconnectDevice("dev2345");
         s.connectDevice("dev2345", "1GbE", "");
       },
       {"command 0x2000000", "command 0x100000", "command 0x4000000",
        "command text 0x1000000 dev2345", "command string 0x800000 dev2345 1GbE"},
       "/qv/devices/connected", std::string("dev2345")},
  };
}

void runOperations(test::SessionOnSimServer& on, const std::vector<Operation>& rows) {
  for (const Operation& row : rows) {
    SCOPED_TRACE(row.name);
    // Clearing the sink ties the records to one row, while the model keeps its values. The checks
    // do not stop on failure, so a wrong row may make later ones fail as well.
    on.sink.lines.clear();
    row.call(*on.session);
    EXPECT_EQ(on.sink.lines, row.records);
    EXPECT_EQ(on.modelValue(row.path), row.value);
  }
}

// Rows whose outcome depends on the server: a current one acknowledges
// values and knows transactions, an older one does neither.
std::vector<Operation> revisionOperations(bool current) {
  // Inside a transaction the sets carry the code 0x40000002 instead of their own, between a begin
  // line and an end line. The byte value is recorded as a command rather than an item, even there.
  const std::vector<std::string> transaction{
      "begin list 0x40000000", "item double 0x40000002 /dev2345/oscs/0/freq 400",
      "item int64 0x40000002 /dev2345/demods/0/order 5",
      "item complex 0x40000002 /dev2345/qas/0/rotations/0 (1,1)",
      "command string 0x40000002 /dev2345/awgs/0/sequencer/program tx", "command 0x40000001"};
  // Without transactions the same four calls are logged as ordinary sets with their usual codes,
  // and there is no line for begin or end.
  const std::vector<std::string> plainSets{
      "command double 0x1 /dev2345/oscs/0/freq 400", "command int64 0x2 /dev2345/demods/0/order 5",
      "command complex 0x10000000 /dev2345/qas/0/rotations/0 (1,1)",
      "command string 0x4 /dev2345/awgs/0/sequencer/program tx"};
  // The server limits both values whatever its revision: 9e9 becomes 5e6 and 99 becomes 8 in the
  // model. Only the return value differs, as without an acknowledgement the caller gets back the
  // number it passed. The lambdas copy the flag because they run after this function has returned.
  return {
      {"syncSetDouble returns the acknowledged value when the server reports one",
       [=](ClientSession& s) { EXPECT_EQ(s.syncSetDouble(kFreq, 9e9), current ? 5e6 : 9e9); },
       {"command double 0x10 /dev2345/oscs/0/freq 9e+09"}, kFreq.str(), 5e6},
      {"syncSetInt returns the acknowledged value when the server reports one",
       [=](ClientSession& s) { EXPECT_EQ(s.syncSetInt(kOrder, 99), current ? 8 : 99); },
       {"command int64 0x20 /dev2345/demods/0/order 99"}, kOrder.str(), std::int64_t{8}},
      {"a transaction, or plain sets without one",
       [](ClientSession& s) {
         // The calls are the same for both revisions. An older server still receives the four
         // sets, so the order node holds 5 in either case.
         s.beginTransaction();
         s.transactionalSetDouble(kFreq, 400);
         s.transactionalSetInt(kOrder, 5);
         s.transactionalSetComplex(kRotation, {1, 1});
         s.transactionalSetByte(kProgram, bytes("tx"));
         s.endTransaction();
       },
       current ? transaction : plainSets, kOrder.str(), std::int64_t{5}},
  };
}

TEST(NodeOperations, EachOperationRecordsItselfAndReachesTheServer) {
  for (const std::uint32_t revision : {240112345u, 63000u}) {
    SCOPED_TRACE(revision);
    const bool current = revision == 240112345u;
    simserver::SimServerOptions options;
    options.revision = revision;
    test::SessionOnSimServer on(options);
    std::vector<Operation> rows = commonOperations();
    const std::vector<Operation> more = revisionOperations(current);
    // The revision rows go last because they change the frequency and the order, which the common
    // rows compare with fixed numbers.
    rows.insert(rows.end(), more.begin(), more.end());
    runOperations(on, rows);
    // Shows which way the transaction went: it is opened once on the connection of a current
    // server and not at all on an older one, even though the session's beginTransaction was called
    // both times.
    EXPECT_EQ(std::count(on.connection->calls.begin(), on.connection->calls.end(),
                         "beginTransaction"),
              current ? 1 : 0);
  }
}

TEST(NodeOperations, AFailingCommandIsRecordedBeforeItFails) {
  test::SessionOnSimServer on;
  const char one = 1;
  EXPECT_THROW(on.session->setDouble(NodePath("/dev2345/nothing"), 1), Exception);
  EXPECT_THROW(on.session->getInt(NodePath("/dev2345/nothing")), Exception);
  // An unknown element type is refused before the data are read.
  EXPECT_THROW(on.session->setVector(NodePath("/dev2345/awgs/0/waveform/waves/0"), &one, 9, 1),
               QVTypeMismatchException);
  // Each of the three calls threw, yet each left its line, so a log also shows the command that
  // failed.
  EXPECT_EQ(on.sink.lines,
            (std::vector<std::string>{
                "command double 0x1 /dev2345/nothing 1", "command text 0x200 /dev2345/nothing",
                "command vector 0x20000000 /dev2345/awgs/0/waveform/waves/0 vector_unknown_1"}));
}

// connectDevice on a closed session fails, as a device it made would be
// reported as made although no connection was there to make it.
TEST(NodeOperations, OnAClosedSessionDeviceCommandsDoNothingAndOnlyConnectFails) {
  test::SessionOnSimServer on;
  on.session->disconnect();
  // Empties the sink after disconnect(), so the check at the end covers the three device commands
  // alone.
  on.sink.lines.clear();
  EXPECT_NO_THROW(on.session->updateDevices());
  EXPECT_NO_THROW(on.session->disconnectDevice("dev2345"));
  // A try block is used instead of EXPECT_THROW because the error code and the command name in the
  // message are checked too.
  try {
    on.session->connectDevice("dev2345", "1GbE", "");
    ADD_FAILURE() << "done on a disconnected session";
  } catch (const ApiConnectionException& e) {
    EXPECT_EQ(e.errorCode(), 0x800C);
    EXPECT_NE(std::string(e.what()).find("'connectDevice'"), std::string::npos) << e.what();
  }
  // Even the connectDevice call that throws leaves no record here, unlike a command that fails on
  // an open session.
  EXPECT_TRUE(on.sink.lines.empty());
}

// Reports a program memory of 4 bytes and keeps what is written to it.
class ProgramMemory final : public test::ForwardingConnection {
 public:
  using ForwardingConnection::ForwardingConnection;
  // Only the program node is answered here, with the size the session takes as available memory.
  // Other integer reads still reach the server.
  std::int64_t getIntegerData(const NodePath& path) override {
    return path.str() == "/dev2345/cpus/0/program" ? 4 : ForwardingConnection::getIntegerData(path);
  }
  // Keeps the bytes instead of forwarding them, for any path, so the server's model does not see
  // the program. The empty result means that no acknowledged value came back.
  std::optional<std::vector<std::uint8_t>> setBinaryData(const NodePath& path,
                                                         const std::vector<std::uint8_t>& value,
                                                         SetValueMode) override {
    written.push_back(path.str());
    loaded = value;
    return std::nullopt;
  }
  // Grows by one path with each write, so its size tells how many there were, while loaded keeps
  // only the bytes of the last one.
  std::vector<std::string> written;
  std::vector<std::uint8_t> loaded;
};

TEST(NodeOperations, ProgramRtWritesAMemFileThatFitsTheDeviceMemory) {
  simserver::SimServer server;
  auto memory = std::make_unique<ProgramMemory>(test::makePatientBinmsg());
  // The raw pointer has to be taken before the move, which leaves the unique_ptr empty. The
  // session then owns the connection, so the pointer is good only while the session exists.
  ProgramMemory* program = memory.get();
  ClientSession session("127.0.0.1", server.port(), std::move(memory), 6);
  session.connect();
  test::RecordingSink sink;
  session.setCommandLogSink(&sink);
  const std::string folder = ::testing::TempDir();
  const auto file = [&](const std::string& name, const std::string& text) {
    const std::string path = folder + "/" + name;
    // The stream is a temporary that closes at the end of this statement, so the text is fully on
    // disk before the path is handed to programRt.
    std::ofstream(path) << text;
    return path;
  };

  // Four hexadecimal bytes, in upper or lower case, fill the 4 bytes of memory exactly, so a
  // program as large as the memory must be accepted.
  session.programRt("dev2345", file("fits.mem", "01 02 0A ff\n"));
  EXPECT_EQ(program->loaded, (std::vector<std::uint8_t>{1, 2, 10, 255}));
  // The size is read first and the program written second. The value 0A shows up as a real line
  // break in the record, because the bytes are logged as they are.
  EXPECT_EQ(sink.lines, (std::vector<std::string>{
                            "command text 0x200 /dev2345/cpus/0/program",
                            std::string("command string 0x4 /dev2345/cpus/0/program \x01\x02\n\xff")}));

  struct Row {
    std::string file;
    std::string message;
  };
  const std::string missing = folder + "/missing.mem";
  // One row for each way to fail: five bytes for a memory of four, text that is not hexadecimal,
  // and a path for which no file is made. Building the table also writes the first two files.
  const std::vector<Row> rows{
      {file("large.mem", "01 02 03 04 05\n"),
       "Program is too large. Available RAM size 4bytes, needed 5bytes."},
      {file("syntax.mem", "01 zz\n"), "Can't read mem file " + folder + "/syntax.mem. Syntax error in file."},
      {missing, "Can't read mem file " + missing + ". IO error."},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.file);
    try {
      session.programRt("dev2345", row.file);
      ADD_FAILURE() << "written";
    } catch (const Exception& e) {
      EXPECT_EQ(std::string(e.what()), row.message);
    }
  }
  // The one write is that of fits.mem. The size and the syntax are therefore checked before
  // anything is sent, and a failure leaves the earlier program in place.
  EXPECT_EQ(program->written.size(), 1u) << "nothing written after a failure";
}

}  // namespace
}  // namespace qvn
