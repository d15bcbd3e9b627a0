/*
 * Tests discovery on two levels. MulticastDiscovery is run whole against a responder on loopback,
 * where it sends a request to each port and gathers answers until its window closes.
 * MulticastDiscoveryInterface is fed by hand: storeDatagram queues texts as if received,
 * processAnswers filters and parses them, and servers() gives the result, with no socket involved.
 * On both levels an answer counts only if it carries the id of the request, and within one
 * interface the newest answer comes first.
 */
#include "discovery/multicast_discovery.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "discovery/local_host.hpp"
#include "foundation/threading/interruption.hpp"
#include "simserver/discovery_responder.hpp"
#include "support/log_capture.hpp"
#include "support/nesting_cases.hpp"

namespace qvn {
namespace {

using simserver::DiscoveryResponder;
using namespace std::chrono_literals;

// Every test keeps its traffic on 127.0.0.1: only loopback addresses are
// asked for, whose requests go to 127.0.0.1 at the responder's ports.
constexpr auto kWindow = 300ms;

std::string answerText(const std::string& id, const std::string& uid,
                       const std::string& extra = "", const std::string& version = "\"3\"") {
  return R"({"request":"qv-discovery-answer","version":)" + version + R"(,"id":")" + id + R"(")" + extra +
         R"(,"servers":[{"uid":")" + uid +
         R"(","type":"dataserver","addresses":["10.9.9.9"],"port":8004,"devices":[{"serial":"dev1"}]}]})";
}

// at(0) throws for a server without an address, so such a result fails the test instead of being
// read out of bounds.
std::vector<std::string> uidsOf(const std::vector<DiscoveredServer>& servers) {
  std::vector<std::string> uids;
  for (const auto& s : servers) uids.push_back(s.uid + "@" + s.addresses.at(0));
  return uids;
}

TEST(MulticastDiscoveryTest, RunAgainstTheResponderOnLoopback) {
  DiscoveryResponder responder({0, 0, 0}, [](const DiscoveryResponder::Request& request) {
    const std::string id = DiscoveryResponder::requestId(request.text);
    const std::string port = std::to_string(request.portIndex);
    std::vector<std::string> datagrams{answerText(id, "p" + port + "-first"),
                                       answerText(id, "p" + port + "-second")};
    // Both unusable datagrams are inserted at the front, so this socket receives the stray one,
    // then the oversized one, and the usable answers only after them. If either ended the receive,
    // p1-first and p1-second would be missing below.
    if (request.portIndex == 1) {
      // Cut to 4096 bytes on receipt: a parse error, and the socket goes on.
      datagrams.insert(datagrams.begin(), "{\"pad\":\"" + std::string(5000, 'x') + "\"}");
      // Dropped, and the socket goes on: guards against one stray datagram
      // that ended the receive and lost every later answer.
      datagrams.insert(datagrams.begin(), " {\"stray\":1}");
      // Well formed but carrying another request's id, so it must not appear among the servers.
      datagrams.push_back(answerText("another-id", "foreign"));
    }
    return datagrams;
  });
  MulticastDiscovery discovery(Loopback, responder.ports(), 1);
  test::LogCapture log(logging::debug);
  discovery.findAll(kWindow);

  const auto requests = responder.requests();
  // Three ports and one loopback address make three requests, one to each port.
  ASSERT_EQ(requests.size(), 3u);
  std::string firstId;
  for (std::size_t i = 0; i < requests.size(); ++i) {
    EXPECT_EQ(requests[i].portIndex, i);
    EXPECT_EQ(requests[i].senderAddress, "127.0.0.1");
    const auto request = nlohmann::ordered_json::parse(requests[i].text);
    EXPECT_EQ(request["request"], "qv-discovery-request");
    EXPECT_EQ(request["version"], "3");
    const std::string id = request["id"];
    // rfind with position 0 tests for a prefix: the id is the host name, a hyphen and 36 more
    // characters, the length of a UUID written as text.
    EXPECT_EQ(id.rfind(getHostName() + "-", 0), 0u) << id;
    EXPECT_EQ(id.size(), getHostName().size() + 1 + 36);
    if (i == 0) firstId = id;
    // All requests of one run share a single id, so an answer on any socket can be matched to the
    // run.
    EXPECT_EQ(id, firstId);
  }
  // Loopback blocks are put in front of the earlier ones; newest first within a socket.
  EXPECT_EQ(uidsOf(discovery.servers()),
            (std::vector<std::string>{"p2-second@127.0.0.1", "p2-first@127.0.0.1",
                                      "p1-second@127.0.0.1", "p1-first@127.0.0.1",
                                      "p0-second@127.0.0.1", "p0-first@127.0.0.1"}));
  EXPECT_TRUE(log.contains("does not start with '{'; dropped.")) << log.text();
  EXPECT_TRUE(log.contains("Error parsing discovery JSON: ")) << log.text();

  discovery.findAll(kWindow);
  // The responder keeps counting over both runs, so index 3 is the first request of the second
  // run, which must have an id of its own.
  EXPECT_EQ(responder.requests().size(), 6u);
  EXPECT_NE(nlohmann::json::parse(responder.requests()[3].text)["id"], firstId);
}

// One interface fed datagrams directly, as if received from the given senders.
std::vector<DiscoveredServer> answersOf(
    const std::vector<std::pair<std::string, std::string>>& datagrams,
    const std::string& localAddress = "192.0.2.1") {
  const DiscoveryMessage request(3, "req-1", serversSection, {}, {});
  // The interface is handed the address of the request, which therefore has to live as long as the
  // interface does. bindSocket is not called, so the local address need not exist on this host.
  MulticastDiscoveryInterface interface(localAddress, 1, &request);
  for (const auto& [sender, text] : datagrams) interface.storeDatagram(sender, text);
  // Storing alone yields no servers; the texts are parsed here, and the result is read afterwards.
  interface.processAnswers();
  return interface.servers();
}

TEST(MulticastDiscoveryTest, AnswerAddressIsTheSenderUnlessThisHostNamesAnother) {
  const std::string origin = R"(,"origin":"198.51.100.9")";
  struct Case {
    const char* sender;
    std::string extra;
    std::string address;
  };
  // An origin that differs from the sender is believed only when the datagram came from this host,
  // here 127.0.0.1. An empty origin counts as none, and the sender's address is used.
  const Case cases[] = {
      {"192.0.2.7", "", "192.0.2.7"},
      {"192.0.2.7", origin, "192.0.2.7"},
      {"198.51.100.9", origin, "198.51.100.9"},
      {"127.0.0.1", origin, "198.51.100.9"},
      {"127.0.0.1", R"(,"origin":"")", "127.0.0.1"},
  };
  for (const Case& c : cases) {
    test::LogCapture log(logging::warning);
    const auto servers = answersOf({{c.sender, answerText("req-1", "s", c.extra)}});
    // Stops the test here if nothing was kept, because servers[0] is read next.
    ASSERT_EQ(servers.size(), 1u) << c.sender << c.extra;
    EXPECT_EQ(servers[0].addresses, std::vector<std::string>{c.address}) << c.sender << c.extra;
    // True for the second case alone: an origin was named, but the sender's address was used. The
    // other cases must leave no such warning.
    const bool redirected = c.extra == origin && c.address != "198.51.100.9";
    EXPECT_EQ(log.contains("Discovery answer from '192.0.2.7' names origin '198.51.100.9'; the "
                           "sender's address is used."),
              redirected)
        << log.text();
  }
}

// An address this host does not hold cannot be bound: the failure is logged
// with the local endpoint and the system's text, and the socket stays closed.
// Nothing is sent.
TEST(MulticastDiscoveryTest, AnUnboundSocketIsLoggedAndLeftClosed) {
  const DiscoveryMessage request(3, "req-1", serversSection, {}, {});
  MulticastDiscoveryInterface interface("192.0.2.1", 1, &request);
  test::LogCapture log(logging::debug);
  // Failure is not thrown: the caller learns of it through isConnected and the log.
  interface.bindSocket();
  EXPECT_FALSE(interface.isConnected());
  // Contains compares whole messages, so the port 0 and the system's error text must match
  // exactly, which a search for part of the log would not ensure.
  EXPECT_THAT(log.messages(),
              testing::Contains("Failed to bind socket for discovery on interface 192.0.2.1:0: " +
                                std::string(std::strerror(EADDRNOTAVAIL))))
      << log.text();
}

TEST(MulticastDiscoveryTest, DatagramsAreFilteredAndParsedAsTheProtocolSays) {
  test::LogCapture log(logging::debug);
  const std::string sender = "192.0.2.7";
  // The other id, the stray text, the request kind, the deep nesting and the raw carriage return
  // each cost one datagram and leave the rest untouched. A raw line feed inside quotes is not
  // valid JSON either, but it is escaped before parsing and survives.
  const auto servers = answersOf({
      {sender, answerText("req-1", "v3")},
      {sender, answerText("req-2", "other-id")},
      {sender, answerText("req-1", "v2", "", "\"2\"")},
      {sender, answerText("req-1", "v4", "", "\"4\"")},
      {sender, answerText("req-1", "num", "", "3")},
      {sender, "{\"request\":\"qv-discovery-answer\",\"version\":\"3\",\n\"id\":\"req-1\","
               "\"servers\":[{\"uid\":\"line\nfeed\"}]}"},
      {sender, "{\"request\":\"qv-discovery-answer\",\"version\":\"3\",\"id\":\"req-1\","
               "\"servers\":[{\"uid\":\"carriage\rreturn\"}]}"},
      {sender, " {\"stray\":true}"},
      {sender, "{\"a\":" + std::string(40, '[') + std::string(40, ']') + "}"},
      {sender, R"({"request":"qv-discovery-request","version":"3","id":"req-1"})"},
  });
  std::vector<std::string> uids;
  for (const auto& s : servers) uids.push_back(s.uid);
  // The reverse of the order of arrival. Versions 2 and 4 are logged as a mismatch but still kept,
  // and so is the answer whose version is a number.
  EXPECT_EQ(uids, (std::vector<std::string>{"line\nfeed", "num", "v4", "v2", "v3"}));
  EXPECT_TRUE(log.contains("Discovery answer sent by a newer server. Please upgrade client."));
  EXPECT_TRUE(log.contains("Discovery answer sent by an outdated server"));
  EXPECT_TRUE(log.contains("Error parsing discovery JSON: [json.exception.parse_error"))
      << log.text();
  EXPECT_TRUE(log.contains("nested deeper than 32")) << log.text();
}

// Nesting counts every container that opens, the answer's own object
// included: 32 levels are taken, 33 refused, whatever the innermost holds.
TEST(MulticastDiscoveryTest, AnswersNestedDeeperThan32LevelsAreRefused) {
  for (const test::NestingCase& c : test::kNestingAround32) {
    // One level is taken by the answer's own object, so 32 levels in all means 31 nested arrays
    // here.
    const std::string deep = test::nestedArrays(c.levels - 1, c.innermost);
    test::LogCapture log;
    const auto servers = answersOf({{"192.0.2.7", answerText("req-1", "s", ",\"deep\":" + deep)}});
    EXPECT_EQ(servers.size(), c.taken ? 1u : 0u) << c.levels << " levels, innermost '" << c.innermost << "'";
    EXPECT_EQ(log.contains("nested deeper than 32"), !c.taken) << c.levels << " " << log.text();
  }
}

// A flood or oversized answers cost at most the run's budget: 400 datagrams
// of 150 serials once held one findAll for minutes.
TEST(MulticastDiscoveryTest, OneRunKeepsNoMoreThanItsBudget) {
  const DiscoveryMessage request(3, "req-1", serversSection, {}, {});
  const std::string answer = answerText("req-1", "s");
  struct Case {
    const char* name;
    // The first three are the limits given to the budget; sent is how many copies of the answer
    // are stored.
    std::size_t datagrams, bytes, records, sent;
    std::size_t kept, droppedDatagrams, droppedRecords;
  };
  // Each answer holds one server with one device: two records.
  const Case cases[] = {
      {"within", 10, 10 * answer.size(), 20, 10, 10, 0, 0},
      {"datagrams", 3, discovery::maxRunBytes, 100, 5, 3, 2, 0},
      {"bytes", 100, 2 * answer.size() + 1, 100, 5, 2, 3, 0},
      {"records", 100, discovery::maxRunBytes, 5, 4, 2, 0, 4},
  };
  for (const Case& c : cases) {
    DiscoveryRunBudget budget;
    budget.datagrams = c.datagrams;
    budget.bytes = c.bytes;
    budget.records = c.records;
    // The budget is passed by address and updated in place, so its drop counts can be read after
    // processing.
    MulticastDiscoveryInterface interface("192.0.2.1", 1, &request, &budget);
    // Limits on datagrams and bytes take effect on storing, while records are known only once an
    // answer has been parsed.
    for (std::size_t i = 0; i < c.sent; ++i) interface.storeDatagram("192.0.2.7", answer);
    interface.processAnswers();
    EXPECT_EQ(interface.servers().size(), c.kept) << c.name;
    EXPECT_EQ(budget.droppedDatagrams, c.droppedDatagrams) << c.name;
    EXPECT_EQ(budget.droppedRecords, c.droppedRecords) << c.name;
    test::LogCapture log(logging::warning);
    // Writes its warning only when something was dropped, so the "within" case must stay silent.
    budget.reportDropped();
    EXPECT_EQ(log.contains("Discovery dropped " + std::to_string(c.droppedDatagrams) +
                           " datagrams and " + std::to_string(c.droppedRecords) + " server and"),
              c.droppedDatagrams + c.droppedRecords > 0)
        << log.text();
  }
}

TEST(MulticastDiscoveryTest, InterruptionEndsTheListeningWindow) {
  // The check throws as soon as it is consulted, so findAll can end early only by consulting it
  // while it listens. It is active for as long as this object lives.
  threading::ScopedInterruptionCheck interrupt(
      [] { BOOST_THROW_EXCEPTION(threading::InterruptedException("interrupted")); });
  MulticastDiscovery discovery(Loopback, {0}, 1);
  // Without the check the run would listen for the whole minute.
  EXPECT_THROW(discovery.findAll(std::chrono::minutes(1)), threading::InterruptedException);
}

TEST(MulticastDiscoveryTest, EscapingTouchesOnlyLineFeedsInsideQuotes) {
  // Line feeds between members are legal JSON and stay; the two inside quotes become a backslash
  // and an n. The carriage return is left as it is.
  EXPECT_EQ(escapeQuotedNewlines("{\n\"a\nb\":\"c\r\n\"\n}"), "{\n\"a\\nb\":\"c\r\\n\"\n}");
  // A quote that never closes leaves the text unchanged, and the parser gets to see it as
  // received.
  EXPECT_EQ(escapeQuotedNewlines("\"open\nend"), "\"open\nend");
}

TEST(MulticastDiscoveryTest, RunWithoutLocalAddressesKeepsTheLastServers) {
  const DiscoveryMessage request(3, "req-1", serversSection, {}, {});
  // Held by shared_ptr because collectAnswers takes a list of such pointers.
  auto interface = std::make_shared<MulticastDiscoveryInterface>("127.0.0.1", 1, &request);
  interface->storeDatagram("127.0.0.1", answerText("req-1", "kept"));
  // No address of this kind exists on Linux.
  MulticastDiscovery discovery(UsbLink, discovery::defaultPorts(), 1);
  // Gives the object a result to keep without any network, since its own kind of address yields
  // nothing to send from.
  discovery.collectAnswers({interface});
  test::LogCapture log(logging::debug);
  // The run finds no address to use and ends before replacing the earlier result, so a passing
  // loss of the network does not empty the list.
  discovery.findAll(kWindow);
  EXPECT_EQ(uidsOf(discovery.servers()), std::vector<std::string>{"kept@127.0.0.1"});
  EXPECT_TRUE(log.contains("No local adresses to discover on"));
}

}  // namespace
}  // namespace qvn
