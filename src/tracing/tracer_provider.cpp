/*
 * Starts spans and owns the state they share. TracerProvider builds the resource, passes it with
 * the processor to a ProviderState, and caches its tracers; each Tracer stamps new spans with that
 * resource and its own scope. Tracers and spans hold a share of the state, so it outlives the
 * provider while they exist. The provider's mutex guards the tracer cache and the shutdown flag.
 */
#include "tracing/tracer_provider.hpp"

#include <cstring>

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid.hpp>

namespace qvn::tracing {
namespace {

// Random ids from a generator per thread, so that starting spans in several
// threads takes no lock.
boost::uuids::uuid randomBytes() {
  thread_local boost::uuids::random_generator_mt19937 generator;
  return generator();
}

}  // namespace

Tracer::Tracer(std::shared_ptr<ProviderState> provider,
               std::shared_ptr<const InstrumentationScope> scope)
    : provider_(std::move(provider)), scope_(std::move(scope)) {}

std::shared_ptr<Span> Tracer::startSpan(const std::string& name, AttributeMap attributes,
                                        std::optional<SpanContext> parent) {
  // An invalid explicit parent counts as none. The thread's active span is tried next, and if that
  // is missing or invalid too, the span becomes a root.
  if (!parent || !parent->isValid()) {
    parent.reset();
    if (const std::shared_ptr<Span> active = activeSpan(); active && active->context().isValid()) {
      parent = active->context();
    }
  }
  auto data = std::make_unique<SpanData>();
  data->name = name;
  data->startUnixNano = unixNanoNow();
  data->attributes = std::move(attributes);
  data->resource = provider_->resource();
  data->scope = scope_;
  // Version 4 UUIDs have fixed bits in bytes 6 and 8; the span id takes the
  // 8 bytes that start with the always non-zero byte 6.
  const boost::uuids::uuid spanBytes = randomBytes();
  // Copies bytes 6 to 13 of the 16. Byte 6 carries the version in its high half, so it lies
  // between 0x40 and 0x4f and the span id cannot be all zero.
  std::memcpy(data->context.spanId.data(), spanBytes.data + 6, data->context.spanId.size());
  if (parent) {
    // A child stays in its parent's trace; only a root draws a new trace id.
    data->context.traceId = parent->traceId;
    data->parentSpanId = parent->spanId;
  } else {
    const boost::uuids::uuid traceBytes = randomBytes();
    std::memcpy(data->context.traceId.data(), traceBytes.data, data->context.traceId.size());
  }
  return std::make_shared<Span>(provider_, std::move(data));
}

TracerProvider::TracerProvider(std::unique_ptr<SpanProcessor> processor,
                               AttributeMap resourceAttributes, std::string schemaUrl) {
  auto resource = std::make_shared<Resource>();
  resource->attributes = std::move(resourceAttributes);
  // emplace leaves a service.name given by the caller untouched. The explicit std::string matters
  // because a bare literal may convert to the variant's bool.
  resource->attributes.emplace("service.name", std::string("unknown_service"));
  resource->schemaUrl = std::move(schemaUrl);
  state_ = std::make_shared<ProviderState>(std::move(processor), std::move(resource));
}

TracerProvider::~TracerProvider() { shutdown(); }

std::shared_ptr<Tracer> TracerProvider::getTracer(const std::string& name, const std::string& version,
                                                  const std::string& schemaUrl) {
  std::lock_guard<std::mutex> lock(mutex_);
  // A new key inserts a null pointer, filled in just below. The same name with versions "1" and
  // "2" yields two tracers.
  std::shared_ptr<Tracer>& tracer = tracers_[std::make_tuple(name, version, schemaUrl)];
  if (!tracer) {
    tracer = std::make_shared<Tracer>(
        state_, std::make_shared<const InstrumentationScope>(InstrumentationScope{name, version, schemaUrl}));
  }
  return tracer;
}

bool TracerProvider::forceFlush(std::chrono::microseconds timeout) {
  return state_->processor().forceFlush(timeout);
}

bool TracerProvider::shutdown(std::chrono::microseconds timeout) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (shutDown_) {
      return true;
    }
    // Set under the lock so that only the first call reaches the processor; later ones return true
    // at once, even while the first is still running. The processor is stopped after the lock is
    // released, so getTracer() need not wait for it.
    shutDown_ = true;
  }
  return state_->processor().shutdown(timeout);
}

}  // namespace qvn::tracing
