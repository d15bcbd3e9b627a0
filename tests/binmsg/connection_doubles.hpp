#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "binmsg/binmsg_time_limits.hpp"
#include "connection/client_connection.hpp"
#include "foundation/exception.hpp"
#include "foundation/time/time_tracker.hpp"
#include "support/log_capture.hpp"

// Callbacks and checks shared by the tests of the binary-message connection.

namespace qvn::test {

// A steady clock that a test can move forward.
class ManualOffsetClock {
 public:
  TimeTracker::Clock clock() const {
    return [offset = offset_] { return TimeTracker::steadyNanoseconds() + offset->load(); };
  }
  void advance(std::chrono::nanoseconds by) { offset_->fetch_add(by.count()); }

 private:
  std::shared_ptr<std::atomic<std::int64_t>> offset_ =
      std::make_shared<std::atomic<std::int64_t>>(0);
};

class RecordingProgress : public ProgressCallback {
 public:
  void onProgress(double fraction) override { fractions.push_back(fraction); }
  std::vector<double> fractions;
};

// Lets the transfer go on for the given number of questions, then cancels.
class CancelAfter : public CancelCallback {
 public:
  explicit CancelAfter(int answers) : answers_(answers) {}
  bool isCancelled() override { return answers_-- <= 0; }

 private:
  int answers_;
};

// Limits far above what a loopback reply takes, short enough that a lost
// reply fails a test instead of stalling it.
inline binmsg::BinmsgTimeLimits shortLimits(
    std::chrono::milliseconds reply = std::chrono::seconds(5)) {
  binmsg::BinmsgTimeLimits limits;
  limits.reply = reply;
  limits.device = std::chrono::seconds(5);
  limits.sync = std::chrono::seconds(5);
  limits.vectorAcknowledgement = std::chrono::seconds(5);
  limits.echo = std::chrono::seconds(5);
  return limits;
}

// The code of the server error that the call throws; a failure when it
// throws none.
template <class F>
QVResult_enum serverCodeOf(F&& call) {
  try {
    call();
  } catch (const ApiServerException& e) {
    return e.errorCode();
  }
  ADD_FAILURE() << "no server error";
  return 0;
}

// The warnings of a connection to a server without some capabilities.
inline const std::string kNoAcknowledgedValues =
    "Data Server does not return acknowledged values for syncSet.";
inline const std::string kNoTransactions =
    "Data Server without support of transactions and high-level get.";

// Exactly the expected ones of the capability warnings were logged.
inline void expectCapabilityWarnings(const LogCapture& log,
                                     const std::vector<std::string>& expected) {
  for (const std::string& warning : {kNoAcknowledgedValues, kNoTransactions}) {
    const bool wanted = std::find(expected.begin(), expected.end(), warning) != expected.end();
    EXPECT_EQ(log.contains(warning), wanted) << warning;
  }
}

}  // namespace qvn::test
