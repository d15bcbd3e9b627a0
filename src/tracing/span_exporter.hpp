#pragma once

#include <chrono>

#include "tracing/span_data.hpp"

namespace qvn::tracing {

enum class ExportResult { success, failure };

// Where ended spans go. A processor calls exportSpans from one thread at a
// time; an export never waits longer than the exporter's own deadline.
class SpanExporter {
 public:
  virtual ~SpanExporter() = default;
  // Takes the spans out of the batch.
  virtual ExportResult exportSpans(SpanBatch& batch) = 0;
  // Later exports fail at once.
  virtual void shutdown() = 0;
};

}  // namespace qvn::tracing
