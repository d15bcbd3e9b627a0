#include "tracing/batch_span_processor.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <new>
#include <thread>

#include "foundation/exception_text.hpp"
#include "foundation/logging/log_record.hpp"

namespace qvn::tracing {

namespace {

// Waits for the predicate at most the timeout; timeouts beyond a day wait
// without a limit (the clock arithmetic of a larger one would overflow).
template <class Predicate>
bool waitUpTo(std::condition_variable& condition, std::unique_lock<std::mutex>& lock,
              std::chrono::microseconds timeout, Predicate predicate) {
  if (timeout > std::chrono::hours(24)) {
    condition.wait(lock, predicate);
    return true;
  }
  return condition.wait_for(lock, timeout, predicate);
}

}  // namespace

struct BatchSpanProcessor::State {
  std::unique_ptr<SpanExporter> exporter;
  BatchSpanProcessorOptions options;

  mutable std::mutex mutex;
  std::condition_variable wake;
  std::condition_variable flushed;
  std::deque<std::unique_ptr<SpanData>> queue;
  // Flush requests made and served; the worker serves all made when it wakes.
  std::uint64_t flushesRequested = 0;
  std::uint64_t flushesServed = 0;
  bool stopping = false;
  bool finished = false;
  std::uint64_t dropped = 0;
  std::thread worker;

  void run();
  // Exports full batches, or everything queued when all is set, without
  // holding the lock while exporting.
  void drain(std::unique_lock<std::mutex>& lock, bool all);
};

void BatchSpanProcessor::State::drain(std::unique_lock<std::mutex>& lock, bool all) {
  while (!queue.empty() && (all || queue.size() >= options.maxExportBatchSize)) {
    SpanBatch batch;
    const std::size_t count =
        static_cast<std::size_t>(std::min<std::uint64_t>(queue.size(), options.maxExportBatchSize));
    try {
      batch.reserve(count);
    } catch (const std::bad_alloc&) {
      // The spans are dropped rather than the worker ended: an exception that
      // leaves this thread ends the process.
      queue.erase(queue.begin(), queue.begin() + static_cast<std::ptrdiff_t>(count));
      dropped += count;
      lock.unlock();
      try {
        logging::LogRecord(logging::warning)
            << "Dropped " << count << " spans: no memory for their export.";
      } catch (...) {
      }
      lock.lock();
      continue;
    }
    for (std::size_t i = 0; i < count; ++i) {
      batch.push_back(std::move(queue.front()));
      queue.pop_front();
    }
    lock.unlock();
    try {
      exporter->exportSpans(batch);
    } catch (...) {
      logException(std::current_exception(), "BatchSpanProcessor export");
    }
    lock.lock();
  }
}

void BatchSpanProcessor::State::run() {
  std::unique_lock<std::mutex> lock(mutex);
  const auto due = [this] {
    return stopping || flushesRequested != flushesServed || queue.size() >= options.maxExportBatchSize;
  };
  for (;;) {
    wake.wait(lock, [&] { return due() || !queue.empty(); });
    // The delay runs from the first span that waits.
    // A full batch alone leaves the rest waiting; a flush, the end or the
    // passed delay take everything.
    const bool all = !wake.wait_for(lock, options.scheduleDelay, due) || stopping ||
                     flushesRequested != flushesServed;
    const std::uint64_t flushes = flushesRequested;
    const bool stop = stopping;
    drain(lock, all);
    flushesServed = flushes;
    if (stop) {
      finished = true;
    }
    flushed.notify_all();
    if (stop) {
      return;
    }
  }
}

BatchSpanProcessor::BatchSpanProcessor(std::unique_ptr<SpanExporter> exporter,
                                       BatchSpanProcessorOptions options)
    : state_(std::make_shared<State>()) {
  state_->exporter = std::move(exporter);
  // A batch of 0 would never leave the queue.
  options.maxExportBatchSize = std::max<std::uint64_t>(options.maxExportBatchSize, 1);
  state_->options = options;
  state_->worker = std::thread([state = state_] { state->run(); });
}

BatchSpanProcessor::~BatchSpanProcessor() { shutdown(std::chrono::microseconds::max()); }

void BatchSpanProcessor::onEnd(std::unique_ptr<SpanData> span) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  if (state_->stopping || state_->queue.size() >= state_->options.maxQueueSize) {
    ++state_->dropped;
    return;
  }
  state_->queue.push_back(std::move(span));
  if (state_->queue.size() == 1 || state_->queue.size() >= state_->options.maxExportBatchSize) {
    state_->wake.notify_one();
  }
}

bool BatchSpanProcessor::forceFlush(std::chrono::microseconds timeout) {
  std::unique_lock<std::mutex> lock(state_->mutex);
  if (state_->stopping) {
    return false;
  }
  const std::uint64_t ticket = ++state_->flushesRequested;
  state_->wake.notify_one();
  const auto served = [&] { return state_->flushesServed >= ticket; };
  return waitUpTo(state_->flushed, lock, timeout, served);
}

bool BatchSpanProcessor::shutdown(std::chrono::microseconds timeout) {
  std::unique_lock<std::mutex> lock(state_->mutex);
  if (state_->stopping) {
    return state_->finished;
  }
  state_->stopping = true;
  state_->wake.notify_one();
  const auto finished = [&] { return state_->finished; };
  const bool done = waitUpTo(state_->flushed, lock, timeout, finished);
  lock.unlock();
  if (!done) {
    // The worker still exports within its exporter's deadline; it holds the
    // state it needs.
    state_->worker.detach();
    return false;
  }
  state_->worker.join();
  state_->exporter->shutdown();
  return true;
}

std::uint64_t BatchSpanProcessor::droppedSpans() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->dropped;
}

}  // namespace qvn::tracing
