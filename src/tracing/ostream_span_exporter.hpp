#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>

#include "tracing/span_exporter.hpp"

namespace qvn::tracing {

// An in-memory text that several exporters write and a reader reads back.
// Every call is serialised, and each exporter holds a share of it, so a
// stream outlives every exporter that may still write into it.
class SharedTextStream {
 public:
  void write(const std::string& text);
  // Everything written since creation or the last clear().
  std::string read() const;
  void clear();

 private:
  mutable std::mutex mutex_;
  std::ostringstream stream_;
};

// Writes one JSON object per span and line: name, ids in hex (trace_id,
// span_id, parent_span_id, empty for a root), kind, start and end time in
// Unix nanoseconds, attributes, events, status and description, resource
// attributes and the instrumentation scope.
class OstreamSpanExporter : public SpanExporter {
 public:
  explicit OstreamSpanExporter(std::shared_ptr<SharedTextStream> stream);
  ExportResult exportSpans(SpanBatch& batch) override;
  void shutdown() override;

 private:
  std::shared_ptr<SharedTextStream> stream_;
  std::atomic<bool> shutDown_{false};
};

// The JSON line of one span, without the line end.
std::string spanToJson(const SpanData& span);

}  // namespace qvn::tracing
