#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "tracing/span_data.hpp"
#include "tracing/telemetry_objects.hpp"
#include "tracing/tracer_provider.hpp"

namespace qvn::tracing::python {

// The provider of the spans around the binding's own calls; it gets one only
// from a configure with debug. Reading the flag is one atomic load.
class CallTracingState {
 public:
  static CallTracingState& instance();
  bool enabled() const { return enabled_.load(std::memory_order_relaxed); }
  // Null until a configure with debug.
  std::shared_ptr<TracerProvider> provider() const;

 private:
  friend class TracingState;
  // Returns the previous provider, for the caller to release.
  std::shared_ptr<TracerProvider> replace(std::shared_ptr<TracerProvider> provider);
  void setEnabled(bool enabled) { enabled_ = enabled; }

  std::atomic<bool> enabled_{false};
  mutable std::mutex mutex_;
  std::shared_ptr<TracerProvider> provider_;
};

// The provider of the spans Python code starts, and the switch of all
// tracing. Calls may come from any thread.
class TracingState {
 public:
  static TracingState& instance();

  // Builds the new providers first and changes nothing when that fails. A
  // replaced provider shuts down, exporting what it holds, when its last user
  // lets go (usually here). callDefaults are the call spans' resource attributes; with
  // mergeAttributes, resource entries whose key they lack are added.
  void configure(const AttributeMap& resource, const std::shared_ptr<SpanProcessor>& processor,
                 bool debug, bool mergeAttributes, const AttributeMap& callDefaults);
  void enableTracing();
  void disableTracing();
  // Only while enabled; each waits without a limit of its own (exports have
  // their deadlines).
  void forceFlush();
  void shutdown();
  // A new TelemetryTracer while enabled, the shared NoopTracer otherwise.
  std::shared_ptr<Tracer> getTracer(const std::string& name, const std::string& version = {});

  bool enabled() const { return enabled_.load(std::memory_order_relaxed); }
  // Null until the first configure.
  std::shared_ptr<TracerProvider> provider() const;

 private:
  void switchTracing(bool on);
  // The call provider while call tracing is enabled, then the user provider;
  // nothing while tracing is disabled.
  template <class Action>
  void withEnabledProviders(Action action);

  mutable std::mutex mutex_;
  std::shared_ptr<SpanProcessor> processor_;
  std::shared_ptr<TracerProvider> provider_;
  bool debug_ = false;
  std::atomic<bool> enabled_{false};
};

// "service.name" "orvion", "service.namespace" "qvn", "service.version" (the
// library's major.minor) and "service.commitHash".
AttributeMap callResourceDefaults(const std::string& commitHash);

}  // namespace qvn::tracing::python
