#pragma once

#include <chrono>
#include <memory>

#include "tracing/span_data.hpp"
#include "tracing/span_exporter.hpp"

namespace qvn::tracing {

// Receives every ended span of a provider and hands it to an exporter. onEnd
// may be called from any thread and never waits for an export of another
// thread's spans to reach the collector.
class SpanProcessor {
 public:
  virtual ~SpanProcessor() = default;
  virtual void onEnd(std::unique_ptr<SpanData> span) = 0;
  // Exports what was ended before the call; false when the timeout passed first.
  virtual bool forceFlush(std::chrono::microseconds timeout) = 0;
  // Flushes, then stops: later spans are dropped.
  virtual bool shutdown(std::chrono::microseconds timeout) = 0;
};

// Exports each span in the thread that ends it.
class SimpleSpanProcessor : public SpanProcessor {
 public:
  explicit SimpleSpanProcessor(std::unique_ptr<SpanExporter> exporter);
  ~SimpleSpanProcessor() override;
  void onEnd(std::unique_ptr<SpanData> span) override;
  bool forceFlush(std::chrono::microseconds timeout) override;
  bool shutdown(std::chrono::microseconds timeout) override;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace qvn::tracing
