/*
 * Exports each span inside the onEnd call that delivers it, as a batch of one. A single mutex
 * covers the stop flag and the exporter, so exports run one at a time and none starts after
 * shutdown.
 */
#include <mutex>

#include "tracing/span_exporter.hpp"
#include "tracing/span_processor.hpp"

namespace qvn::tracing {

struct SimpleSpanProcessor::State {
  std::mutex mutex;
  std::unique_ptr<SpanExporter> exporter;
  bool stopped = false;
};

SimpleSpanProcessor::SimpleSpanProcessor(std::unique_ptr<SpanExporter> exporter)
    : state_(std::make_unique<State>()) {
  state_->exporter = std::move(exporter);
}

SimpleSpanProcessor::~SimpleSpanProcessor() { shutdown(std::chrono::microseconds::max()); }

void SimpleSpanProcessor::onEnd(std::unique_ptr<SpanData> span) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  // After the stop the span is simply destroyed on return.
  if (!state_->stopped) {
    SpanBatch batch;
    batch.push_back(std::move(span));
    state_->exporter->exportSpans(batch);
  }
}

// Nothing is ever queued, so there is nothing to flush.
bool SimpleSpanProcessor::forceFlush(std::chrono::microseconds) { return true; }

bool SimpleSpanProcessor::shutdown(std::chrono::microseconds) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  if (!state_->stopped) {
    state_->stopped = true;
    state_->exporter->shutdown();
  }
  return true;
}

}  // namespace qvn::tracing
