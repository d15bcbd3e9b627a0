#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <capnp/rpc-twoparty.h>
#include <kj/async-io.h>

#include "capnp_session/rpc_client.hpp"
#include "qvn/session/session_protocol.capnp.h"

namespace qvn::capnp_session::test {

// One request as the kernel received it.
struct KernelRequest {
  std::string method;
  std::string pathExpression;
  std::uint32_t flags = 0;
  std::vector<std::string> paths;
  std::vector<std::uint8_t> client;
  bool hasPaths = false;
};

// A kernel that serves the session's requests from a fixed set of leaves on
// one side of an in-process stream, and records every request. Leaves list
// below a prefix (a '*' matches the rest), the subscribed-only flag lists the
// subscribed ones; a get answers each leaf with its double value and each other
// path with an err. Used on the test thread's loop.
class TestKernel {
 public:
  explicit TestKernel(std::vector<std::string> leaves);
  ~TestKernel();

  // The client's end of the stream, for RpcClient.
  kj::Own<kj::AsyncIoStream> takeClientEnd();
  // Closes the kernel's end of the stream.
  void close();

  std::vector<KernelRequest> requests;
  std::map<std::string, double> values;
  std::map<std::string, std::uint32_t> refusedSubscriptions;  // path -> error code
  // When set, subscribe replies wait until releaseSubscribes.
  bool holdSubscribes = false;
  // When set, disconnectDevice never answers.
  bool holdDisconnect = false;
  // Listings answered with no paths list at all.
  bool omitListing = false;
  std::vector<kj::Own<kj::PromiseFulfiller<void>>> heldSubscribes;
  // Streaming handles by subscribed path, in the order they arrived.
  std::multimap<std::string, qvn_capnp::StreamingHandle::Client> handles;
  std::set<std::string> subscribed;

  void releaseSubscribes();
  std::vector<std::string> list(const std::string& expression, std::uint32_t flags) const;

 private:
  class Session;
  struct End;
  std::vector<std::string> leaves_;
  kj::Own<kj::AsyncIoStream> clientEnd_;
  kj::Own<End> end_;
};

}  // namespace qvn::capnp_session::test
