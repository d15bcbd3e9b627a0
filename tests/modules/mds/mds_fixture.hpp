/*
 * Sets up what a sync-module test needs: a simulated server on a hand-moved clock, a connected
 * session and a started module, with helpers to drive them. A test writes parameters through the
 * module and then polls until the outcome shows, because the module works on its own between
 * looks. Outcomes are read back both from the module and from the server's model, which shows what
 * reached the devices and groups. Teardown stops the modules while the server and the sessions
 * still exist.
 */
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "connection_factory/brief_binmsg.hpp"
#include "modules/mds/multi_device_sync_module.hpp"
#include "session/forwarding_connection.hpp"
#include "session/session_fixture.hpp"
#include "simserver/device_clock.hpp"
#include "simserver/mds_logic.hpp"

namespace qvn::test {

// Sync modules on a simulated server whose device clocks move only when a
// test advances them; every pause of the module is cut to a millisecond or
// two, so a sequence of many steps takes a fraction of a second.
class MdsModuleTest : public ::testing::Test {
 protected:
  static constexpr double kServerTicksPerSecond = 60e6;

  // The body runs before the members are destroyed, so the modules are joined while their
  // sessions, the server and the carrier are still there.
  ~MdsModuleTest() override {
    for (const auto& module : modules_) {
      module->requestStop();
      module->join();
    }
  }

  static MdsTimeLimits fastLimits() {
    using std::chrono::milliseconds;
    MdsTimeLimits limits;
    limits.step = milliseconds(1);
    limits.finishedStep = milliseconds(1);
    limits.heldElsewhere = milliseconds(5);
    limits.lockPoll = milliseconds(1);
    // A test quotes this figure in the expected text of a failed claim, "within 300 ms", so the
    // two change together.
    limits.lockWait = milliseconds(300);
    limits.chainLink = milliseconds(1);
    limits.chainSettle = milliseconds(1);
    limits.referencePoll = milliseconds(1);
    limits.noraxPause = milliseconds(1);
    limits.oscillatorReset = milliseconds(1);
    limits.pulsePoll = milliseconds(2);
    return limits;
  }

  static simserver::SimServerOptions options(std::shared_ptr<simserver::ManualClock> clock) {
    simserver::SimServerOptions options;
    options.clock = std::move(clock);
    options.devices = {"dev77",   "dev78",   "dev3456", "dev3457", "dev2345",
                       "dev2346", "dev2347", "dev8001", "dev8002:NORAX8", "dev8003",
                       "dev12000", "dev12001"};
    return options;
  }

  std::shared_ptr<MultiDeviceSyncModule> makeModule(ClientSession& session) {
    auto module = MultiDeviceSyncModule::create(carrier, session, fastLimits());
    module->start();
    modules_.push_back(module);
    return module;
  }

  // A session of its own, as another client program would have.
  ClientSession& secondSession() {
    auto session = std::make_unique<ClientSession>(
        "127.0.0.1", on.server.port(), std::make_unique<ForwardingConnection>(makeBinmsgWithHelloLimit(std::chrono::seconds(5))),
        6);
    session->connect();
    // Held by pointer, so the reference returned stays good when a later call makes the vector
    // grow.
    sessions_.push_back(std::move(session));
    return *sessions_.back();
  }

  static void startSync(MultiDeviceSyncModule& m, std::int64_t group, const std::string& devices) {
    m.setInt("group", group);
    m.setString("devices", devices);
    m.execute();
    // Set last: start is what has the group and the device list checked, so both must be in place
    // by then.
    m.setInt("start", 1);
  }

  // Waits up to 10 s for the condition, advancing the server clock by the
  // seconds given at every look.
  template <class Condition>
  bool waitFor(Condition condition, double advanceSeconds = 0) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The condition is looked at before the advance, so one that already holds leaves the server
    // clock untouched. The deadline counts real time, whatever the server clock does.
    while (!condition()) {
      if (std::chrono::steady_clock::now() > deadline) {
        return false;
      }
      advance(advanceSeconds);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }
  bool waitForStatus(MultiDeviceSyncModule& m, std::int64_t status, double advanceSeconds = 0) {
    return waitFor([&] { return m.getInt("status") == status; }, advanceSeconds);
  }

  void advance(double seconds) {
    // 0.02 s becomes 1,200,000 ticks. The seconds must not be negative, as such a value has no
    // defined conversion to an unsigned count.
    clock->advance(static_cast<std::uint64_t>(seconds * kServerTicksPerSecond));
  }
  simserver::DeviceModel& model() { return on.server.model(); }
  std::int64_t modelInt(const std::string& path) {
    return std::get<std::int64_t>(on.modelValue(path));
  }
  std::string modelText(const std::string& path) {
    return std::get<std::string>(on.modelValue(path));
  }
  std::int64_t group(int number, const std::string& node) {
    return modelInt("/qv/mds/groups/" + std::to_string(number) + "/" + node);
  }
  void setFaults(const std::string& serial, const simserver::MdsFaults& faults) {
    model().setMdsFaults(serial, faults);
  }

  std::shared_ptr<simserver::ManualClock> clock = std::make_shared<simserver::ManualClock>();
  SessionOnSimServer on{options(clock), 6, std::chrono::seconds(5)};
  threading::ExceptionCarrier carrier{16};

 private:
  std::vector<std::unique_ptr<ClientSession>> sessions_;
  std::vector<std::shared_ptr<MultiDeviceSyncModule>> modules_;

 protected:
  // Must come after modules_, into which makeModule puts it during initialisation, and after the
  // session it runs on.
  std::shared_ptr<MultiDeviceSyncModule> module = makeModule(*on.session);
};

}  // namespace qvn::test
