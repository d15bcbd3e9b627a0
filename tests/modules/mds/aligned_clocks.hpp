#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "connection_factory/brief_binmsg.hpp"
#include "foundation/threading/exception_carrier.hpp"
#include "modules/mds/multi_device_sync_module.hpp"
#include "session/client_session.hpp"
#include "support/eventually.hpp"

namespace qvn::test {

// Runs the sync module over its own session to the server until it reports
// the devices (a comma-separated list) synchronised; whether it did. The
// clocks stay aligned once loaded, so the module is not kept watching.
inline bool alignClocks(std::uint16_t port, const std::string& devices) {
  threading::ExceptionCarrier carrier{16};
  ClientSession session("127.0.0.1", port, makeBinmsgWithHelloLimit(std::chrono::seconds(10)), 6);
  session.connect();
  MdsTimeLimits limits;
  limits.step = std::chrono::milliseconds(2);
  limits.finishedStep = std::chrono::milliseconds(2);
  limits.lockPoll = std::chrono::milliseconds(1);
  limits.chainLink = std::chrono::milliseconds(1);
  limits.chainSettle = std::chrono::milliseconds(1);
  auto mds = MultiDeviceSyncModule::create(carrier, session, limits);
  mds->start();
  mds->setInt("group", 0);
  mds->setString("devices", devices);
  mds->execute();
  mds->setInt("start", 1);
  const bool synchronised =
      eventually([&] { return mds->getInt("status") == 2; }, std::chrono::seconds(60));
  mds->requestStop();
  mds->join();
  return synchronised;
}

}  // namespace qvn::test
