/*
 * Connects the Python-facing objects to the tracing library. The exporter and processor
 * descriptions build a fresh library object on each request, while TelemetrySpan and
 * TelemetryTracer forward to library spans and tracers. TracingState decides whether a tracer
 * hands out real spans or the shared no-op span.
 */
#include "tracing/telemetry_objects.hpp"

#include <utility>

#include "tracing/otlp_grpc_exporter.hpp"
#include "tracing/tracing_state.hpp"

namespace qvn::tracing::python {

GrpcExporter::GrpcExporter(std::string host, std::int32_t port, std::chrono::milliseconds timeout)
    : host_(std::move(host)), port_(port), timeout_(timeout) {}

std::unique_ptr<tracing::SpanExporter> GrpcExporter::makeExporter() {
  // Host "localhost" and port 4317 give the endpoint "localhost:4317".
  return std::make_unique<OtlpGrpcExporter>(
      OtlpGrpcExporterOptions{host_ + ":" + std::to_string(port_), timeout_});
}

std::unique_ptr<tracing::SpanExporter> OstreamExporter::makeExporter() {
  // The stream is shared, not copied, so readTraces() sees the output of all exporters made here.
  return std::make_unique<OstreamSpanExporter>(stream_);
}

BatchSpanProcessor::BatchSpanProcessor(std::shared_ptr<SpanExporter> exporter, std::uint64_t numSpans,
                                       std::int64_t exportDelayMillis, std::uint64_t maxBatchSize)
    : exporter_(std::move(exporter)),
      options_{numSpans, std::chrono::milliseconds(exportDelayMillis), maxBatchSize} {}

std::unique_ptr<tracing::SpanProcessor> BatchSpanProcessor::makeProcessor() {
  // The library processor owns its exporter alone, hence a new one for each processor.
  return std::make_unique<tracing::BatchSpanProcessor>(exporter_->makeExporter(), options_);
}

// span_ is declared before token_, so it is already set when attach() copies it onto the thread's
// stack.
TelemetrySpan::TelemetrySpan(std::shared_ptr<tracing::Span> span)
    : span_(std::move(span)), token_(attach(span_)) {}

TelemetrySpan::~TelemetrySpan() { token_.detach(); }

void TelemetrySpan::set_attribute(const std::string& name, const std::optional<AttributeValue>& value) {
  // No value leaves the attribute as it was.
  if (value) {
    span_->setAttribute(name, *value);
  }
}

void TelemetrySpan::add_event(const std::string& name) { span_->addEvent(name); }

void TelemetrySpan::add_event(const std::string& name, const AttributeMap& attributes) {
  span_->addEvent(name, attributes);
}

void TelemetrySpan::register_error(const std::string& message) {
  span_->setStatus(StatusCode::error, message);
}

void TelemetrySpan::exit(const std::optional<std::string>& errorDescription) {
  if (errorDescription) {
    // The status must be set before end(), since an ended span ignores it.
    register_error(*errorDescription);
  }
  end();
}

// Repeating this is harmless: the library span is delivered once and a detached token does
// nothing.
void TelemetrySpan::end() {
  span_->end();
  token_.detach();
}

const std::shared_ptr<NoopSpan>& NoopSpan::shared() {
  static const std::shared_ptr<NoopSpan> span = NoopSpan::create();
  return span;
}

const std::shared_ptr<NoopTracer>& NoopTracer::shared() {
  static const std::shared_ptr<NoopTracer> tracer = NoopTracer::create();
  return tracer;
}

TelemetryTracer::TelemetryTracer(std::string name, std::string version)
    : Tracer(std::move(name), std::move(version)) {}

std::shared_ptr<Span> TelemetryTracer::start_span(const std::string& name,
                                                  const AttributeSource& attributes,
                                                  const std::shared_ptr<Span>& parent) {
  // Holding a share keeps the provider alive until the span has been started.
  const std::shared_ptr<TracerProvider> provider = TracingState::instance().provider();
  if (!TracingState::instance().enabled() || !provider) {
    return NoopSpan::shared();
  }
  std::optional<SpanContext> parentContext;
  // A no-op parent has no library span, so the context stays empty and the library tracer falls
  // back to the thread's active span.
  if (parent && parent->librarySpan()) {
    parentContext = parent->librarySpan()->context();
  }
  // The attribute source is called only here, past the check above, so a disabled tracer never
  // converts attributes.
  auto span = provider->getTracer(this->name(), version())
                  ->startSpan(name, attributes ? attributes() : AttributeMap{}, parentContext);
  return TelemetrySpan::create(std::move(span));
}

std::shared_ptr<Span> TelemetryTracer::get_current_span() {
  if (!TracingState::instance().enabled()) {
    return NoopSpan::shared();
  }
  // The result wraps the active span itself, so ending it ends that span. With none active, a
  // non-recording span with an invalid context stands in, and the caller never gets null.
  std::shared_ptr<tracing::Span> active = activeSpan();
  if (!active) {
    active = std::make_shared<tracing::Span>(SpanContext{});
  }
  return TelemetrySpan::create(std::move(active));
}

}  // namespace qvn::tracing::python
