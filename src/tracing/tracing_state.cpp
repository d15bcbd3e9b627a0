/*
 * Holds two process-wide tracing states, one for the user's spans and one for the binding's own
 * calls, and swaps, switches, flushes and shuts down their providers. Configuring builds providers
 * from one processor used as a factory, then puts them in place under the lock. Flushing and
 * shutdown work on shared copies of the providers, with no lock held. Where both mutexes are
 * needed, the user state's is taken first.
 */
#include "tracing/tracing_state.hpp"

#include <utility>

#include "foundation/version.hpp"

namespace qvn::tracing::python {

CallTracingState& CallTracingState::instance() {
  static CallTracingState state;
  return state;
}

std::shared_ptr<TracerProvider> CallTracingState::provider() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return provider_;
}

// Also turns call tracing on, even after it was switched off. The old provider is moved out, so
// its destructor cannot run under this lock.
std::shared_ptr<TracerProvider> CallTracingState::replace(std::shared_ptr<TracerProvider> provider) {
  std::lock_guard<std::mutex> lock(mutex_);
  enabled_ = true;
  return std::exchange(provider_, std::move(provider));
}

TracingState& TracingState::instance() {
  static TracingState state;
  return state;
}

void TracingState::configure(const AttributeMap& resource, const std::shared_ptr<SpanProcessor>& processor,
                             bool debug, bool mergeAttributes, const AttributeMap& callDefaults) {
  std::shared_ptr<TracerProvider> callProvider;
  if (debug) {
    AttributeMap callAttributes = callDefaults;
    if (mergeAttributes) {
      // Insert keeps keys already present: with "service.name" "orvion" in the defaults, a
      // resource's "lab" is ignored.
      callAttributes.insert(resource.begin(), resource.end());
    }
    // Each provider owns and shuts down its processor, so each needs one of its own.
    callProvider = std::make_shared<TracerProvider>(processor->makeProcessor(), std::move(callAttributes));
  }
  auto userProvider = std::make_shared<TracerProvider>(processor->makeProcessor(), resource);

  // Released after the lock: a provider's shutdown waits for its exports.
  std::shared_ptr<SpanProcessor> previousProcessor;
  std::shared_ptr<TracerProvider> previousProvider;
  std::shared_ptr<TracerProvider> previousCallProvider;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    debug_ = debug;
    previousProcessor = std::exchange(processor_, processor);
    previousProvider = std::exchange(provider_, std::move(userProvider));
    if (callProvider) {
      previousCallProvider = CallTracingState::instance().replace(std::move(callProvider));
    }
    enabled_ = true;
  }
}

void TracingState::enableTracing() { switchTracing(true); }

void TracingState::disableTracing() { switchTracing(false); }

void TracingState::switchTracing(bool on) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Without a provider the switch does nothing, so an enabled state has a provider.
  if (provider_) {
    if (debug_) {
      CallTracingState::instance().setEnabled(on);
    }
    enabled_ = on;
  }
}

template <class Action>
void TracingState::withEnabledProviders(Action action) {
  if (!enabled_) {
    return;
  }
  CallTracingState& calls = CallTracingState::instance();
  // The copied pointer keeps the provider alive during the action, even if a configure replaces it
  // meanwhile.
  if (const auto provider = calls.enabled() ? calls.provider() : nullptr) {
    action(*provider);
  }
  if (const auto provider = this->provider()) {
    action(*provider);
  }
}

void TracingState::forceFlush() {
  withEnabledProviders([](TracerProvider& provider) { provider.forceFlush(); });
}

void TracingState::shutdown() {
  withEnabledProviders([](TracerProvider& provider) { provider.shutdown(); });
  // Cleared last: with the flag already off, the providers would be skipped.
  enabled_ = false;
}

std::shared_ptr<Tracer> TracingState::getTracer(const std::string& name, const std::string& version) {
  if (enabled_) {
    return TelemetryTracer::create(name, version);
  }
  return NoopTracer::shared();
}

std::shared_ptr<TracerProvider> TracingState::provider() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return provider_;
}

// Major 3 and minor 10 give "3.10".
AttributeMap callResourceDefaults(const std::string& commitHash) {
  const Version version = Version::current();
  return {
      {"service.name", std::string("orvion")},
      {"service.namespace", std::string("qvn")},
      {"service.version", std::to_string(version.major) + "." + std::to_string(version.minor)},
      {"service.commitHash", commitHash},
  };
}

}  // namespace qvn::tracing::python
