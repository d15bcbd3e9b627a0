/*
 * Sends requests to a simulated server in this process through WireClient and checks the replies
 * down to error codes and byte offsets. A request has a reference, and its acknowledgement and
 * then its data come back under the same one; streamed changes and tagged replies arrive under
 * reference 0 instead. The helpers at the top build payloads or take them apart. Later tests start
 * servers of their own to cover the greeting, the KRT family and what remains after thousands of
 * ended connections.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "binmsg/message_format.hpp"
#include "foundation/version.hpp"
#include "paths/vector_element_type.hpp"
#include "sim_fixture.hpp"

namespace qvn::test {
namespace {

using ::testing::HasSubstr;


using RequestsTest = SimServerTest;

std::uint32_t countOf(const Message& message) { return valueAt<std::uint32_t>(message.payload); }

// A wrong message type is recorded as a failure but does not stop the test, so the payload is read
// in either case.
std::uint16_t errorCode(const Message& message) {
  EXPECT_EQ(message.type, kError);
  return valueAt<std::uint16_t>(message.payload);
}

// An error payload is a 16-bit code, a 32-bit text length at offset 2 and the text from offset 6.
std::string errorText(const Message& message) {
  const auto length = valueAt<std::uint32_t>(message.payload, 2);
  return std::string(message.payload.begin() + 6, message.payload.begin() + 6 + length);
}

// The data message that follows an acknowledgement with the reference.
DataMessage dataReply(WireClient& client, std::uint16_t reference) {
  // The caller must have taken the acknowledgement already; otherwise that message is read here
  // and fails the type check.
  const Message message = client.reply(reference);
  EXPECT_EQ(message.type, kData);
  return parseData(message);
}

// `total` and `first` count elements, not bytes: they give the length of the whole vector and the
// index at which this block starts. They are passed on unchecked, so tests can build blocks that
// contradict themselves.
Bytes vectorBlock(const std::string& path, std::uint64_t total, std::uint64_t first,
                  const std::vector<double>& elements) {
  Bytes payload;
  binmsg::buildVectorBlockRequest(
      payload, path,
      {total, first, static_cast<std::uint32_t>(elements.size()), QV_VECTOR_ELEMENT_TYPE_DOUBLE,
       elements.data(), elements.size() * sizeof(double)});
  return payload;
}

// One set request and the data message expected for it: `dataType` and the raw bytes of `value`
// must both match, so a value converted to the wrong type is noticed even if its number is right.
struct SetCase {
  std::uint16_t type;
  Bytes payload;
  std::uint16_t dataType;
  Bytes value;  // after the path
};

template <class T>
Bytes bytesOf(const T& value) {
  Bytes bytes(sizeof(T));
  std::memcpy(bytes.data(), &value, sizeof(T));
  return bytes;
}

TEST_F(RequestsTest, SetsAnswerTheValueTakenInTheNodesType) {
  Bytes complex;
  binmsg::buildSetComplexRequest(complex, "/dev2345/qas/0/rotations/0", 0.5, -0.5);
  // Moves the clock off zero so that the timestamp 99 in the complex answer can be told from an
  // unset one.
  clock->advance(99);
  // The answers show the value the node took, not the one sent: 1e9 is limited to 5e6 and order 12
  // to 8, the integer 3 comes back as a double from a double node, and 2.2 becomes 2 in an integer
  // node.
  const SetCase cases[] = {
      {kSyncSetDouble, doublePayload("/dev2345/oscs/0/freq", 1e9), 1, bytesOf(5e6)},
      {kSetInteger, integerPayload("/dev2345/oscs/0/freq", 3), 1, bytesOf(3.0)},
      {kSyncSetInteger, integerPayload("/dev2345/demods/0/order", 12), 2, bytesOf(std::int64_t{8})},
      {kSetDouble, doublePayload("/dev2345/demods/0/harmonic", 2.2), 2, bytesOf(std::int64_t{2})},
      {kSetComplex, complex, 34, bytesOf(QVComplexDataTS{99, 0.5, -0.5})},
  };
  for (const SetCase& c : cases) {
    const std::uint16_t reference = client.send(c.type, c.payload);
    const Message ack = client.reply(reference);
    EXPECT_EQ(ack.type, kSetAck);
    EXPECT_EQ(countOf(ack), 1u);
    const DataMessage data = dataReply(client, reference);
    EXPECT_EQ(data.dataType, c.dataType);
    EXPECT_EQ(data.count, 1u);
    EXPECT_EQ(data.values, c.value) << "request type " << c.type;
  }
}

TEST_F(RequestsTest, WildcardSetAnswersEveryNodeAndMissingNodesCountZero) {
  const std::uint16_t reference =
      client.send(kSetDouble, doublePayload("/dev2345/demods/*/harmonic", 5));
  // The acknowledgement counts the nodes set, and one data message per node follows in index
  // order, all under the one reference.
  EXPECT_EQ(countOf(client.reply(reference)), 4u);
  for (int demod = 0; demod < 4; ++demod) {
    const DataMessage data = dataReply(client, reference);
    EXPECT_EQ(data.path, "/dev2345/demods/" + std::to_string(demod) + "/harmonic");
    EXPECT_EQ(valueAt<std::int64_t>(data.values), 5);
  }
  // A path without nodes is no error for a set: it is acknowledged with a count of zero.
  const Message missing = client.request(kSetDouble, doublePayload("/dev2345/nothing", 1));
  EXPECT_EQ(missing.type, kSetAck);
  EXPECT_EQ(countOf(missing), 0u);
}

TEST_F(RequestsTest, GetsAnswerTimestampedValues) {
  client.request(kSetDouble, doublePayload("/dev2345/oscs/1/freq", 1e3));
  clock->advance(600000);
  const std::uint16_t reference = client.send(kGet, pathPayload("/dev2345/oscs/1/freq"));
  EXPECT_EQ(countOf(client.reply(reference)), 1u);
  DataMessage data = dataReply(client, reference);
  EXPECT_EQ(data.dataType, QV_VALUE_TYPE_DOUBLE_DATA_TS);
  // The timestamp is that of the set at tick 0, not that of the get at tick 600000.
  EXPECT_EQ(data.values, bytesOf(QVDoubleDataTS{0, 1e3}));

  const std::uint16_t time = client.send(kGet, pathPayload("/dev2345/status/time"));
  client.reply(time);
  // The time node is evaluated when read, so its value and its timestamp are both the present
  // tick.
  EXPECT_EQ(dataReply(client, time).values, bytesOf(QVIntegerDataTS{600000, 600000}));

  const std::uint16_t sample = client.send(kGet, pathPayload("/dev2345/demods/1/sample"));
  client.reply(sample);
  data = dataReply(client, sample);
  EXPECT_EQ(data.dataType, QV_VALUE_TYPE_DEMOD_SAMPLE);
  ASSERT_EQ(data.values.size(), sizeof(QVDemodSample));
  EXPECT_EQ(valueAt<std::uint64_t>(data.values), 600000u);

  const Message writeOnly = client.request(kGet, pathPayload("/dev2345/features/code"));
  EXPECT_EQ(errorCode(writeOnly), 0x8020);
  EXPECT_THAT(errorText(writeOnly), HasSubstr("'/dev2345/features/code'"));
}

TEST_F(RequestsTest, ByteSetsAnswerAStatusAndTheByteCount) {
  const std::string path = "/dev2345/awgs/0/sequencer/program";
  const std::uint16_t reference = client.send(kSetBytes, bytesPayload(path, "wait(10);"));
  // The leading number is a status here, not a count of nodes: 1 for bytes taken, 0 for a path
  // without nodes and 4 for a node of another type, as the checks below show. A read-only node
  // such as devtype answers with an error message instead.
  EXPECT_EQ(countOf(client.reply(reference)), 1u);
  const DataMessage count = dataReply(client, reference);
  EXPECT_EQ(count.dataType, QV_VALUE_TYPE_INTEGER_DATA);
  // The length of "wait(10);" in bytes.
  EXPECT_EQ(valueAt<std::int64_t>(count.values), 9);

  EXPECT_EQ(countOf(client.request(kSetBytes, bytesPayload("/dev2345/nothing", "x"))), 0u);
  EXPECT_EQ(countOf(client.request(kSetBytes, bytesPayload("/dev2345/oscs/0/freq", "1"))), 4u);
  EXPECT_EQ(errorCode(client.request(kSetBytes, bytesPayload("/dev2345/features/devtype", "X"))),
            0x8013);

  const std::uint16_t get = client.send(kGet, pathPayload(path));
  client.reply(get);
  const DataMessage text = dataReply(client, get);
  EXPECT_EQ(text.dataType, QV_VALUE_TYPE_BYTE_ARRAY_TS);
  // The values hold an 8-byte timestamp, a 32-bit length at offset 8 and the text from offset 12.
  EXPECT_EQ(valueAt<std::uint32_t>(text.values, 8), 9u);
  EXPECT_EQ(std::string(text.values.begin() + 12, text.values.end()), "wait(10);");
}

TEST_F(RequestsTest, MultiNodeGetAnswersValuesNodeErrorsAndAnEnd) {
  const std::uint16_t reference =
      client.send(kGetNodes, listPayload("/dev2345/oscs,/dev2345/features/code,/dev2345/oscs", 7));
  EXPECT_EQ(client.reply(reference).type, kNodeCount);
  std::vector<std::string> paths;
  // Replies are collected until the end marker, all under the request's reference. An unreadable
  // node gives an error message in its place and does not end the sequence.
  for (Message m = client.reply(reference); m.type != kNodesEnd; m = client.reply(reference)) {
    if (m.type == kError) {
      EXPECT_EQ(valueAt<std::uint16_t>(m.payload), 0x8020);
      // These errors are laid out differently from those errorText reads: the path starts at
      // offset 4 and runs to the end of the payload, with no length before it.
      paths.push_back("error " + std::string(m.payload.begin() + 4, m.payload.end()));
    } else {
      paths.push_back(parseData(m).path);
    }
  }
  // The branch expands to its two leaves, and naming it a second time in the request adds nothing.
  EXPECT_THAT(paths, ::testing::ElementsAre("/dev2345/oscs/0/freq", "/dev2345/oscs/1/freq",
                                            "error /dev2345/features/code"));
}

TEST_F(RequestsTest, ListingsAnswerNamesAndDescriptions) {
  const Message names = client.request(kList, listPayload("/dev2345/oscs", 3));
  EXPECT_EQ(names.type, kNodeList);
  // Branches are listed as well as leaves, in upper case and separated by newlines. The closing
  // zero byte is part of the payload, so it is appended as a character; inside a literal it would
  // be lost.
  EXPECT_EQ(std::string(names.payload.begin(), names.payload.end()),
            std::string("/DEV2345/OSCS/0\n/DEV2345/OSCS/0/FREQ\n/DEV2345/OSCS/1\n"
                        "/DEV2345/OSCS/1/FREQ") +
                '\0');

  const Message json = client.request(kListJson, listPayload("/dev2345/features", 0));
  EXPECT_EQ(json.type, kJson);
  // The text ends with a zero byte that is not JSON, so the parser is given everything but the
  // last byte.
  ASSERT_EQ(json.payload.back(), 0);
  const auto members = nlohmann::json::parse(json.payload.begin(), json.payload.end() - 1);
  EXPECT_EQ(members.size(), 4u);
  EXPECT_EQ(members["/dev2345/features/code"]["Properties"], "Write");
}

TEST_F(RequestsTest, VectorsArriveInBlocksAndLeaveInFrames) {
  const std::string path = "/dev2345/awgs/0/waveform/waves/1";
  // 9000 doubles are 72000 bytes, more than a 16-bit length can express, so the answer needs two
  // frames. Eighths are exact in binary and every element differs, so a misplaced block shows in
  // the byte comparison.
  std::vector<double> wave(9000);
  for (std::size_t i = 0; i < wave.size(); ++i) {
    wave[i] = static_cast<double>(i) / 8;
  }
  const std::uint16_t upload = client.send(
      kVectorBlock, vectorBlock(path, wave.size(), 0, {wave.begin(), wave.begin() + 5000}));
  // The second block reuses the reference of the first, and each block gets its own
  // acknowledgement under it.
  client.send(kVectorBlock, vectorBlock(path, wave.size(), 5000, {wave.begin() + 5000, wave.end()}),
              upload);
  EXPECT_EQ(client.reply(upload).type, kVectorAck);
  EXPECT_EQ(client.reply(upload).type, kVectorAck);

  const std::uint16_t get = client.send(kGet, pathPayload(path));
  client.reply(get);
  Bytes received;
  for (std::uint32_t block = 0; block < 2; ++block) {
    const DataMessage frame = dataReply(client, get);
    EXPECT_EQ(frame.dataType, QV_VALUE_TYPE_VECTOR_DATA);
    // The frame has a 16-bit length at offset 8, its header at 10 and the elements from 42. The
    // length counts the header and the elements, which is the size less 10.
    const auto header = valueAt<binmsg::VectorFrameHeader>(frame.values, 10);
    EXPECT_EQ(header.blockCount, 2u);
    EXPECT_EQ(header.blockNumber, block);
    EXPECT_EQ(header.elementType, QV_VECTOR_ELEMENT_TYPE_DOUBLE);
    EXPECT_EQ(header.totalBytes, 72000u);
    // The offset is in units of 4 bytes and must equal what has been received so far, so the
    // frames join without gap or overlap.
    EXPECT_EQ(header.offsetWords * 4u, received.size());
    EXPECT_EQ(valueAt<std::uint16_t>(frame.values, 8), frame.values.size() - 10);
    received.insert(received.end(), frame.values.begin() + 42, frame.values.end());
  }
  EXPECT_EQ(received, Bytes(reinterpret_cast<const std::uint8_t*>(wave.data()),
                            reinterpret_cast<const std::uint8_t*>(wave.data() + wave.size())));
}

TEST_F(RequestsTest, VectorBlocksOutOfOrderOrOnOtherNodesAreRefused) {
  const std::string path = "/dev2345/awgs/0/waveform/waves/0";
  // No upload is under way, so a block starting at element 2 has nothing to continue. The next
  // request holds two elements for a vector said to have one.
  EXPECT_EQ(errorCode(client.request(kVectorBlock, vectorBlock(path, 4, 2, {1, 2}))), 0x801F);
  EXPECT_EQ(errorCode(client.request(kVectorBlock, vectorBlock(path, 1, 0, {1, 2}))), 0x801F);
  EXPECT_EQ(errorCode(client.request(kVectorBlock, vectorBlock("/dev2345/oscs/0/freq", 1, 0, {1}))),
            0x801C);
  // An empty vector is valid and complete with its single block of no elements.
  EXPECT_EQ(client.request(kVectorBlock, vectorBlock(path, 0, 0, {})).type, kVectorAck);
  // A vector one element above the largest node size (an AWG program
  // image of 256 MiB) is refused at its first block, naming the limit.
  const Message tooLarge =
      client.request(kVectorBlock, vectorBlock(path, (std::uint64_t{256} << 20) / 8 + 1, 0, {1}));
  // The announced total alone decides: 33554433 doubles would take 268435464 bytes, 8 over the
  // limit, although the block brings just one element.
  EXPECT_EQ(errorCode(tooLarge), 0x801F);
  EXPECT_THAT(errorText(tooLarge), HasSubstr("'268435456' bytes"));
}

TEST_F(RequestsTest, TransactionSetsTakeEffectAtTheEnd) {
  // A second connection watches the node, since it can read the value while the first has its
  // transaction open.
  WireClient other(server.port());
  other.hello();
  const auto output = [&] {
    const std::uint16_t reference = other.send(kGet, pathPayload("/dev2345/dios/0/output"));
    other.reply(reference);
    return valueAt<std::int64_t>(dataReply(other, reference).values, 8);
  };
  // Requests sent by the first connection over both rounds; it is never reset, because the
  // server's count runs on as well.
  std::size_t sent = 0;
  for (const bool secondForm : {true, false}) {
    const std::int64_t before = output();
    const std::int64_t value = before + 5;
    Bytes begin;
    binmsg::buildTransactionRequest(begin, false);
    client.send(secondForm ? kBeginTransaction : kTransaction, secondForm ? Bytes{} : begin, 0);
    const std::uint16_t set =
        client.send(kSetInteger, integerPayload("/dev2345/dios/0/output", value));
    sent += 2;
    // Waits until the server has counted the begin and the set. Without this, the old value read
    // next could just mean that the set had not arrived yet.
    ASSERT_TRUE(server.awaitRequests(0, sent, std::chrono::seconds(10)));
    EXPECT_EQ(output(), before);
    Bytes end;
    if (secondForm) {
      binmsg::buildEndTransactionRequest(end);
    } else {
      binmsg::buildTransactionRequest(end, true);
    }
    const std::uint16_t ended = client.send(secondForm ? kEndTransaction : kTransaction, end);
    ++sent;
    // The acknowledgement and the data of the set are held back until the transaction ends, and
    // both come before the reply to the end request.
    EXPECT_EQ(client.next()->reference, set);
    EXPECT_EQ(client.next()->reference, set);
    EXPECT_EQ(client.reply(ended).type, kTransactionEnded);
    EXPECT_EQ(output(), value);
  }
}

TEST_F(RequestsTest, TaggedRequestsAreAnsweredByAsynchronousReplies) {
  // The request goes out with reference 0, so the tag is what links the reply to it. The path is
  // repeated in the data message around the reply.
  const auto asyncReply = [&](const std::string& path) {
    const DataMessage data = parseData(client.reply(0));
    EXPECT_EQ(data.dataType, QV_VALUE_TYPE_ASYNC_REPLY);
    EXPECT_EQ(data.path, path);
    return valueAt<QVAsyncReply>(data.values);
  };
  client.send(kTaggedSubscribe, taggedPayload("/dev2345/oscs/0/freq", 41), 0);
  QVAsyncReply reply = asyncReply("/dev2345/oscs/0/freq");
  EXPECT_EQ(reply.tag, 41u);
  EXPECT_EQ(reply.command, kTaggedSubscribe);
  EXPECT_EQ(reply.resultcode, 0);

  client.send(kTaggedGet, taggedPayload("/dev2345/oscs/1/freq", 42), 0);
  // A tagged get sends the value first and the asynchronous reply after it. For a missing node
  // only the reply comes, with result code 0x4003.
  EXPECT_EQ(parseData(client.reply(0)).dataType, QV_VALUE_TYPE_DOUBLE_DATA_TS);
  reply = asyncReply("/dev2345/oscs/1/freq");
  EXPECT_EQ(reply.tag, 42u);
  EXPECT_EQ(reply.command, 6);

  client.send(kTaggedGet, taggedPayload("/dev2345/nothing", 43), 0);
  EXPECT_EQ(asyncReply("/dev2345/nothing").resultcode, 0x4003);
}

TEST_F(RequestsTest, SubscribedSettingStreamsTheChangesOfEveryConnection) {
  EXPECT_EQ(client.request(kSubscribe, pathPayload("/dev2345/oscs/*/freq")).type, kSubscribeAck);
  WireClient other(server.port());
  other.hello();
  other.request(kSyncSetDouble, doublePayload("/dev2345/oscs/1/freq", 777));
  // The first message under reference 0 is already the change, so subscribing by itself sent no
  // present values.
  const DataMessage change = parseData(client.reply(0));
  EXPECT_EQ(change.path, "/dev2345/oscs/1/freq");
  EXPECT_EQ(valueAt<double>(change.values, 8), 777);

  const std::uint16_t poll = client.send(kGetAsPollData, pathPayload("/dev2345/oscs/0/freq"));
  EXPECT_EQ(countOf(client.reply(poll)), 1u);
  // The acknowledgement uses the request's reference, but the value comes under reference 0 like a
  // streamed change.
  EXPECT_EQ(parseData(client.reply(0)).path, "/dev2345/oscs/0/freq");

  const Message missing = client.request(kSubscribe, pathPayload("/dev2345/nothing"));
  // Subscribing to a missing node is an error that names the path, unlike a set, which counts
  // zero.
  EXPECT_EQ(errorCode(missing), 0x4003);
  EXPECT_THAT(errorText(missing), HasSubstr("'/dev2345/nothing'"));
}

TEST_F(RequestsTest, DevicesConnectAndDisconnectBySerial) {
  Bytes serial;
  binmsg::buildDisconnectDeviceRequest(serial, "dev2345");
  EXPECT_EQ(client.request(kDisconnectDevice, serial).type, kDeviceDisconnected);
  // The nodes of a disconnected device are no longer found, so the get counts zero rather than
  // failing.
  EXPECT_EQ(countOf(client.request(kGet, pathPayload("/dev2345/oscs/0/freq"))), 0u);

  Bytes connect;
  binmsg::buildConnectDeviceRequest(connect, "dev2345", "1GbE", "");
  EXPECT_EQ(client.request(kConnectDevice, connect).type, kDeviceConnected);
  Bytes unknown;
  binmsg::buildConnectDeviceRequest(unknown, "dev1111", "1GbE", "");
  const Message refused = client.request(kConnectDevice, unknown);
  EXPECT_EQ(errorCode(refused), 0x8014);
  EXPECT_THAT(errorText(refused), HasSubstr("'dev1111'"));
}

TEST_F(RequestsTest, RequestsWithoutValuesAndMalformedOnes) {
  EXPECT_EQ(client.request(kRescan).type, kRescanAck);
  client.send(kCancel, {1, 0, 0, 0, 1, 0});
  // No reply to the cancel is read; the sync after it shows that the connection still answers.
  EXPECT_EQ(client.request(kSync).type, kSynced);

  Bytes shortSet = pathPayload("/dev2345/oscs/0/freq");
  // One byte follows the path where a double needs 8, and the message names the size expected.
  shortSet.push_back(1);
  const Message malformed = client.request(kSetDouble, shortSet);
  EXPECT_EQ(errorCode(malformed), 0x801F);
  EXPECT_THAT(errorText(malformed), HasSubstr("'8'"));
}

TEST(SimServerHelloTest, RefusedClientLearnsWhyBeforeTheConnectionCloses) {
  simserver::SimServer server;
  WireClient client(server.port());
  client.readLine();
  client.sendLine("proto bin\n");
  const std::optional<Message> answer = client.next();
  // next() gives an empty optional when there is no message, so this has to hold before the answer
  // is dereferenced.
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->reference, 0);
  EXPECT_EQ(errorCode(*answer), 0x800C);
  EXPECT_THAT(errorText(*answer), HasSubstr("too old"));
  EXPECT_EQ(client.ending(), Ending::closed);
}

simserver::SimServerOptions krtOptions() {
  simserver::SimServerOptions options;
  options.family = simserver::ServerFamily::krt;
  return options;
}

// A KRT-family server knows only the reply lines of its own clients, one
// per API level; a data server's client learns why it is refused.
TEST(SimServerKrtTest, HelloTakesTheTwoReplyLinesOfItsOwnClientsOnly) {
  simserver::SimServer server(krtOptions());
  const std::string packed = std::to_string(Version::current().toPacked());
  const std::pair<std::string, bool> rows[] = {
      {"proto bin 0", true},
      {"proto bin", true},
      {"proto bin r" + packed, false},
      {"proto bin v4 r" + packed, false},
  };
  for (const auto& [reply, accepted] : rows) {
    SCOPED_TRACE(reply);
    WireClient client(server.port());
    const std::string banner = client.readLine();
    EXPECT_THAT(banner, ::testing::StartsWith("qvServer V24.1 revision 240112345, "));
    // readLine leaves the carriage return on the line, so it can be checked here.
    EXPECT_THAT(banner, ::testing::EndsWith("\r"));
    client.sendLine(reply + "\n");
    const std::optional<Message> answer = client.next();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->reference, 0);
    if (accepted) {
      EXPECT_EQ(answer->type, 1);
      // Three 16-bit numbers, low byte first: 24 and 1 from the version V24.1, then 12345, the
      // last five digits of the revision, as bytes 57 and 48.
      EXPECT_EQ(answer->payload, (Bytes{24, 0, 1, 0, 12345 & 0xFF, 12345 >> 8}));
      continue;
    }
    EXPECT_EQ(errorCode(*answer), 0x800C);
    EXPECT_THAT(errorText(*answer), HasSubstr("'" + reply + "'"));
    EXPECT_EQ(client.ending(), Ending::closed);
  }
}

TEST(SimServerKrtTest, RequestsOnlyADataServerKnowsAreRefused) {
  simserver::SimServer server(krtOptions());
  WireClient client(server.port());
  client.readLine();
  client.sendLine("proto bin\n");
  ASSERT_EQ(client.next()->type, 1);
  const std::pair<std::uint16_t, Bytes> requests[] = {
      {kSync, {}},
      {kTaggedSubscribe, taggedPayload("/dev2345/oscs/0/freq", 1)},
      {kTaggedGet, taggedPayload("/dev2345/oscs/0/freq", 2)},
      {kGetNodes, listPayload("/dev2345/oscs/0/freq", 0)},
      {kTransaction, {1}},
      {kBeginTransaction, {}},
      {kEndTransaction, bytesOf(std::uint64_t{60})},
  };
  for (const auto& [type, payload] : requests) {
    EXPECT_EQ(errorCode(client.request(type, payload)), 0x801C) << type;
  }
  // The refusals leave the connection open, and a request this family does know is still answered.
  EXPECT_EQ(countOf(client.request(kGet, pathPayload("/dev2345/oscs/0/freq"))), 1u);
}

// The mappings and the address space of this process, in kB.
std::pair<std::size_t, std::size_t> mapsAndAddressSpace() {
  // Linux lists one mapping per line here, so the number of lines is the number of mappings.
  std::ifstream maps("/proc/self/maps");
  std::size_t lines = 0;
  for (std::string line; std::getline(maps, line);) {
    ++lines;
  }
  std::ifstream status("/proc/self/status");
  std::size_t kilobytes = 0;
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmSize:", 0) == 0) {
      // Skips the 7 characters of "VmSize:"; stoul passes over the blanks and stops at the unit.
      kilobytes = std::stoul(line.substr(7));
    }
  }
  return {lines, kilobytes};
}

// Four clients at once, each connecting, getting one value and going.
void connectAndGo(simserver::SimServer& server, int connections) {
  // Each thread makes a quarter of the connections, so the number should be a multiple of 4 for
  // the totals to come out. The threads use the arguments by reference, which is why all are
  // joined before returning.
  std::vector<std::thread> clients;
  for (int c = 0; c < 4; ++c) {
    clients.emplace_back([&] {
      for (int i = 0; i < connections / 4; ++i) {
        WireClient client(server.port());
        client.hello();
        EXPECT_EQ(countOf(client.request(kGet, pathPayload("/dev2345/oscs/0/freq"))), 1u);
      }
    });
  }
  for (std::thread& client : clients) {
    client.join();
  }
}

// Each ended connection kept its thread: 2,000 connections left 4,000
// mappings and 16 GB of address space behind, and a long-running server
// died at the mapping limit.
TEST(SimServerConnectionsTest, EndedConnectionsAreForgottenAndTheirNumbersStayValid) {
  simserver::SimServer server;
  // A first round lets the process reach its working size, so that the second measures growth per
  // connection and not the cost of starting up.
  connectAndGo(server, 200);
  const auto [mapsBefore, kilobytesBefore] = mapsAndAddressSpace();
  connectAndGo(server, 2000);
  const auto [mapsAfter, kilobytesAfter] = mapsAndAddressSpace();
  // The limits lie far from both outcomes: 2000 connections that each left two mappings would add
  // 4000 against the 200 allowed, and the address space may grow by 1 GB.
  EXPECT_LT(mapsAfter, mapsBefore + 200);
  EXPECT_LT(kilobytesAfter, kilobytesBefore + (1u << 20));

  EXPECT_EQ(server.connectionCount(), 2200u);
  // Connection 0 ended long ago, yet its number still answers: it made exactly one request, the
  // greeting not being counted. A timeout of zero checks the present count without waiting.
  EXPECT_TRUE(server.awaitRequests(0, 1, std::chrono::milliseconds(0)));
  EXPECT_FALSE(server.awaitRequests(0, 2, std::chrono::milliseconds(0)));
  EXPECT_NO_THROW(server.setFaults(0, {}));
  // Numbers start at 0, so after 2200 connections the highest is 2199 and 2200 does not exist yet.
  EXPECT_THROW(server.setFaults(2200, {}), std::out_of_range);
  WireClient client(server.port());
  client.hello();
  EXPECT_EQ(countOf(client.request(kGet, pathPayload("/dev2345/oscs/0/freq"))), 1u);
  // The new client must be number 2200, not a reused one; its request is looked up only once the
  // server has counted 2201 connections.
  ASSERT_TRUE(server.awaitConnections(2201, std::chrono::seconds(10)));
  EXPECT_TRUE(server.awaitRequests(2200, 1, std::chrono::seconds(10)));
}

}  // namespace
}  // namespace qvn::test
