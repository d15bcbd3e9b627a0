/*
 * Drives the adapter's typed setters in four set modes against a simulated server and reads the
 * nodes back to see what arrived. The fixture connects in SetUp(); a test may then install
 * refusals or other faults, set values, and judge the return value, the exception, the log and the
 * recorded requests. Failures of plain and synchronous sets surface at the call, those of
 * asynchronous sets only in the log, and those of transactional sets at endTransaction(). Where
 * sets do not wait for their reply, sync() has to come before the node is read.
 */
#include <gtest/gtest.h>

#include <complex>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "capnp_session/connection_fixture.hpp"
#include "foundation/exception.hpp"
#include "support/log_capture.hpp"

namespace qvn::capnp_session {
// Named, so that batched builds keep each file's helpers apart.
namespace set_values_cases {

using simserver::SessionRequest;

const NodePath kFreq("/dev2345/oscs/0/freq");
const NodePath kOrder("/dev2345/demods/0/order");
const NodePath kRotation("/dev2345/qas/0/rotations/0");
const NodePath kProgram("/dev2345/awgs/0/sequencer/program");
const NodePath kWave("/dev2345/awgs/0/waveform/waves/0");
// Well formed, but no such node exists, so the failure comes from the lookup and not from parsing
// the path.
const NodePath kMissing("/dev2345/oscs/0/nothing");

const SetValueMode kModes[] = {SetValueMode::plain, SetValueMode::synchronous,
                               SetValueMode::asynchronous, SetValueMode::transactional};

// These modes return the value the kernel acknowledged; the other two give std::nullopt even when
// the set succeeds.
bool acknowledges(SetValueMode mode) {
  return mode == SetValueMode::plain || mode == SetValueMode::synchronous;
}

std::vector<std::string> methods(const std::vector<SessionRequest>& requests) {
  std::vector<std::string> names;
  for (const auto& request : requests) {
    names.push_back(request.method);
  }
  return names;
}

// The error's class, code and text, or empty when there is none.
template <class F>
std::string failureOf(F&& call) {
  try {
    call();
  } catch (const Exception& e) {
    // typeid on the reference gives the thrown class and not the base, but in the implementation's
    // own spelling. The tests therefore search this text for codes and messages and do not compare
    // it whole.
    return std::string(typeid(e).name()) + " " + std::to_string(e.errorCode()) + " " + e.what();
  }
  return "";
}

// The search resumes one character after each hit, so overlapping occurrences count too: "aa" is
// found twice in "aaa".
std::size_t countOf(const std::string& text, const std::string& fragment) {
  std::size_t count = 0;
  for (auto at = text.find(fragment); at != std::string::npos; at = text.find(fragment, at + 1)) {
    ++count;
  }
  return count;
}

class SetValuesTest : public test::ConnectionTest {
 protected:
  void SetUp() override { connectTo(); }
};

TEST_F(SetValuesTest, EachModeAndTypeSetsAndAcknowledges) {
  for (SetValueMode mode : kModes) {
    SCOPED_TRACE(static_cast<int>(mode));
    // Requests pile up over the modes, so the count before this round marks where its own begin.
    const std::size_t before = requests().size();
    // All four modes run inside a transaction, which must not change what the non-transactional
    // ones return.
    adapter->beginTransaction();
    const auto freq = adapter->setDoubleData(kFreq, 6e6, mode);  // clamped to 5e6
    const auto order = adapter->setIntegerData(kOrder, 9, mode);  // clamped to 8
    const auto rotation = adapter->setComplexData(kRotation, {0.5, -1}, mode);
    // A double set of an integer node is acknowledged with an integer: no value.
    const auto orderAsDouble = adapter->setDoubleData(kOrder, 3, mode);
    adapter->setStringData(kProgram, "while(1) {}", mode);
    EXPECT_EQ(adapter->setBinaryData(kWave, {1, 2, 3}, mode), std::nullopt);
    // Asynchronous and transactional sets may still be under way here; the reads below need them
    // finished.
    adapter->sync();
    adapter->endTransaction();
    if (acknowledges(mode)) {
      EXPECT_EQ(freq, 5e6);
      EXPECT_EQ(order, 8);
      EXPECT_EQ(rotation, std::complex<double>(0.5, -1));
    } else {
      EXPECT_EQ(freq, std::nullopt);
      EXPECT_EQ(order, std::nullopt);
      EXPECT_EQ(rotation, std::nullopt);
    }
    EXPECT_EQ(orderAsDouble, std::nullopt);
    EXPECT_EQ(std::get<double>(read(kFreq.str()).value), 5e6);
    // The order node was set twice, to 9 (kept as 8) and then to 3, so the later set has to win.
    EXPECT_EQ(std::get<std::int64_t>(read(kOrder.str()).value), 3);
    EXPECT_EQ(std::get<std::string>(read(kProgram.str()).value), "while(1) {}");
    const auto received = requests();
    std::vector<std::string> sent;
    for (std::size_t i = before; i < received.size(); ++i) {
      // The listings that resolve paths are recorded as well and are skipped here. Six sets
      // remain: freq, order twice, rotation, program and wave.
      if (received[i].method == "setValue") {
        sent.push_back(received[i].paths.at(0));
      }
    }
    EXPECT_EQ(sent.size(), 6u);
  }
}

// The cast drops the fraction towards zero: an acknowledged 2.9 gives 2, and -2.9 gives -2 where
// rounding down would give -3. A double set of the same node passes the acknowledgement on
// unchanged.
TEST_F(SetValuesTest, IntegerSetsTruncateAcknowledgedDoubles) {
  for (double acknowledged : {2.9, -2.9}) {
    simserver::CapnpFaults faults;
    faults.setAcknowledgement = acknowledged;
    setFaults(faults);
    EXPECT_EQ(adapter->setIntegerData(kOrder, 2, SetValueMode::synchronous),
              static_cast<std::int64_t>(acknowledged));
    EXPECT_EQ(adapter->setDoubleData(kOrder, 2, SetValueMode::plain), acknowledged);
  }
}

TEST_F(SetValuesTest, AWildcardSetSendsOneRequestPerLeafAndFailsWithTheRejection) {
  refuse({"/dev2345/oscs/0/freq"});
  qvn::test::LogCapture log;
  const std::string failure = failureOf(
      [&] { adapter->setDoubleData(NodePath("/dev2345/oscs/*/freq"), 1234, SetValueMode::plain); });
  EXPECT_NE(failure.find(std::to_string(0x8014)), std::string::npos) << failure;
  EXPECT_NE(failure.find("Refused by the kernel."), std::string::npos) << failure;
  EXPECT_TRUE(log.contains("Setting of path '/DEV2345/OSCS/0/FREQ' failed")) << log.text();
  // The refusal of the first leaf does not stop the second one from being set, although the call
  // as a whole fails.
  EXPECT_EQ(std::get<double>(read("/dev2345/oscs/1/freq").value), 1234);
  const auto received = requests();
  // Has to be an assertion: with fewer than three requests the unsigned subtraction below would
  // wrap around and index far outside the vector.
  ASSERT_GE(received.size(), 3u);
  // Counting from the back works because read() leaves no request in the record: the listing and
  // the two sets are still the last three entries.
  EXPECT_EQ(received[received.size() - 3].method, "listNodes");
  EXPECT_EQ(received[received.size() - 3].flags, 14u);
  EXPECT_EQ(received[received.size() - 2].paths, std::vector<std::string>{"/DEV2345/OSCS/0/FREQ"});
  EXPECT_EQ(received.back().paths, std::vector<std::string>{"/DEV2345/OSCS/1/FREQ"});
}

TEST_F(SetValuesTest, MissingPathsFailPlainSetsAtOnceAndOthersLater) {
  qvn::test::LogCapture log;
  for (SetValueMode mode : {SetValueMode::plain, SetValueMode::synchronous}) {
    // Both modes wait for the outcome, so the failed lookup is thrown from the set itself.
    EXPECT_THROW(adapter->setDoubleData(kMissing, 1, mode), ApiNotFoundException);
  }
  EXPECT_TRUE(log.contains("Path '/dev2345/oscs/0/nothing' not found.")) << log.text();

  // An asynchronous one is only logged: neither the next plain set nor sync
  // reports it.
  EXPECT_NO_THROW(adapter->setDoubleData(kMissing, 1, SetValueMode::asynchronous));
  EXPECT_EQ(adapter->setDoubleData(kFreq, 1700, SetValueMode::plain), 1700.0);
  EXPECT_NO_THROW(adapter->setIntegerData(kMissing, 1, SetValueMode::asynchronous));
  EXPECT_NO_THROW(adapter->sync());

  adapter->beginTransaction();
  // The set stays silent, and the same exception class that a plain set throws comes out of the
  // end of the transaction.
  EXPECT_NO_THROW(adapter->setDoubleData(kMissing, 1, SetValueMode::transactional));
  EXPECT_THROW(adapter->endTransaction(), ApiNotFoundException);
}

// A refused asynchronous set was reported by the next, unrelated call,
// although that call's own request succeeded.
TEST_F(SetValuesTest, ARefusedAsynchronousSetIsLoggedAndReportedToNobody) {
  refuse({kFreq.str()});
  const std::string logged = "Setting of path '/DEV2345/OSCS/0/FREQ' failed";
  {
    // Each block has a capture of its own, so the message expected in the second cannot be the one
    // from the first.
    qvn::test::LogCapture log;
    EXPECT_EQ(adapter->setDoubleData(kFreq, 7, SetValueMode::asynchronous), std::nullopt);
    // An unrelated node that is not refused: the call has to return its own acknowledgement, not
    // the failure left by the set before it.
    EXPECT_EQ(adapter->setIntegerData(kOrder, 2, SetValueMode::plain), 2);
    EXPECT_EQ(std::get<std::int64_t>(read(kOrder.str()).value), 2);
    EXPECT_TRUE(log.contains(logged)) << log.text();
  }
  {
    qvn::test::LogCapture log;
    EXPECT_EQ(adapter->setDoubleData(kFreq, 7, SetValueMode::asynchronous), std::nullopt);
    EXPECT_NO_THROW(adapter->sync());
    EXPECT_TRUE(log.contains(logged)) << log.text();
  }
  // A plain set still fails on its own refusal.
  EXPECT_THROW(adapter->setDoubleData(kFreq, 7, SetValueMode::plain), ApiServerException);
}

TEST_F(SetValuesTest, AsciizVectorsEndAtTheirNulAndAreCopiedAtTheCall) {
  auto text = std::make_unique<char[]>(10);
  // The literal holds ten characters ahead of its own terminator, with a NUL at index 4. All ten
  // are copied and announced as the length, yet only the four before that NUL may arrive.
  std::memcpy(text.get(), "abcd\0efghi", 10);
  adapter->setVector(kWave, text.get(), QV_VECTOR_ELEMENT_TYPE_ASCIIZ, 10,
                     SetValueMode::synchronous);
  const auto wave = std::get<simserver::VectorValue>(read(kWave.str()).value);
  EXPECT_EQ(std::string(wave.bytes.begin(), wave.bytes.end()), "abcd");
  EXPECT_EQ(wave.elementType, QV_VECTOR_ELEMENT_TYPE_ASCIIZ);

  // The buffer may go as soon as the call returns, before the kernel has
  // the listing.
  simserver::CapnpFaults slow;
  // The delay keeps the set unfinished when the buffer is freed below, so the bytes can only come
  // from a copy made inside setVector().
  slow.replyDelay = std::chrono::milliseconds(100);
  setFaults(slow);
  const std::uint32_t words[] = {7, 8, 9};
  auto buffer = std::make_unique<std::uint32_t[]>(3);
  std::memcpy(buffer.get(), words, sizeof(words));
  // The length counts elements, not bytes: 3 elements of 4 bytes each arrive as the 12 bytes
  // compared below.
  adapter->setVector(kWave, buffer.get(), QV_VECTOR_ELEMENT_TYPE_UINT32, 3,
                     SetValueMode::asynchronous);
  buffer.reset();
  adapter->sync();
  const auto sent = std::get<simserver::VectorValue>(read(kWave.str()).value);
  ASSERT_EQ(sent.bytes.size(), sizeof(words));
  EXPECT_EQ(std::memcmp(sent.bytes.data(), words, sizeof(words)), 0);
}

// Codes without a known element size go out with no data bytes; one that the
// protocol's byte cannot carry would arrive as another type.
TEST_F(SetValuesTest, UnknownVectorElementTypesAreSentWithoutData) {
  const std::uint8_t bytes[] = {1, 2, 3, 4};
  // 255 is the largest code that fits into one byte. It and 9 arrive unchanged, only without data.
  for (int code : {9, 255}) {
    SCOPED_TRACE(code);
    adapter->setVector(kWave, bytes, static_cast<QVVectorElementType_enum>(code), 4,
                       SetValueMode::synchronous);
    const auto sent = std::get<simserver::VectorValue>(read(kWave.str()).value);
    EXPECT_EQ(sent.elementType, code);
    EXPECT_TRUE(sent.bytes.empty());
  }
  // 257 needs more than a byte and would be cut to 1, so the call has to fail and name the code.
  const std::string failure = failureOf([&] {
    adapter->setVector(kWave, bytes, static_cast<QVVectorElementType_enum>(257), 4,
                       SetValueMode::synchronous);
  });
  EXPECT_NE(failure.find("'257'"), std::string::npos) << failure;
  // The node still holds the 255 from the last pass of the loop, which shows that the rejected set
  // changed nothing.
  EXPECT_EQ(std::get<simserver::VectorValue>(read(kWave.str()).value).elementType, 255);
}

TEST_F(SetValuesTest, OlderSchemasGetTheDeprecatedSetWithoutAcknowledgement) {
  // Both a schema just below 1.2.0 and a server that announces none lead to the older request.
  for (const char* schema : {"1.1.9", ""}) {
    SCOPED_TRACE(schema);
    // The adapter goes first, so that it does not outlive the server it is connected to while that
    // is replaced.
    adapter = nullptr;
    auto serverOptions = options(schema);
    if (std::string(schema).empty()) {
      serverOptions.capnpOptions.faults.hello = simserver::HelloFault::noSchema;
    }
    server = std::make_unique<simserver::SimServer>(serverOptions);
    connectTo();
    // The older request brings no value back, so even a synchronous set returns std::nullopt,
    // although the node does change.
    EXPECT_EQ(adapter->setDoubleData(kFreq, 1000, SetValueMode::synchronous), std::nullopt);
    EXPECT_EQ(std::get<double>(read(kFreq.str()).value), 1000);
    // The server is new in each round, so its record holds only the path lookup and the set.
    EXPECT_EQ(methods(requests()), (std::vector<std::string>{"listNodes", "deprecatedSetValue"}));
  }
  adapter = nullptr;
  server = std::make_unique<simserver::SimServer>(options("1.2.0"));
  connectTo();
  // From 1.2.0 on the same call uses setValue and returns the acknowledged value.
  EXPECT_EQ(adapter->setDoubleData(kFreq, 1000, SetValueMode::synchronous), 1000.0);
  EXPECT_EQ(methods(requests()), (std::vector<std::string>{"listNodes", "setValue"}));
}

TEST_F(SetValuesTest, TransactionsReportTheirFailuresAtTheEnd) {
  // None sent.
  adapter->beginTransaction();
  EXPECT_NO_THROW(adapter->endTransaction());
  EXPECT_TRUE(adapter->hasTransactionSupport());

  // One failure, unchanged; sync inside the transaction leaves it to the end.
  refuse({kFreq.str()});
  adapter->beginTransaction();
  adapter->setDoubleData(kFreq, 1, SetValueMode::transactional);
  adapter->setIntegerData(kOrder, 2, SetValueMode::transactional);
  // sync() waits for both sets but must not throw; the refusal belongs to endTransaction(). The
  // read after it shows that the accepted set went through regardless.
  EXPECT_NO_THROW(adapter->sync());
  EXPECT_EQ(std::get<std::int64_t>(read(kOrder.str()).value), 2);
  try {
    adapter->endTransaction();
    // Reached only when nothing was thrown; without it a missing exception would pass unnoticed.
    ADD_FAILURE() << "no failure";
  } catch (const ApiServerException& e) {
    EXPECT_EQ(e.errorCode(), 0x8014);
  }

  // Two rejections: one error listing both, logged.
  refuse({kFreq.str(), kOrder.str()});
  {
    qvn::test::LogCapture log;
    adapter->beginTransaction();
    adapter->setDoubleData(kFreq, 1, SetValueMode::transactional);
    adapter->setIntegerData(kOrder, 2, SetValueMode::transactional);
    try {
      adapter->endTransaction();
      ADD_FAILURE() << "no failure";
    } catch (const ApiServerException& e) {
      // The combined error has a code of its own, not the 0x8014 that a single refusal keeps.
      EXPECT_EQ(e.errorCode(), 0x8000);
      const std::string text = e.what();
      // A line with each rejection's description.
      EXPECT_NE(text.find("Transaction failed for several paths: \nException: "),
                std::string::npos)
          << text;
      // The heading ends just before a line break, so the first description is counted like the
      // second: two refusals, two matches.
      EXPECT_EQ(countOf(text, "\nException: "), 2u) << text;
      EXPECT_EQ(countOf(text, "Refused by the kernel."), 2u) << text;
    }
    EXPECT_TRUE(log.contains("Transaction failed for several paths: ")) << log.text();
  }

  // Two missing paths and a rejection: the missing paths alone, and nothing
  // logged at the end.
  {
    adapter->beginTransaction();
    adapter->setDoubleData(NodePath("/dev2345/a"), 1, SetValueMode::transactional);
    // Still refused from the step above, which supplies the rejection that the missing paths have
    // to displace.
    adapter->setDoubleData(kFreq, 1, SetValueMode::transactional);
    adapter->setDoubleData(NodePath("/dev2345/b"), 1, SetValueMode::transactional);
    // Created after the three sets, so that it covers what endTransaction() logs and not what the
    // calls before it logged.
    qvn::test::LogCapture log;
    const std::string failure = failureOf([&] { adapter->endTransaction(); });
    EXPECT_NE(failure.find("/dev2345/a, /dev2345/b"), std::string::npos) << failure;
    EXPECT_EQ(failure.find("Refused"), std::string::npos) << failure;
    EXPECT_EQ(log.text().find("Refused"), std::string::npos) << log.text();
    EXPECT_EQ(log.text().find("Transaction failed"), std::string::npos) << log.text();
  }

  // A second begin says so; the end examines the sets of both.
  setFaults({});
  {
    qvn::test::LogCapture log;
    adapter->beginTransaction();
    adapter->setDoubleData(kMissing, 1, SetValueMode::transactional);
    adapter->beginTransaction();
    adapter->setDoubleData(kFreq, 3, SetValueMode::transactional);
    EXPECT_TRUE(log.contains("Previous transaction wasn't finalized!")) << log.text();
    EXPECT_THROW(adapter->endTransaction(), ApiNotFoundException);
  }
  // The end that threw has also closed the transaction and dropped its failures, so another one
  // finds nothing to report.
  EXPECT_NO_THROW(adapter->endTransaction());
}

}  // namespace set_values_cases
}  // namespace qvn::capnp_session
