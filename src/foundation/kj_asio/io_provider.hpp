#pragma once

namespace kj {
class Network;
class Timer;
class UnixEventPort;
}  // namespace kj

namespace qvn::kj_asio {

// The network and timer of one kj event loop. The objects belong to the loop's
// thread and are used there only.
class IoProvider {
 public:
  virtual ~IoProvider() = default;
  virtual kj::Network& getNetwork() = 0;
  virtual kj::Timer& getTimer() = 0;
  // For waiting on a descriptor that something else reads.
  virtual kj::UnixEventPort& getEventPort() = 0;
};

}  // namespace qvn::kj_asio
