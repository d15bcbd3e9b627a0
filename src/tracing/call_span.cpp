#include "tracing/call_span.hpp"

namespace qvn::tracing::python {

CallSpan::CallSpan(std::shared_ptr<tracing::Span> span) : span_(std::move(span)) {
  if (span_) {
    token_.emplace(attach(span_));
  }
}

CallSpan::~CallSpan() {
  // Detached first, so that releasing the span ends it.
  token_.reset();
  span_.reset();
}

namespace detail {

CallSpan startRecordingCallSpan(std::string_view tracerName, std::string_view spanName,
                                const CallAttributes* attributes) {
  // Held while starting: a configure in another thread may replace it.
  const std::shared_ptr<TracerProvider> provider = CallTracingState::instance().provider();
  if (!provider) {
    return CallSpan();
  }
  AttributeMap converted;
  if (attributes != nullptr) {
    for (const auto& [key, value] : *attributes) {
      converted.emplace(key, std::visit([](const auto& v) { return AttributeValue(v); }, value));
    }
  }
  const std::shared_ptr<tracing::Tracer> tracer = provider->getTracer(std::string(tracerName));
  return CallSpan(tracer->startSpan(std::string(spanName), std::move(converted)));
}

}  // namespace detail

}  // namespace qvn::tracing::python
