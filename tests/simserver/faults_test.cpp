/*
 * Checks the faults a test can put on a server connection: wrong length fields, a closed or reset
 * connection, silence, delayed replies and writes split into single bytes. Faults are set by
 * connection index, where 0 is the fixture's own client, or as defaults for connections made
 * later. The tests wait for the server to have taken a request before they change a fault that the
 * request should meet.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sim_fixture.hpp"

namespace qvn::test {
namespace {

using namespace std::chrono_literals;
using simserver::Faults;
using simserver::ReplyFault;


using FaultsTest = SimServerTest;

// Leaves the other faults at their defaults, so only one reply is affected.
Faults withNextReply(ReplyFault fault) {
  Faults faults;
  faults.nextReply = fault;
  return faults;
}

TEST_F(FaultsTest, ReplyFaultsActOnceOnTheNextReplyOnly) {
  struct Case {
    ReplyFault fault;
    std::uint32_t totalLength;
  };
  // An empty message is 12 bytes long, so a stated length of 8 is shorter than the header, and ~0u
  // is the largest length the field can hold.
  for (const Case c : {Case{ReplyFault::malformedFrame, 8}, Case{ReplyFault::hugeLength, ~0u}}) {
    server.setFaults(0, withNextReply(c.fault));
    client.send(kTaggedSubscribe, taggedPayload("/dev2345/oscs/0/freq", 1), 0);
    const Message streamed = client.reply(0);
    EXPECT_EQ(streamed.totalLength, 12 + streamed.payload.size()) << "streamed data is no reply";
    const std::uint16_t reference = client.send(kSync);
    const Message faulty = *client.next();
    EXPECT_EQ(faulty.type, kSynced);
    EXPECT_EQ(faulty.reference, reference);
    EXPECT_EQ(faulty.totalLength, c.totalLength);
    // The second sync is normal again without a call to setFaults, so the fault is used up by one
    // reply.
    const Message next = client.request(kSync);
    EXPECT_EQ(next.totalLength, 12u);
  }
}

TEST_F(FaultsTest, CloseAndResetEndTheConnectionInsteadOfTheReply) {
  for (const auto& [fault, ending] : {std::pair{ReplyFault::close, Ending::closed},
                                      std::pair{ReplyFault::reset, Ending::reset}}) {
    WireClient victim(server.port());
    victim.hello();
    // The newest connection has the last index. The hello is over by now, so the sync is the reply
    // that meets the fault.
    server.setFaults(server.connectionCount() - 1, withNextReply(fault));
    victim.send(kSync);
    EXPECT_EQ(victim.ending(), ending);
  }
  EXPECT_EQ(client.request(kSync).type, kSynced) << "other connections go on";
}

TEST_F(FaultsTest, SilentConnectionDropsRequestsUntilSwitchedBack) {
  Faults silent;
  silent.silent = true;
  server.setFaults(0, silent);
  const std::uint16_t dropped = client.send(kSync);
  // Without this wait the silence could end before the server takes the request, which would then
  // be answered.
  ASSERT_TRUE(server.awaitRequests(0, 1, 10s));
  server.setFaults(0, {});
  const std::uint16_t answered = client.send(kSync);
  EXPECT_EQ(client.next()->reference, answered);
  EXPECT_NE(dropped, answered);
}

TEST_F(FaultsTest, SilentConnectionHoldsBackStreamedSamplesWithoutLosingAny) {
  ASSERT_EQ(client.request(kSubscribe, pathPayload("/dev2345/demods/0/sample")).type, kSubscribed);
  Faults silent;
  silent.silent = true;
  server.setFaults(0, silent);
  // Once the dropped sync is taken, no pass of the connection streams.
  client.send(kSync);
  // Counts the subscribe and the sync.
  ASSERT_TRUE(server.awaitRequests(0, 2, 10s));
  // Three samples of 60000 ticks each fall due during the silence, and must later arrive together,
  // beginning with the first.
  clock->advance(3 * 60000);
  EXPECT_FALSE(client.next(kQuiet));
  server.setFaults(0, {});
  const DataMessage data = parseData(client.reply(0));
  EXPECT_EQ(data.count, 3u);
  EXPECT_EQ(valueAt<std::uint64_t>(data.values), 60000u) << "the first sample due";
}

TEST_F(FaultsTest, DelayedReplyWaitsAndStopEndsTheWait) {
  Faults delayed;
  delayed.replyDelay = std::chrono::hours(1);
  server.setFaults(0, delayed);
  client.send(kSync);
  EXPECT_FALSE(client.next(kQuiet));
  // The reply is an hour away, so stop has to break into the wait for the connection to end now.
  server.stop();
  EXPECT_EQ(client.ending(), Ending::closed);
}

TEST_F(FaultsTest, SplitWritesDeliverEveryByteOnItsOwn) {
  const std::string path = "/dev2345/awgs/0/sequencer/program";
  const std::string program(20000, 'x');
  client.request(kSetBytes, bytesPayload(path, program));
  Faults split;
  split.splitWrites = true;
  server.setFaults(0, split);
  const std::uint16_t reference = client.send(kGet, pathPayload(path));
  client.reply(reference);
  // Counted after the acknowledgement, so only the receives of the data reply are compared.
  const std::size_t before = client.receives();
  const DataMessage data = parseData(client.reply(reference));
  EXPECT_EQ(std::string(data.values.begin() + 12, data.values.end()), program);
  // Thousands of writes of one byte cannot all have arrived at once.
  EXPECT_GT(client.receives() - before, 1u);
}

TEST(SimServerFaultsTest, FaultsOfNewConnectionsActFromTheHelloOn) {
  simserver::SimServer server;
  Faults faults;
  faults.silent = true;
  server.setDefaultFaults(faults);
  WireClient silent(server.port());
  // Makes sure that index 0 exists before setFaults uses it below.
  ASSERT_TRUE(server.awaitConnections(1, 10s));
  EXPECT_EQ(silent.ending(kQuiet), Ending::open) << "no banner while silent";
  faults.silent = false;
  faults.splitWrites = true;
  // Ending the silence on the live connection releases the banner that was held back.
  server.setFaults(0, faults);
  EXPECT_THAT(silent.readLine(), ::testing::StartsWith("qvDataServer V"));

  server.setDefaultFaults(withNextReply(ReplyFault::close));
  WireClient closed(server.port());
  closed.readLine();
  // The banner is no reply and leaves the fault in place; the answer to this line is what it
  // replaces.
  closed.sendLine("proto bin v4 r65536\n");
  EXPECT_EQ(closed.ending(), Ending::closed);
}

}  // namespace
}  // namespace qvn::test
