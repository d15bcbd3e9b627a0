#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "capnp_session/capnp_id.hpp"
#include "capnp_session/session_fixture.hpp"
#include "foundation/exception.hpp"
#include "support/exact_type.hpp"

namespace qvn::capnp_session {
namespace {

using test::KernelRequest;

template <class T>
std::exception_ptr failureOf(kj_asio::Hopefully<T> result, kj::WaitScope& waitScope) {
  return result.wait(waitScope).exception();
}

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
  EXPECT_EQ(connection->listNodes("/dev1/demods/0", 0x10).wait(waitScope).get(),
            std::vector<std::string>({"/dev1/demods/0/rate", "/dev1/demods/0/order",
                                      "/dev1/demods/0/sample"}));
  EXPECT_EQ(connection->listNodesJson("/DEV1/Demods", 3).wait(waitScope).get().str(),
            R"({"/dev1/demods/0/rate":{}})");
  kernel->values["/dev1/demods/0/rate"] = 1674.0;
  auto wildcard = connection->get("/dev1/demods/*/rate").wait(waitScope).get();
  EXPECT_EQ(wildcard.getResult().size(), 1u);
  auto raw = connection->getNodesRaw("/dev1/demods/0", 0).wait(waitScope).get();
  EXPECT_EQ(raw.getResult().size(), 3u);
  EXPECT_EQ(raw.getResult()[0].getOk().getValue().getDouble(), 1674.0);
  EXPECT_TRUE(connection->getNodes("/dev1/nothing", 0x80).wait(waitScope).get().empty());
  connection->unsubscribe({}).wait(waitScope).get();
  connection->disconnectDevice().wait(waitScope).get();

  struct Expected {
    std::string method;
    std::string pathExpression;
    std::uint32_t flags;
    std::vector<std::string> paths;
  };
  const std::vector<Expected> expected = {
      {"listNodes", "/dev1/demods/0", 0x10, {}},
      {"listNodesJson", "/DEV1/Demods", 3, {}},
      {"getValues", "", 0, {"/dev1/demods/*/rate"}},
      {"listNodes", "/dev1/demods/0", 0x6, {}},
      {"getValues", "", 0, {"/dev1/demods/0/rate", "/dev1/demods/0/order", "/dev1/demods/0/sample"}},
      {"listNodes", "/dev1/nothing", 0x86, {}},
      {"getValues", "", 0, {}},
      {"unsubscribe", "", 0, {}},
      {"disconnectDevice", "", 0, {}},
  };
  ASSERT_EQ(kernel->requests.size(), expected.size());
  const auto& id = connection->clientId();
  const std::vector<std::uint8_t> idBytes(id.begin(), id.end());
  EXPECT_EQ(idBytes.size(), 16u);
  EXPECT_EQ(idBytes[6] & 0xF0, 0x40);
  EXPECT_EQ(idBytes[8] & 0xC0, 0x80);
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const KernelRequest& request = kernel->requests[i];
    EXPECT_EQ(request.method, expected[i].method) << i;
    EXPECT_EQ(request.pathExpression, expected[i].pathExpression) << i;
    EXPECT_EQ(request.flags, expected[i].flags) << i;
    EXPECT_EQ(request.paths, expected[i].paths) << i;
    EXPECT_EQ(request.client, request.method == "disconnectDevice" ? std::vector<std::uint8_t>()
                                                                   : idBytes)
        << i;
  }
  EXPECT_TRUE(kernel->requests[6].hasPaths);

  // A new connection object, as after a reconnect, is a new client.
  auto again = newConnection();
  again->listNodes("/dev1", 0).wait(waitScope).get();
  EXPECT_NE(kernel->requests.back().client, idBytes);
  EXPECT_EQ(kernel->requests.back().client.size(), 16u);
}

TEST_F(SessionRequestsTest, EmptyRepliesServerErrorsAndTransportFailures) {
  kernel->omitListing = true;
  EXPECT_TRUE(
      holdsExactly<ApiInternalException>(failureOf(connection->listNodes("/dev1", 0), waitScope)));
  kernel->omitListing = false;
  EXPECT_TRUE(connection->listNodes("/dev9", 0).wait(waitScope).get().empty());

  kernel->refusedSubscriptions["/dev1/demods/0/rate"] = 0x8014;
  const auto refused = connection->subscribe("/dev1/demods/0/rate", sink).wait(waitScope);
  ASSERT_TRUE(holdsExactly<ApiServerException>(refused.exception()));
  try {
    std::rethrow_exception(refused.exception());
  } catch (const ApiServerException& e) {
    EXPECT_EQ(e.errorCode(), 0x8014);
    EXPECT_NE(std::string(e.what()).find("cannot subscribe /dev1/demods/0/rate"),
              std::string::npos);
  }

  // A device disconnect whose reply the closing kernel never sends succeeds.
  kernel->holdDisconnect = true;
  auto disconnecting = connection->disconnectDevice();
  waitScope.poll();
  kernel->close();
  EXPECT_NO_THROW(disconnecting.wait(waitScope).get());

  for (auto failure : {failureOf(connection->listNodes("/dev1", 0), waitScope),
                       failureOf(connection->get("/dev1/demods/0/rate"), waitScope),
                       failureOf(connection->getNodes("/dev1", 0), waitScope),
                       failureOf(connection->subscribe("/dev1/demods/0/rate", sink), waitScope),
                       failureOf(connection->unsubscribe({"/dev1/demods/0/rate"}), waitScope)}) {
    EXPECT_TRUE(holdsExactly<ApiConnectionException>(failure));
  }
  EXPECT_NO_THROW(connection->disconnectDevice().wait(waitScope).get());
}

}  // namespace
}  // namespace qvn::capnp_session
