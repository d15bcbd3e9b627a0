#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include "tracing/span_processor.hpp"

namespace qvn::tracing {

struct BatchSpanProcessorOptions {
  // Spans ended while this many wait are dropped (and counted).
  std::uint64_t maxQueueSize = 2048;
  // The longest a span waits before its export starts.
  std::chrono::milliseconds scheduleDelay{5000};
  // The most spans one export carries; this many waiting start an export.
  std::uint64_t maxExportBatchSize = 512;
};

// Queues ended spans and exports them in batches on its own worker thread,
// so that ending a span never waits for the collector. The destructor shuts
// the processor down: what is queued is exported first.
class BatchSpanProcessor : public SpanProcessor {
 public:
  BatchSpanProcessor(std::unique_ptr<SpanExporter> exporter, BatchSpanProcessorOptions options);
  ~BatchSpanProcessor() override;
  BatchSpanProcessor(const BatchSpanProcessor&) = delete;
  BatchSpanProcessor& operator=(const BatchSpanProcessor&) = delete;

  void onEnd(std::unique_ptr<SpanData> span) override;
  bool forceFlush(std::chrono::microseconds timeout) override;
  bool shutdown(std::chrono::microseconds timeout) override;
  // Spans dropped because the queue was full, the processor shut down or
  // no memory was left for their export.
  std::uint64_t droppedSpans() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace qvn::tracing
