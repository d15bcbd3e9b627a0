// GCC 12 reports a false maybe-uninitialized inside kj::Maybe when a promise
// carries a result through then().
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "broker/broker_client_connection.hpp"
#include "broker_test_support.hpp"
#include "capnp_session/capn_proto_connection.hpp"
#include "simserver/capnp_server.hpp"
#include "simserver/sim_server.hpp"
#include "support/connection_fakes.hpp"
#include "support/log_capture.hpp"

namespace qvn::broker {
namespace {

using fixtures::Failure;
using fixtures::uidBytes;
using simserver::KernelAnswer;
using FanoutTest = fixtures::BrokerConnectionTest;

constexpr std::uint32_t kAbsolute = 2;

// Lets the expected paths be written in lower case whatever case the kernels answer in. The cast
// to unsigned char is needed because tolower is undefined for negative values.
std::vector<std::string> lowerCase(std::vector<std::string> paths) {
  for (std::string& path : paths) {
    for (char& c : path) {
      c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
  }
  return paths;
}

// The orchestrator's answer naming a binary-message kernel at the port.
KernelAnswer binmsgKernel(std::uint16_t port, std::uint8_t uid) {
  KernelAnswer answer;
  answer.port = port;
  answer.uid = uidBytes(uid);
  answer.protocol = 0;
  return answer;
}

// Leaves the capnp option at its default, unlike twoDeviceKernels. The server is reached only
// after a test gives its port to the orchestrator through binmsgKernel.
simserver::SimServerOptions binmsgServer(const std::string& device,
                                         simserver::ServerFamily family =
                                             simserver::ServerFamily::dataServer) {
  simserver::SimServerOptions options;
  options.devices = {device};
  options.family = family;
  return options;
}

// Whether Python's json module reads the text.
bool pythonParses(const std::string& json) {
  // Must be a writable array, as mkstemp replaces the X characters in place.
  char name[] = "/tmp/qvn_listing_XXXXXX";
  const int fd = mkstemp(name);
  if (fd < 0) {
    return false;
  }
  // Only the unique name is needed; the file is opened again by name to write the text.
  close(fd);
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // Python reads the file.
  std::ofstream(name) << json;
  const std::string command =
      std::string("/usr/bin/python3 -c 'import json,sys; json.load(open(sys.argv[1]))' ") + name;
  const int status = std::system(command.c_str());
  std::remove(name);
  // json.load raises on invalid text, which gives a nonzero exit status. A missing interpreter
  // also counts as a failure to parse.
  return status == 0;
}

// Every kernel of a connection: the fake's answers, with the device list the
// test sets, and an end that never comes.
class ListingKernel final : public qvn::test::FakeAsyncConnection {
 public:
  ListingKernel(std::shared_ptr<qvn::test::FakeScript> script, std::shared_ptr<std::string> list)
      : FakeAsyncConnection(std::move(script)), list_(std::move(list)) {}
  // With no end to report, the connection is not dropped for a lost kernel while a test runs.
  Hopefully<void> onDisconnect() override { return kj_asio::neverDone(); }
  // Answers any path with the bytes of the shared list, so a test controls which devices the
  // broker believes are there.
  Hopefully<std::vector<std::uint8_t>> getBinaryData(const NodePath&) override {
    return utils::ts::ExceptionOr<std::vector<std::uint8_t>>(
        std::vector<std::uint8_t>(list_->begin(), list_->end()));
  }

 private:
  std::shared_ptr<std::string> list_;
};

TEST_F(FanoutTest, ListingsJoinEveryKernelInUidOrderAndKeepDuplicates) {
  simserver::SimServer dev10(binmsgServer("dev10"));
  KernelAnswer last = binmsgKernel(dev10.port(), 9);
  // Uids compare from the first byte, so 0xff places this kernel after those ending in 1 and 2,
  // although dev10 sorts before dev2345 as a path.
  last.uid.front() = '\xff';
  capnp().setKernelAnswer("dev10", last);
  auto connection = connected();
  // Reading a value opens the kernel of dev10, so the wildcard listings below include it.
  ASSERT_EQ(wait(connection->getDoubleData(NodePath("/dev10/demods/0/rate"))), 1000);

  EXPECT_EQ(lowerCase(wait(connection->listNodes(NodePaths("/*/demods/0/rate"), kAbsolute))),
            (std::vector<std::string>{"/dev2345/demods/0/rate", "/dev77/demods/0/rate",
                                      "/dev10/demods/0/rate"}))
      << "kernel uid order, not path order";
  // Both kernels serve the same path, and the joined list keeps both entries instead of merging
  // them.
  EXPECT_EQ(lowerCase(wait(connection->listNodes(NodePaths("/*/about/revision"), kAbsolute))),
            (std::vector<std::string>{"/qv/about/revision", "/qv/about/revision"}))
      << "the main kernel's and the binary-message kernel's";
  EXPECT_EQ(wait(connection->getNodes(NodePaths("/*/demods/0/rate"), 0)).size(), 3u);
}

// The mend: empty answers are skipped and no target at all gives {}.
TEST_F(FanoutTest, JoinedJsonListingsAreAlwaysValidJson) {
  auto connection = connected();
  const std::string joined =
      wait(connection->listNodesJson(NodePaths("/*/demods/0/rate"), 0)).str();
  EXPECT_NE(joined.find("/dev2345/demods/0/rate"), std::string::npos) << joined;
  EXPECT_NE(joined.find("/dev77/demods/0/rate"), std::string::npos) << joined;
  EXPECT_TRUE(pythonParses(joined)) << joined;
  // No kernel serves this path, yet the answer has to be a complete JSON text, merely one without
  // any path in it.
  const std::string none = wait(connection->listNodesJson(NodePaths("/qx/none"), 0)).str();
  EXPECT_TRUE(pythonParses(none)) << none;
  EXPECT_EQ(none.find('/'), std::string::npos) << none;
}

TEST_F(FanoutTest, WholeTreePathsConnectEveryListedDeviceFirst) {
  struct Row {
    std::string path;
    std::string list;
    std::vector<std::string> asked;
    std::string failure;
  };
  // The list counts for the first five paths: case and a trailing newline do not matter, an empty
  // list asks for nothing, and a name that is no device fails the call before even the valid
  // dev2345 is asked for. The last path names its device, so the list naming dev77 is ignored.
  const std::vector<Row> rows = {
      {"/", "dev2345,dev77", {"DEV2345", "DEV77"}, ""},
      {"*", "DEV2345", {"DEV2345"}, ""},
      {"/dev*", "dev77\n", {"DEV77"}, ""},
      {"/dev*", "", {}, ""},
      {"/dev*", "dev2345,mainframe", {}, "mainframe"},
      {"/dev2345/demods", "dev77", {"DEV2345"}, ""},
  };
  for (const Row& row : rows) {
    auto list = std::make_shared<std::string>(row.list);
    auto script = std::make_shared<qvn::test::FakeScript>();
    ConnectionMakers makers = kernelConnectionMakers();
    // Replaces the main kernel too, so the device list the broker reads is the row's.
    makers.capnp = [script, list](kj::Network&, kj::Timer&,
                                  Sink<qvn_capnp::AnnotatedValue::Reader>&)
        -> std::unique_ptr<AsyncClientConnection> {
      return std::make_unique<ListingKernel>(script, list);
    };
    auto connection = unconnected(std::move(makers));
    // The orchestrator's record grows over all rows, so only requests from this point on belong to
    // the current row.
    const std::size_t before = capnp().orchestratorRequests().size();
    wait(connection->connect("127.0.0.1", capnp().orchestratorPort(), QV_API_LEVEL_6));
    // Kept as a result instead of going through wait(), which would throw for the row that expects
    // a failure.
    auto result = connection->listNodes(NodePaths(row.path), 0).wait(waitScope);
    std::vector<std::string> asked;
    const auto requests = capnp().orchestratorRequests();
    for (std::size_t i = before; i < requests.size(); ++i) {
      if (requests[i].method == "getKernelInfo") {
        asked.push_back(requests[i].deviceId);
        // Kernels found through the device list are requested with auto-launch enabled; a device
        // named in the path is requested with it disabled.
        EXPECT_EQ(requests[i].disableKernelAutoLaunch, row.path == "/dev2345/demods") << row.path;
      }
    }
    EXPECT_EQ(asked, row.asked) << row.path << " / " << row.list;
    if (row.failure.empty()) {
      EXPECT_EQ(result.exception(), nullptr) << row.path << " / " << row.list;
    } else {
      EXPECT_NE(fixtures::failureOf(std::move(result)).text.find(row.failure), std::string::npos);
    }
  }
}

TEST_F(FanoutTest, SessionWideQuestionsAskEveryKernel) {
  auto connection = connected(QV_API_LEVEL_1);
  // Opens a second kernel beside the main one, so the questions below have more than one answer to
  // join.
  wait(connection->getDoubleData(NodePath("/dev77/demods/0/rate")));
  EXPECT_TRUE(wait(connection->hasTransactionSupport()));
  EXPECT_FALSE(wait(connection->isKrtServer()));
  wait(connection->updateDevices());
  wait(connection->setProgressCallback({}));

  simserver::SimServer older(binmsgServer("dev3001", simserver::ServerFamily::krt));
  capnp().setKernelAnswer("dev3001", binmsgKernel(older.port(), 9));
  // An empty text means success, as failureOf returns a blank Failure when nothing was thrown.
  ASSERT_EQ(failure(connection->getDoubleData(NodePath("/dev3001/demods/0/rate"))).text, "");
  // The earlier kernels answer false and the new one true, so no single answer is right for the
  // session and the call fails.
  const Failure mix = failure(connection->isKrtServer());
  EXPECT_EQ(mix.type, "Exception");
  EXPECT_EQ(mix.text,
            "The Broker is connected to a mix of KRT and newer data servers. This is not supported");
}

// The main kernel is a real one; the device kernels answer as their
// scripts say (dev2345 the first, dev77 the second).
TEST_F(FanoutTest, AFailedBeginLeavesTheOthersBegunAndCollapsesSeveralFailures) {
  auto scripts = std::make_shared<std::vector<std::shared_ptr<qvn::test::FakeScript>>>();
  auto list = std::make_shared<std::string>();
  // Shared, so copies of the maker function keep one common count.
  auto made = std::make_shared<int>(0);
  ConnectionMakers makers = kernelConnectionMakers();
  makers.capnp = [scripts, list, made](kj::Network& network, kj::Timer& timer,
                                       Sink<qvn_capnp::AnnotatedValue::Reader>& sink)
      -> std::unique_ptr<AsyncClientConnection> {
    // The first connection made is the main kernel's, and it stays real; each later one gets a
    // fake with its own script.
    if ((*made)++ == 0) {
      return capnp_session::makeCapnProtoConnection(network, timer, sink);
    }
    scripts->push_back(std::make_shared<qvn::test::FakeScript>());
    return std::make_unique<ListingKernel>(scripts->back(), list);
  };
  auto connection = unconnected(std::move(makers));
  wait(connection->connect("127.0.0.1", capnp().orchestratorPort(), QV_API_LEVEL_6));
  // The order of these two reads fixes which script belongs to which device: index 0 for dev2345,
  // index 1 for dev77.
  wait(connection->getDoubleData(NodePath("/dev2345/demods/0/rate")));
  wait(connection->getDoubleData(NodePath("/dev77/demods/0/rate")));
  ASSERT_EQ(scripts->size(), 2u);
  // Starts after the set-up, so the checks see only what the transactions log.
  qvn::test::LogCapture log(logging::debug);
  (*scripts)[0]->reply = qvn::test::Reply::refuse;
  const Failure refused = failure(connection->beginTransaction());
  EXPECT_EQ(refused.type, "ApiServerException");
  EXPECT_NE(refused.text.find("beginTransaction"), std::string::npos) << refused.text;
  EXPECT_FALSE(log.contains("Collapsing")) << "a single failure collapses nothing";
  const std::vector<std::string>& calls = (*scripts)[1]->calls;
  // The refusal by dev2345 neither keeps dev77 from beginning nor makes the broker end the
  // transaction there.
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "beginTransaction"), 1);
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "endTransaction"), 0) << "nothing undone";

  (*scripts)[1]->reply = qvn::test::Reply::refuse;
  EXPECT_EQ(failure(connection->beginTransaction()).type, "ApiServerException");
  // Three kernels were asked, but the count is 2: only the failures are collapsed, not the main
  // kernel's success.
  EXPECT_TRUE(log.contains("Collapsing 2 ExceptionOr<void> objects into one. The dropped "
                           "exceptions are:\n"))
      << log.text();
}

TEST_F(FanoutTest, UnsubscribeReachesEveryKernelThatServesThePath) {
  auto connection = connected();
  wait(connection->subscribe(NodePath("/dev2345/demods/0/sample")));
  wait(connection->subscribe(NodePath("/dev77/demods/0/sample")));
  // One wildcard call undoes both subscriptions and returns one entry per device path.
  EXPECT_EQ(wait(connection->unsubscribe(NodePath("/*/demods/0/sample"))).size(), 2u);
  std::size_t kernels = 0;
  // Adds up the requests over all of the server's connections, so one sent to the main kernel as
  // well would raise the total to 3.
  for (std::size_t i = 0; i < capnp().connectionCount(); ++i) {
    for (const simserver::SessionRequest& request : capnp().sessionRequests(i)) {
      kernels += request.method == "unsubscribe" ? 1 : 0;
    }
  }
  EXPECT_EQ(kernels, 2u) << "both device kernels";
  // Unlike a JSON listing, which answers an unserved path with an empty result, unsubscribing from
  // one is an error.
  EXPECT_EQ(failure(connection->unsubscribe(NodePath("/qx/sample"))).text,
            "No ClientConnection found for path /qx/sample");
}

}  // namespace
}  // namespace qvn::broker
