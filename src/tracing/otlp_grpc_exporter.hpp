#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "tracing/span_exporter.hpp"

namespace qvn::tracing {

struct OtlpGrpcExporterOptions {
  // host:port of the collector.
  std::string endpoint = "localhost:4317";
  // Every export ends by then, delivered or failed.
  std::chrono::milliseconds timeout{10000};
};

// Sends spans to an OTLP/gRPC collector (TraceService/Export) over a plain,
// unencrypted channel, as collectors on a lab network listen by default. A
// failed export is logged at debug severity and its spans are dropped.
class OtlpGrpcExporter : public SpanExporter {
 public:
  explicit OtlpGrpcExporter(OtlpGrpcExporterOptions options);
  ~OtlpGrpcExporter() override;
  ExportResult exportSpans(SpanBatch& batch) override;
  void shutdown() override;

 private:
  struct Channel;
  std::unique_ptr<Channel> channel_;
};

// The serialised ExportTraceServiceRequest of a batch: one resource-spans
// entry per resource and, inside it, one scope-spans entry per scope, in the
// order of their first span.
std::string serializeExportRequest(const SpanBatch& batch);

}  // namespace qvn::tracing
