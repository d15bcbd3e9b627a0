#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>

#include "binmsg/connection_doubles.hpp"
#include "simserver/sim_server.hpp"
#include "wire_client.hpp"

namespace qvn::test {

// A server on an ephemeral port whose devices' clock moves only when the
// test advances it, and one client past the hello.
class SimServerTest : public ::testing::Test {
 protected:
  static simserver::SimServerOptions options(std::shared_ptr<simserver::ManualClock> clock) {
    simserver::SimServerOptions options;
    options.clock = std::move(clock);
    return options;
  }

  void SetUp() override { client.hello(); }

  std::shared_ptr<simserver::ManualClock> clock = std::make_shared<simserver::ManualClock>();
  simserver::SimServer server{options(clock)};
  WireClient client{server.port()};
};

}  // namespace qvn::test
