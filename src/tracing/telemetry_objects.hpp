#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "foundation/shared_maker.hpp"
#include "tracing/batch_span_processor.hpp"
#include "tracing/ostream_span_exporter.hpp"
#include "tracing/span.hpp"
#include "tracing/span_data.hpp"

// The objects of the Python tracing submodule, without Python: descriptions
// of exporters and processors that configure turns into providers, and the
// spans and tracers handed to Python code. The binding converts arguments
// and refuses None before it calls in here.
namespace qvn::tracing::python {

// Describes an exporter; each makeExporter makes a new library exporter.
class SpanExporter : public std::enable_shared_from_this<SpanExporter> {
 public:
  virtual ~SpanExporter() = default;
  virtual std::unique_ptr<tracing::SpanExporter> makeExporter() = 0;
};

// OTLP over gRPC to host:port; every export ends within the timeout.
class GrpcExporter : public SpanExporter, public SharedMaker<GrpcExporter> {
 public:
  GrpcExporter(std::string host, std::int32_t port,
               std::chrono::milliseconds timeout = std::chrono::milliseconds(10000));
  std::unique_ptr<tracing::SpanExporter> makeExporter() override;

 private:
  std::string host_;
  std::int32_t port_;
  std::chrono::milliseconds timeout_;
};

// An in-memory text that every exporter made from this object writes into;
// each of them holds a share of it, so it outlives this object if need be.
class OstreamExporter : public SpanExporter, public SharedMaker<OstreamExporter> {
 public:
  std::unique_ptr<tracing::SpanExporter> makeExporter() override;
  std::string readTraces() const { return stream_->read(); }
  void clearTraces() { stream_->clear(); }

 private:
  std::shared_ptr<SharedTextStream> stream_ = std::make_shared<SharedTextStream>();
};

// Describes a processor; each makeProcessor makes a new library processor.
class SpanProcessor : public std::enable_shared_from_this<SpanProcessor> {
 public:
  virtual ~SpanProcessor() = default;
  virtual std::unique_ptr<tracing::SpanProcessor> makeProcessor() = 0;
};

// A batch processor over a new exporter of the described kind each time.
class BatchSpanProcessor : public SpanProcessor, public SharedMaker<BatchSpanProcessor> {
 public:
  // exporter must not be null.
  BatchSpanProcessor(std::shared_ptr<SpanExporter> exporter, std::uint64_t numSpans,
                     std::int64_t exportDelayMillis, std::uint64_t maxBatchSize);
  std::unique_ptr<tracing::SpanProcessor> makeProcessor() override;

 private:
  std::shared_ptr<SpanExporter> exporter_;
  BatchSpanProcessorOptions options_;
};

// A span as Python code holds it.
class Span : public std::enable_shared_from_this<Span> {
 public:
  virtual ~Span() = default;
  virtual void set_attribute(const std::string& name, const std::optional<AttributeValue>& value) = 0;
  virtual void add_event(const std::string& name) = 0;
  virtual void add_event(const std::string& name, const AttributeMap& attributes) = 0;
  virtual void register_error(const std::string& message) = 0;
  // The end of a with block: an error status with the description when one
  // is given, then the end and the detachment.
  virtual void exit(const std::optional<std::string>& errorDescription) = 0;
  virtual void end() = 0;
  // Empty for the no-op span.
  virtual const std::shared_ptr<tracing::Span>& librarySpan() const = 0;
};

// A recording span, the calling thread's active span from its creation until
// it ends or is released.
class TelemetrySpan : public Span, public SharedMaker<TelemetrySpan> {
 public:
  explicit TelemetrySpan(std::shared_ptr<tracing::Span> span);
  ~TelemetrySpan() override;
  void set_attribute(const std::string& name, const std::optional<AttributeValue>& value) override;
  void add_event(const std::string& name) override;
  void add_event(const std::string& name, const AttributeMap& attributes) override;
  void register_error(const std::string& message) override;
  void exit(const std::optional<std::string>& errorDescription) override;
  void end() override;
  const std::shared_ptr<tracing::Span>& librarySpan() const override { return span_; }

 private:
  std::shared_ptr<tracing::Span> span_;
  ContextToken token_;
};

class NoopSpan : public Span, public SharedMaker<NoopSpan> {
 public:
  // The one shared no-op span.
  static const std::shared_ptr<NoopSpan>& shared();
  void set_attribute(const std::string&, const std::optional<AttributeValue>&) override {}
  void add_event(const std::string&) override {}
  void add_event(const std::string&, const AttributeMap&) override {}
  void register_error(const std::string&) override {}
  void exit(const std::optional<std::string>&) override {}
  void end() override {}
  const std::shared_ptr<tracing::Span>& librarySpan() const override { return span_; }

 private:
  std::shared_ptr<tracing::Span> span_;
};

// The attributes of a span to start, asked for only when the span records:
// converting them may fail. Empty for none.
using AttributeSource = std::function<AttributeMap()>;

class Tracer : public std::enable_shared_from_this<Tracer> {
 public:
  Tracer(std::string name, std::string version) : name_(std::move(name)), version_(std::move(version)) {}
  virtual ~Tracer() = default;
  // The parent's library span, when it has one, is the explicit parent;
  // otherwise the thread's active span is.
  virtual std::shared_ptr<Span> start_span(const std::string& name, const AttributeSource& attributes,
                                           const std::shared_ptr<Span>& parent) = 0;
  virtual std::shared_ptr<Span> get_current_span() = 0;
  const std::string& name() const { return name_; }
  const std::string& version() const { return version_; }

 private:
  std::string name_;
  std::string version_;
};

// Spans of the user provider while tracing is enabled, no-op spans otherwise.
class TelemetryTracer : public Tracer, public SharedMaker<TelemetryTracer> {
 public:
  explicit TelemetryTracer(std::string name, std::string version = {});
  std::shared_ptr<Span> start_span(const std::string& name, const AttributeSource& attributes,
                                   const std::shared_ptr<Span>& parent) override;
  std::shared_ptr<Span> get_current_span() override;
};

class NoopTracer : public Tracer, public SharedMaker<NoopTracer> {
 public:
  NoopTracer() : Tracer({}, {}) {}
  // The one shared no-op tracer.
  static const std::shared_ptr<NoopTracer>& shared();
  std::shared_ptr<Span> start_span(const std::string&, const AttributeSource&,
                                   const std::shared_ptr<Span>&) override {
    return NoopSpan::shared();
  }
  std::shared_ptr<Span> get_current_span() override { return NoopSpan::shared(); }
};

}  // namespace qvn::tracing::python
