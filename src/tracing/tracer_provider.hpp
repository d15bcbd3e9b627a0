#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>

#include "tracing/span.hpp"
#include "tracing/span_data.hpp"
#include "tracing/span_processor.hpp"

namespace qvn::tracing {

// What a provider's tracers and spans share; it lives as long as any of them.
class ProviderState {
 public:
  ProviderState(std::unique_ptr<SpanProcessor> processor, std::shared_ptr<const Resource> resource)
      : processor_(std::move(processor)), resource_(std::move(resource)) {}

  SpanProcessor& processor() { return *processor_; }
  const std::shared_ptr<const Resource>& resource() const { return resource_; }

 private:
  std::unique_ptr<SpanProcessor> processor_;
  std::shared_ptr<const Resource> resource_;
};

// Starts spans of one instrumentation scope. Every span is recorded (always
// on) with random ids. Safe to use from several threads.
class Tracer {
 public:
  Tracer(std::shared_ptr<ProviderState> provider, std::shared_ptr<const InstrumentationScope> scope);

  // The parent is the given context when it is valid, else the calling
  // thread's active span, else none. The span is not made active.
  std::shared_ptr<Span> startSpan(const std::string& name, AttributeMap attributes = {},
                                  std::optional<SpanContext> parent = std::nullopt);
  const InstrumentationScope& scope() const { return *scope_; }

 private:
  std::shared_ptr<ProviderState> provider_;
  std::shared_ptr<const InstrumentationScope> scope_;
};

// The tracers of one processor and one resource. The resource holds the
// given attributes and "service.name" "unknown_service" unless they name a
// service. Destruction shuts the processor down, exporting what it holds;
// spans still open are dropped when they end.
class TracerProvider {
 public:
  TracerProvider(std::unique_ptr<SpanProcessor> processor, AttributeMap resourceAttributes,
                 std::string schemaUrl = {});
  ~TracerProvider();
  TracerProvider(const TracerProvider&) = delete;
  TracerProvider& operator=(const TracerProvider&) = delete;

  // The same tracer for the same name, version and schema URL.
  std::shared_ptr<Tracer> getTracer(const std::string& name, const std::string& version = {},
                                    const std::string& schemaUrl = {});
  bool forceFlush(std::chrono::microseconds timeout = std::chrono::microseconds::max());
  // Once; later calls return true at once.
  bool shutdown(std::chrono::microseconds timeout = std::chrono::microseconds::max());
  const Resource& resource() const { return *state_->resource(); }

 private:
  std::shared_ptr<ProviderState> state_;
  std::mutex mutex_;
  std::map<std::tuple<std::string, std::string, std::string>, std::shared_ptr<Tracer>> tracers_;
  bool shutDown_ = false;
};

}  // namespace qvn::tracing
