#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <variant>
#include <vector>

namespace qvn::tracing {

using AttributeValue = std::variant<bool, std::int64_t, double, std::string>;
// Keyed attributes; setting a key again replaces its value.
using AttributeMap = std::map<std::string, AttributeValue>;

using TraceId = std::array<std::uint8_t, 16>;
using SpanId = std::array<std::uint8_t, 8>;

// The identity of one span; all-zero ids make it invalid (no span).
struct SpanContext {
  TraceId traceId{};
  SpanId spanId{};

  bool isValid() const;
};

enum class StatusCode { unset, ok, error };
enum class SpanKind { internal = 1 };

struct SpanEvent {
  std::string name;
  std::uint64_t timeUnixNano = 0;
  AttributeMap attributes;
};

// What a provider says about the process that records its spans.
struct Resource {
  AttributeMap attributes;
  std::string schemaUrl;
};

// The tracer a span came from.
struct InstrumentationScope {
  std::string name;
  std::string version;
  std::string schemaUrl;
};

// One ended span as the processors and exporters receive it.
struct SpanData {
  std::string name;
  SpanContext context;
  // All zero for a root span.
  SpanId parentSpanId{};
  SpanKind kind = SpanKind::internal;
  std::uint64_t startUnixNano = 0;
  std::uint64_t endUnixNano = 0;
  AttributeMap attributes;
  std::vector<SpanEvent> events;
  StatusCode status = StatusCode::unset;
  std::string statusDescription;
  std::shared_ptr<const Resource> resource;
  std::shared_ptr<const InstrumentationScope> scope;
};

using SpanBatch = std::vector<std::unique_ptr<SpanData>>;

// Lower-case hexadecimal text of an id.
std::string toHex(const std::uint8_t* bytes, std::size_t size);
template <std::size_t N>
std::string toHex(const std::array<std::uint8_t, N>& id) {
  return toHex(id.data(), N);
}

// Nanoseconds since the Unix epoch, now.
std::uint64_t unixNanoNow();

}  // namespace qvn::tracing
