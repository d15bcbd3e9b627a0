/*
 * Sends session requests to a simulated server and compares what the server recorded, and what
 * came back, with what the caller asked for. Requests return futures that wait(waitScope) drives
 * on the test's own thread; get() then yields the value or throws, while exception() hands out the
 * failure without throwing. The first test reads the recorded requests back by position, so its
 * calls and its table of expectations have to stay in step. The second installs a fault before the
 * call that is to meet it and checks the exact exception class.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "capnp_session/session_fixture.hpp"
#include "foundation/exception.hpp"
#include "support/exact_type.hpp"

namespace qvn::capnp_session {
// Named, so that batched builds keep each file's helpers apart.
namespace session_requests_cases {

using simserver::RequestFault;

// Hands the failure back as a value instead of throwing it, so that several can be gathered in one
// list.
template <class T>
std::exception_ptr failureOf(kj_asio::Hopefully<T> result, kj::WaitScope& waitScope) {
  return result.wait(waitScope).exception();
}

// A subclass of E does not pass. Null means that nothing failed and has to be sorted out first,
// because rethrowing a null pointer is undefined.
template <class E>
bool holdsExactly(const std::exception_ptr& held) {
  if (held == nullptr) {
    return false;
  }
  try {
    std::rethrow_exception(held);
  } catch (const std::exception& e) {
    return qvn::test::isExactly<E>(e);
  }
}

class SessionRequestsTest : public test::SessionTest {
 protected:
  ~SessionRequestsTest() noexcept override {}
};

TEST_F(SessionRequestsTest, RequestsCarryTheirArgumentsAndOneClientId) {
  EXPECT_FALSE(connection->listNodes("/dev2345/demods/0", 0x10).wait(waitScope).get().empty());
  // The request goes out in the caller's spelling, as the table below shows, while the reply names
  // the node in lower case.
  EXPECT_NE(connection->listNodesJson("/DEV2345/Demods/0/Rate", 3).wait(waitScope).get().str().find(
                "/dev2345/demods/0/rate"),
            std::string::npos);
  auto wildcard = connection->get("/dev2345/demods/*/rate").wait(waitScope).get();
  EXPECT_EQ(wildcard.getResult().size(), 1u);
  auto raw = connection->getNodesRaw("/dev2345/auxins/0/values", 0).wait(waitScope).get();
  ASSERT_EQ(raw.getResult().size(), 2u);
  EXPECT_EQ(raw.getResult()[1].getOk().getValue().getDouble(), 0.125);
  EXPECT_TRUE(connection->getNodes("/dev2345/nothing", 0x80).wait(waitScope).get().empty());
  connection->unsubscribe({}).wait(waitScope).get();
  connection->disconnectDevice().wait(waitScope).get();

  struct Expected {
    std::string method;
    std::string pathExpression;
    std::uint32_t flags;
    std::vector<std::string> paths;
  };
  // Seven calls make nine requests: getNodesRaw and getNodes each send a listing and then a
  // getValues for the leaves it returned. Their listing flags gain 0x6, so 0 becomes 0x6 and 0x80
  // becomes 0x86. An empty listing is still followed by a getValues without paths.
  const std::vector<Expected> expected = {
      {"listNodes", "/dev2345/demods/0", 0x10, {}},
      {"listNodesJson", "/DEV2345/Demods/0/Rate", 3, {}},
      {"getValues", "", 0, {"/dev2345/demods/*/rate"}},
      {"listNodes", "/dev2345/auxins/0/values", 0x6, {}},
      {"getValues", "", 0, {"/DEV2345/AUXINS/0/VALUES/0", "/DEV2345/AUXINS/0/VALUES/1"}},
      {"listNodes", "/dev2345/nothing", 0x86, {}},
      {"getValues", "", 0, {}},
      {"unsubscribe", "", 0, {}},
      {"disconnectDevice", "", 0, {}},
  };
  const auto received = requests();
  ASSERT_EQ(received.size(), expected.size());
  const auto& id = connection->clientId();
  const std::string idBytes(id.begin(), id.end());
  EXPECT_EQ(idBytes.size(), 16u);
  // The version and variant bits of a random UUID. The masks also hold where char is signed: 0x9A
  // widens to a negative int, but the AND with 0xC0 still leaves 0x80.
  EXPECT_EQ(idBytes[6] & 0xF0, 0x40);
  EXPECT_EQ(idBytes[8] & 0xC0, 0x80);
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(received[i].method, expected[i].method) << i;
    EXPECT_EQ(received[i].pathExpression, expected[i].pathExpression) << i;
    EXPECT_EQ(received[i].flags, expected[i].flags) << i;
    EXPECT_EQ(received[i].paths, expected[i].paths) << i;
    EXPECT_EQ(received[i].client, received[i].method == "disconnectDevice" ? "" : idBytes) << i;
  }
  // An empty path list is still set in the message, which a comparison of the paths alone cannot
  // tell from a field left out.
  EXPECT_TRUE(received[6].hasPaths);
  EXPECT_TRUE(received[7].hasPaths);

  // After a reconnect the client is a new one.
  connect();
  connection->listNodes("/dev2345", 0).wait(waitScope).get();
  ASSERT_EQ(requests().size(), 1u);
  EXPECT_NE(requests()[0].client, idBytes);
  EXPECT_EQ(requests()[0].client.size(), 16u);
}

TEST_F(SessionRequestsTest, EmptyRepliesServerErrorsAndTransportFailures) {
  simserver::CapnpFaults faults;
  faults.nextRequest = RequestFault::absent;
  setFaults(faults);
  EXPECT_TRUE(holdsExactly<ApiInternalException>(
      failureOf(connection->listNodes("/dev2345", 0), waitScope)));
  // An empty listing is a valid answer, unlike the absent one above, and the fault was used up by
  // that request.
  EXPECT_TRUE(connection->listNodes("/dev9", 0).wait(waitScope).get().empty());

  faults = {};
  faults.refusedPaths = {"/dev2345/demods/0/rate"};
  faults.errorCode = 0x8014;
  faults.errorText = "Subscriptions of this node are refused.";
  setFaults(faults);
  const auto refused = connection->subscribe("/dev2345/demods/0/rate", sink).wait(waitScope);
  ASSERT_TRUE(holdsExactly<ApiServerException>(refused.exception()));
  // The assertion above has settled the class, so the handler is certain to run.
  try {
    std::rethrow_exception(refused.exception());
  } catch (const ApiServerException& e) {
    EXPECT_EQ(e.errorCode(), 0x8014);
    EXPECT_NE(std::string(e.what()).find(faults.errorText), std::string::npos) << e.what();
  }

  // A device disconnect whose reply the closing kernel never sends succeeds.
  faults = {};
  faults.nextRequest = RequestFault::close;
  setFaults(faults);
  EXPECT_NO_THROW(connection->disconnectDevice().wait(waitScope).get());

  // The close fault has ended the connection, so each of these calls fails by itself. The list is
  // evaluated from left to right, one finished call after another.
  for (auto failure :
       {failureOf(connection->listNodes("/dev2345", 0), waitScope),
        failureOf(connection->get("/dev2345/demods/0/rate"), waitScope),
        failureOf(connection->getNodes("/dev2345", 0), waitScope),
        failureOf(connection->subscribe("/dev2345/demods/0/rate", sink), waitScope),
        failureOf(connection->unsubscribe({"/dev2345/demods/0/rate"}), waitScope)}) {
    EXPECT_TRUE(holdsExactly<ApiConnectionException>(failure));
  }
  EXPECT_NO_THROW(connection->disconnectDevice().wait(waitScope).get());
}

}  // namespace session_requests_cases
}  // namespace qvn::capnp_session
