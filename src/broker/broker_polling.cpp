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
  for (ConnectionRef& connection : connectionManager_->getAllServers()) {
    if (connection->supportsPoll()) {
      polling.push_back(std::move(connection));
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

// Only one source writes into the event at a time. The fair queue and the
// polling kernels take turns: a sweep starts after the source served last,
// takes the fair queue's values when it has some and asks each polling
// kernel without waiting. When none had data, one kernel (in turn) waits for
// its data until the fair queue gets values or its turn ends; then a new
// sweep starts. A kernel that filled the event before its turn was ended
// keeps its data in the event.
kj_asio::Hopefully<void> Broker::pollData(QVEvent& event, kj::TimePoint deadline) {
  const Connections polling = pollingConnections();
  if (polling.empty()) {
    return populateUntil(event, deadline);
  }
  // The fair queue is the null source.
  std::vector<const AsyncClientConnection*> sources = {nullptr};
  for (const ConnectionRef& kernel : polling) {
    sources.push_back(kernel.get());
  }
  const auto last = std::find(sources.begin(), sources.end(), lastServed_);
  if (last != sources.end()) {
    std::rotate(sources.begin(), last + 1, sources.end());
  }
  return sweep(event, std::move(sources), deadline);
}

kj_asio::Hopefully<void> Broker::populateUntil(QVEvent& event, kj::TimePoint deadline) {
  return fairQueue_->populate(
      event, std::max(untilDeadline(fairQueue_->timer(), deadline), std::chrono::milliseconds(1)));
}

// The polling kernel of that address, unless it has gone meanwhile.
Broker::ConnectionRef Broker::pollingConnection(const AsyncClientConnection* source) const {
  for (ConnectionRef& kernel : pollingConnections()) {
    if (kernel.get() == source) {
      return std::move(kernel);
    }
  }
  return nullptr;
}

kj_asio::Hopefully<void> Broker::sweep(QVEvent& event,
                                       std::vector<const AsyncClientConnection*> sources,
                                       kj::TimePoint deadline) {
  while (!sources.empty()) {
    const AsyncClientConnection* source = sources.front();
    sources.erase(sources.begin());
    if (source == nullptr) {
      if (fairQueue_->hasReady()) {
        lastServed_ = nullptr;
        return fairQueue_->populate(event, std::chrono::milliseconds(1));
      }
      continue;
    }
    const ConnectionRef kernel = pollingConnection(source);
    if (kernel == nullptr) {
      continue;
    }
    return pollKernel(kernel, event, std::chrono::milliseconds(0))
        .then([this, &event, source, sources = std::move(sources),
               deadline](Result&& result) mutable -> kj::Promise<Result> {
          if (result.exception() != nullptr) {
            return kj::mv(result);
          }
          if (isFilled(event)) {
            lastServed_ = source;
            return kj::mv(result);
          }
          return sweep(event, std::move(sources), deadline);
        });
  }
  return waitTurn(event, deadline);
}

kj_asio::Hopefully<void> Broker::waitTurn(QVEvent& event, kj::TimePoint deadline) {
  kj::Timer& timer = fairQueue_->timer();
  if (timer.now() >= deadline) {
    return Result();
  }
  const Connections polling = pollingConnections();
  // Every polling kernel went while the sweep asked them.
  if (polling.empty()) {
    return populateUntil(event, deadline);
  }
  auto last = std::find_if(polling.begin(), polling.end(), [this](const ConnectionRef& c) {
    return c.get() == lastWaited_;
  });
  const ConnectionRef& kernel =
      (last == polling.end() || last + 1 == polling.end()) ? polling.front() : *(last + 1);
  lastWaited_ = kernel.get();
  std::chrono::milliseconds turn =
      std::max(untilDeadline(timer, deadline), std::chrono::milliseconds(1));
  if (polling.size() > 1) {
    turn = std::min(turn, std::chrono::milliseconds(kPollTurn / kj::MILLISECONDS));
  }
  kj::Promise<Result> arrival = fairQueue_->whenReady().then([] { return Result(); });
  return pollKernel(kernel, event, turn)
      .exclusiveJoin(kj::mv(arrival))
      .then([this, &event, served = kernel.get(), deadline](Result&& result) -> kj::Promise<Result> {
        if (result.exception() != nullptr) {
          return kj::mv(result);
        }
        if (isFilled(event)) {
          lastServed_ = served;
          return kj::mv(result);
        }
        return pollData(event, deadline);
      });
}

kj_asio::Hopefully<void> Broker::pollKernel(const ConnectionRef& kernel, QVEvent& event,
                                            std::chrono::milliseconds timeout) {
  try {
    return keepingKernel(kernel, kernel->poll(event, timeout));
  } catch (...) {
    return Result::fromCurrentException();
  }
}

}  // namespace qvn::broker
