// GCC 12 reports a false maybe-uninitialized inside kj::Maybe when a promise
// carries a result through then().
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include <algorithm>
#include <utility>

#include "broker/broker.hpp"
#include "foundation/exception.hpp"

namespace qvn::broker {
namespace {

using Result = utils::ts::ExceptionOr<void>;

// A polling kernel's turn lasts at most this long when others wait for
// theirs; values arriving in the fair queue end it at once.
constexpr kj::Duration kPollTurn = 10 * kj::MILLISECONDS;

void clearEvent(QVEvent& event) {
  event.valueType = QV_VALUE_TYPE_NONE;
  event.count = 0;
  event.path[0] = '\0';
}

bool isFilled(const QVEvent& event) { return event.valueType != QV_VALUE_TYPE_NONE; }

// Whole milliseconds, rounded up, so a wait never spins without the timer.
std::chrono::milliseconds untilDeadline(kj::Timer& timer, kj::TimePoint deadline) {
  const kj::Duration left = deadline - timer.now();
  if (left <= 0 * kj::NANOSECONDS) {
    return std::chrono::milliseconds(0);
  }
  return std::chrono::milliseconds((left + kj::MILLISECONDS - 1 * kj::NANOSECONDS) /
                                   kj::MILLISECONDS);
}

}  // namespace

kj_asio::Hopefully<void> Broker::onDisconnect() { return orchestratorClient_->onDisconnect(); }

Broker::Connections Broker::pollingConnections() const {
  Connections polling;
  for (AsyncClientConnection& connection : connectionManager_->getAllServers()) {
    if (connection.supportsPoll()) {
      polling.emplace_back(connection);
    }
  }
  return polling;
}

kj_asio::Hopefully<void> Broker::poll(QVEvent& event, std::chrono::milliseconds timeout) {
  clearEvent(event);
  kj::Timer& timer = fairQueue_->timer();
  const kj::TimePoint deadline =
      timer.now() + std::max<std::int64_t>(timeout.count(), 1) * kj::MILLISECONDS;
  kj::Promise<Result> data = pollData(event, deadline);
  // Data that reached the event before the link's end is delivered, not lost.
  kj::Promise<Result> lost = onDisconnect().then([&event](Result&& end) -> Result {
    if (isFilled(event)) {
      return Result();
    }
    if (end.exception()) {
      return end;
    }
    return std::make_exception_ptr(QVIOConnectionResetException(
        "Lost connection to the data server. This usually means that the dataserver was either "
        "stopped or exited due to an error."));
  });
  return data.exclusiveJoin(kj::mv(lost));
}

// Only one source writes into the event at a time: the fair queue fills it
// here, between the turns of the polling kernels, and a kernel's turn ends as
// soon as the queue has values. A kernel that filled the event before its
// turn was ended keeps its data in the event.
kj_asio::Hopefully<void> Broker::pollData(QVEvent& event, kj::TimePoint deadline) {
  kj::Timer& timer = fairQueue_->timer();
  const Connections polling = pollingConnections();
  const auto queueWait = [&] {
    return std::max(untilDeadline(timer, deadline), std::chrono::milliseconds(1));
  };
  if (polling.empty() || fairQueue_->hasReady()) {
    return fairQueue_->populate(event, queueWait());
  }
  auto last = std::find_if(polling.begin(), polling.end(), [this](AsyncClientConnection& c) {
    return &c == lastPolled_;
  });
  AsyncClientConnection& kernel =
      (last == polling.end() || last + 1 == polling.end()) ? polling.front().get()
                                                           : (last + 1)->get();
  lastPolled_ = &kernel;
  std::chrono::milliseconds turn = queueWait();
  if (polling.size() > 1) {
    turn = std::min(turn, std::chrono::milliseconds(kPollTurn / kj::MILLISECONDS));
  }
  kj::Promise<Result> kernelPoll = [&]() -> kj::Promise<Result> {
    try {
      return kernel.poll(event, turn);
    } catch (...) {
      return Result::fromCurrentException();
    }
  }();
  kj::Promise<Result> arrival = fairQueue_->whenReady().then([] { return Result(); });
  return kernelPoll.exclusiveJoin(kj::mv(arrival))
      .then([this, &event, deadline](Result&& result) -> kj::Promise<Result> {
        if (result.exception() != nullptr || isFilled(event)) {
          return kj::mv(result);
        }
        if (fairQueue_->hasReady()) {
          return pollData(event, deadline);
        }
        if (fairQueue_->timer().now() >= deadline) {
          return Result();
        }
        return pollData(event, deadline);
      });
}

}  // namespace qvn::broker
