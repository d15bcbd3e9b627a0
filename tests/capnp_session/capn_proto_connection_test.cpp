/*
 * Drives a client connection against a simulated server through connect, reads, subscriptions,
 * sync and disconnect, and checks the exceptions, message texts and log lines a caller gets. Tests
 * make blocking calls on adapter, or use onLoop to run an operation of connection on the event
 * loop and wait for it. Faults given to the server choose how it misbehaves: set before the
 * connect they hit the handshake, set after it they hit a later request. Polled and subscribed
 * values arrive in sink.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "capnp_session/connection_fixture.hpp"
#include "foundation/exception.hpp"
#include "support/exact_type.hpp"
#include "support/log_capture.hpp"

namespace qvn::capnp_session {
// Named, so that batched builds keep each file's helpers apart.
namespace capn_proto_connection_cases {

using namespace std::chrono_literals;
using simserver::HelloFault;
using simserver::RequestFault;

const std::string kNotConnected = "Not connected to a data server.";

// Returns what() of the exception the call throws, or an empty string if it throws nothing. A
// search for expected text therefore also fails when the call wrongly succeeds.
template <class F>
std::string messageOf(F&& call) {
  try {
    call();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

class CapnProtoConnectionTest : public test::ConnectionTest {};

TEST_F(CapnProtoConnectionTest, FailedConnectsLeaveItUnconnected) {
  for (HelloFault fault : {HelloFault::noFinalNul, HelloFault::otherKind, HelloFault::http,
                           HelloFault::schema2, HelloFault::silent}) {
    SCOPED_TRACE(static_cast<int>(fault));
    simserver::CapnpFaults faults;
    faults.hello = fault;
    server->capnp().setDefaultFaults(faults);
    open();
    EXPECT_ANY_THROW(adapter->connect("127.0.0.1", kernelPort(), QV_API_LEVEL_6));
    EXPECT_FALSE(adapter->isConnected());
  }
  // Clears the faults so that the failures below come from the dead port and the unknown host, not
  // from a bad hello.
  server->capnp().setDefaultFaults({});

  open();
  // Read while the kernel still runs; the connects below need the port after it has stopped.
  const std::uint16_t closed = kernelPort();
  server->capnp().stopKernel(server->capnp().kernelFor("dev2345").setup.uid);
  EXPECT_THROW(adapter->connect("127.0.0.1", closed, QV_API_LEVEL_6), QVIOConnectionResetException);
  EXPECT_FALSE(adapter->isConnected());
  // The .invalid top-level domain is reserved and never resolves, so this fails at name lookup,
  // before the port matters.
  EXPECT_THROW(adapter->connect("no-such-host.invalid", closed, QV_API_LEVEL_6), QVIOException);
  EXPECT_FALSE(adapter->isConnected());

  // Everything that needs the kernel says so; what does not succeeds.
  for (const std::string& message :
       {messageOf([&] { adapter->getDoubleData(NodePath("/dev2345/oscs/0/freq")); }),
        messageOf([&] { adapter->subscribe(NodePath("/dev2345/oscs/0/freq")); }),
        messageOf([&] { adapter->unsubscribe(NodePath("/dev2345/oscs/0/freq")); }),
        messageOf([&] { adapter->asyncSubscribe(NodePath("/dev2345/oscs/0/freq"), true, 1); }),
        messageOf([&] { onLoop([&] { return connection->onDisconnect(); }); }),
        messageOf([&] { adapter->sync(); }),
        messageOf([&] { adapter->hasTransactionSupport(); }),
        messageOf([&] { adapter->beginTransaction(); })}) {
    // An operation that did not throw leaves an empty message and fails here too.
    EXPECT_NE(message.find(kNotConnected), std::string::npos) << message;
  }
  EXPECT_NO_THROW(adapter->updateDevices());
  EXPECT_NO_THROW(adapter->connectDevice(DeviceSerial("dev2345"), DeviceInterface(), ""));
  EXPECT_NO_THROW(adapter->setCancelCallback({}));
  EXPECT_NO_THROW(adapter->setProgressCallback({}));
}

// The mend: a kernel that fails its part of the handshake costs one
// handshake limit at most, and leaves no connection behind.
TEST_F(CapnProtoConnectionTest, AKernelThatFailsAfterItsHelloFailsTheConnectWithinTheLimit) {
  for (HelloFault fault : {HelloFault::silentAfter, HelloFault::resetAfter,
                           HelloFault::endlessSegments, HelloFault::silent}) {
    SCOPED_TRACE(static_cast<int>(fault));
    simserver::CapnpFaults faults;
    faults.hello = fault;
    server->capnp().setDefaultFaults(faults);
    open(100ms);
    const std::string message =
        messageOf([&] { adapter->connect("127.0.0.1", kernelPort(), QV_API_LEVEL_6); });
    // A reset may also reach the dial itself, which names the port its own way.
    EXPECT_NE(message.find(std::to_string(kernelPort())), std::string::npos) << message;
    // The failure has to read as a connection error, not as a timeout, even when the kernel just
    // went silent. An empty message would pass this line, but the port check above has already
    // ruled that out.
    EXPECT_EQ(message.find("timed out"), std::string::npos) << message;
    if (fault != HelloFault::resetAfter) {
      EXPECT_NE(message.find("QVAPIConnectionException"), std::string::npos) << message;
      EXPECT_NE(message.find("The server at '127.0.0.1:" + std::to_string(kernelPort()) + "'"),
                std::string::npos)
          << message;
    }
    EXPECT_FALSE(adapter->isConnected());
  }
}

// The stored type decides which reads work. The order node holds 4 and can be read as an integer
// or a double, while the double freq is refused as an integer or a complex number. A wrong type
// raises ApiInternalException; a path that does not exist raises ApiServerException.
TEST_F(CapnProtoConnectionTest, ReadsConvertByTheRequestedType) {
  connectTo();
  EXPECT_EQ(adapter->getApiLevel(), QV_API_LEVEL_6);
  EXPECT_EQ(adapter->getDoubleData(NodePath("/dev2345/oscs/0/freq")), 100000.0);
  EXPECT_EQ(adapter->getDoubleData(NodePath("/dev2345/demods/0/order")), 4.0);
  EXPECT_EQ(adapter->getIntegerData(NodePath("/dev2345/demods/0/order")), 4);
  EXPECT_EQ(adapter->getComplexData(NodePath("/dev2345/qas/0/rotations/1")),
            std::complex<double>(1, 0));
  EXPECT_EQ(adapter->getBinaryData(NodePath("/dev2345/features/devtype")),
            (std::vector<std::uint8_t>{'P', 'L', 'X', 'L', 'I'}));
  EXPECT_THROW(adapter->getIntegerData(NodePath("/dev2345/oscs/0/freq")), ApiInternalException);
  EXPECT_THROW(adapter->getComplexData(NodePath("/dev2345/oscs/0/freq")), ApiInternalException);
  EXPECT_THROW(adapter->getDoubleData(NodePath("/dev2345/features/devtype")),
               ApiInternalException);
  EXPECT_THROW(adapter->getDoubleData(NodePath("/dev2345/nothing")), ApiServerException);
  EXPECT_FALSE(adapter->isKrtServer());
  EXPECT_TRUE(adapter->hasHighLevelGetSupport());
  EXPECT_FALSE(adapter->requiresRevisionCheck());
}

// One path covers several nodes here, and an error at one of them must not hide the values of the
// others: the values go to the sink and the error is thrown as well.
TEST_F(CapnProtoConnectionTest, PollDataHandsOverEveryValueAndFailsWithTheFirstError) {
  connectTo();
  // time, the write-only echowrite, echoread
  const std::string failure =
      messageOf([&] { adapter->getValueAsPollData(NodePath("/dev2345/status")); });
  // The two searches match the text around the node's path and leave the path itself unchecked.
  EXPECT_NE(failure.find("An error occurred in getValueAsPollData: Node "), std::string::npos)
      << failure;
  EXPECT_NE(failure.find("is write-only."), std::string::npos) << failure;
  // echoread comes after the node that fails, so finding it here shows that delivery went on past
  // the error.
  EXPECT_EQ(sink.paths(), (std::vector<std::string>{"/dev2345/status/time",
                                                    "/dev2345/status/echoread"}));
  EXPECT_THROW(adapter->getValueAsPollData(NodePath("/dev2345/nothing")), ApiNotFoundException);
  // Still the two values from before: the failed lookup added nothing.
  EXPECT_EQ(sink.paths().size(), 2u);
}

// Connects first, so that the refusals cannot be mistaken for the error of an unconnected adapter.
// The message names the device in upper case, DEV2345, but repeats the path as it was passed.
TEST_F(CapnProtoConnectionTest, GetSampleAndPollAreRefused) {
  connectTo();
  EXPECT_EQ(messageOf([&] { adapter->getSample(NodePath("/dev2345/demods/0/sample"), nullptr, 0, 3); }),
            "Device DEV2345 does not support the 'getSample' function. To obtain samples, it is "
            "recommended to subscribe to the path '/dev2345/demods/0/sample' and then call "
            "'poll'.");
  // This path names no device to put into that message, so the test asks for an exception of any
  // type.
  EXPECT_ANY_THROW(adapter->getSample(NodePath("/qv/about/revision"), nullptr, 0, 3));
  QVEvent event;
  EXPECT_EQ(messageOf([&] { adapter->poll(event, 10ms); }),
            "Cannot call 'poll' directly on a capnp connection.");
}

// The fault is set after connectTo, so the handshake succeeds and the read is what goes
// unanswered.
TEST_F(CapnProtoConnectionTest, AKernelThatStopsAnsweringTimesOut) {
  connectTo();
  simserver::CapnpFaults faults;
  faults.drop = true;
  setFaults(faults);
  EXPECT_THROW(adapter->getDoubleData(NodePath("/dev2345/oscs/0/freq")), QVTimeoutException);
}

// Losing the link does not by itself end the connection: isConnected() stays true and requests
// keep failing with ApiConnectionException until disconnect() is called.
TEST_F(CapnProtoConnectionTest, ALostKernelFailsRequestsUntilDisconnect) {
  // Capturing starts before the connect, because its success line is checked too.
  qvn::test::LogCapture log(logging::debug);
  connectTo();
  const std::string endpoint = "127.0.0.1:" + std::to_string(kernelPort());
  EXPECT_TRUE(log.contains("Successfully connected to Kernel at " + endpoint)) << log.text();
  simserver::CapnpFaults faults;
  faults.nextRequest = RequestFault::close;
  setFaults(faults);
  EXPECT_THROW(adapter->getDoubleData(NodePath("/dev2345/oscs/0/freq")), ApiConnectionException);
  // Resolves, whether the end counts as normal or as a failure.
  try {
    // Waits until the connection has seen the end of the link. Either outcome will do, so an
    // exception is swallowed.
    onLoop([&] { return connection->onDisconnect(); });
  } catch (const std::exception&) {
  }
  EXPECT_TRUE(adapter->isConnected());
  EXPECT_THROW(adapter->listNodes(NodePaths(NodePath("/dev2345")), 0), ApiConnectionException);

  adapter->disconnect();
  // A repeated disconnect must do nothing, and neither it nor the destruction of the adapter below
  // may log a second line. The log is therefore read after both, and the count must be exactly 1.
  adapter->disconnect();
  EXPECT_FALSE(adapter->isConnected());
  adapter = nullptr;
  const auto lines = log.messages();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [&](const std::string& line) {
                            return line == "Disconnecting from Kernel at " + endpoint;
                          }),
            1)
      << log.text();
}

TEST_F(CapnProtoConnectionTest, AConnectOverAConnectionLogsTheNewKernelBeforeTheOld) {
  connectTo();
  const std::string endpoint = "127.0.0.1:" + std::to_string(kernelPort());
  // Capturing starts after the first connect, so the success line found below belongs to the
  // second.
  qvn::test::LogCapture log(logging::debug);
  adapter->connect("127.0.0.1", kernelPort(), QV_API_LEVEL_6);
  std::vector<std::string> lines = log.messages();
  // Keeps just the lines about a kernel, so other debug output cannot upset the exact comparison.
  // What remains must be in order: the new link is reported up before the old one is given up.
  lines.erase(std::remove_if(lines.begin(), lines.end(),
                             [](const std::string& line) { return line.find("Kernel at ") == std::string::npos; }),
              lines.end());
  EXPECT_EQ(lines, (std::vector<std::string>{"Successfully connected to Kernel at " + endpoint,
                                             "Disconnecting from Kernel at " + endpoint}))
      << log.text();
}

// A kernel may serve several devices: each device's stamp is kept, so that
// data a device recorded before the sync is dropped for every one of them,
// not only for the first (stale data after sync).
TEST_F(CapnProtoConnectionTest, SyncStampsEveryDeviceOfTheKernel) {
  // The new server is built before the old one is destroyed, and connectTo comes after so that it
  // reaches the new one.
  server = std::make_unique<simserver::SimServer>(options("1.4.0", true));
  connectTo("qv");
  const auto stamps = onLoop([&] { return connection->sync(); });
  // Stops the test on a wrong count, since the lines below index both entries.
  ASSERT_EQ(stamps.size(), 2u);
  EXPECT_EQ(stamps[0].device.toString(), "DEV2345");
  EXPECT_EQ(stamps[1].device.toString(), "DEV77");
  EXPECT_NO_THROW(adapter->echoDevice(DeviceSerial("dev2345")));
}

TEST_F(CapnProtoConnectionTest, SubscriptionsDeliverIntoTheSink) {
  connectTo();
  // Subscribes to a branch, while the value is set on the leaf freq below it; the sink must report
  // the leaf's path.
  adapter->subscribe(NodePath("/dev2345/oscs/0"));
  adapter->setDoubleData(NodePath("/dev2345/oscs/0/freq"), 2000, SetValueMode::synchronous);
  // Values arrive asynchronously, so this polls in 5 ms steps, up to 2000 times or about 10
  // seconds, and stops at the first value. If none comes, the comparison below fails.
  for (int i = 0; i < 2000 && sink.paths().empty(); ++i) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(sink.paths(), std::vector<std::string>{"/dev2345/oscs/0/freq"});
  // Unsubscribing at /oscs also ends the subscription made one level deeper at /oscs/0. The
  // returned leaf path is in upper case, unlike the path in the sink.
  EXPECT_EQ(adapter->unsubscribe(NodePath("/dev2345/oscs")),
            std::vector<std::string>{"/DEV2345/OSCS/0/FREQ"});
  EXPECT_FALSE(adapter->asyncSubscribe(NodePath("/dev2345/oscs/1/freq"), true, 7));
  EXPECT_EQ(adapter->getNodes(NodePaths(NodePath("/dev2345/oscs")), 0).size(), 2u);
}

}  // namespace capn_proto_connection_cases
}  // namespace qvn::capnp_session
