/*
 * Turns a batch of ended spans into one OTLP request and sends it with a blocking gRPC call.
 * exportSpans gets the request from makeRequest, which groups the spans by resource and scope and
 * has fillSpan copy each one; resource, span and event attributes all pass through addAttributes
 * and setValue. serializeExportRequest takes the same path but stops at the bytes. The stub, the
 * options and the shutdown flag live together in Channel for the exporter's whole life.
 */
#include "tracing/otlp_grpc_exporter.hpp"

#include <algorithm>
#include <atomic>
#include <utility>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "foundation/logging/log_record.hpp"
#include "tracing/proto/trace_service.grpc.pb.h"

namespace qvn::tracing {
namespace {

namespace otlp = opentelemetry::proto::collector::trace::v1;

void setValue(otlp::AnyValue& target, const AttributeValue& value) {
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, bool>) {
          target.set_bool_value(v);
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          target.set_int_value(v);
        } else if constexpr (std::is_same_v<T, double>) {
          target.set_double_value(v);
        } else {
          // Only std::string is left here; an alternative added to AttributeValue would land in
          // this branch too unless it gets its own test above.
          target.set_string_value(v);
        }
      },
      value);
}

// AttributeMap is a std::map, so entries are added in ascending key order and each key occurs
// once.
template <class Repeated>
void addAttributes(Repeated& target, const AttributeMap& attributes) {
  for (const auto& [key, value] : attributes) {
    otlp::KeyValue& entry = *target.Add();
    entry.set_key(key);
    setValue(*entry.mutable_value(), value);
  }
}

void fillSpan(otlp::Span& target, const SpanData& span) {
  target.set_trace_id(span.context.traceId.data(), span.context.traceId.size());
  target.set_span_id(span.context.spanId.data(), span.context.spanId.size());
  // isValid() needs a non-zero byte in both ids, so the all-zero parent id of a root span leaves
  // parent_span_id unset.
  if (SpanContext{span.context.traceId, span.parentSpanId}.isValid()) {
    target.set_parent_span_id(span.parentSpanId.data(), span.parentSpanId.size());
  }
  target.set_name(span.name);
  target.set_kind(otlp::Span::SPAN_KIND_INTERNAL);
  target.set_start_time_unix_nano(span.startUnixNano);
  target.set_end_time_unix_nano(span.endUnixNano);
  addAttributes(*target.mutable_attributes(), span.attributes);
  for (const SpanEvent& event : span.events) {
    otlp::Span::Event& added = *target.add_events();
    added.set_time_unix_nano(event.timeUnixNano);
    added.set_name(event.name);
    addAttributes(*added.mutable_attributes(), event.attributes);
  }
  // An unset status is left out of the message altogether, not sent as a code.
  if (span.status != StatusCode::unset) {
    otlp::Status& status = *target.mutable_status();
    status.set_code(span.status == StatusCode::ok ? otlp::Status::STATUS_CODE_OK
                                                  : otlp::Status::STATUS_CODE_ERROR);
    status.set_message(span.statusDescription);
  }
}

// Entries are matched by the address of the resource and scope, not by content. Spans with
// (R1,S1), (R1,S2), (R2,S1), (R1,S1) give two resource entries: R1 with two scope entries, the
// first holding two spans, and R2 with one. The stored pointers stay valid while the request
// grows, because protobuf allocates repeated messages separately.
otlp::ExportTraceServiceRequest makeRequest(const SpanBatch& batch) {
  otlp::ExportTraceServiceRequest request;
  // Batches are small (hundreds of spans, a few resources and scopes), so a
  // linear search for each span's entry is cheap.
  std::vector<std::pair<const Resource*, otlp::ResourceSpans*>> resources;
  // The resource is part of the key because a scope used under two resources needs an entry inside
  // each of them.
  std::vector<std::pair<std::pair<const Resource*, const InstrumentationScope*>, otlp::ScopeSpans*>> scopes;
  for (const std::unique_ptr<SpanData>& span : batch) {
    const Resource* resource = span->resource.get();
    const InstrumentationScope* scope = span->scope.get();
    auto r = std::find_if(resources.begin(), resources.end(),
                          [&](const auto& entry) { return entry.first == resource; });
    if (r == resources.end()) {
      otlp::ResourceSpans* added = request.add_resource_spans();
      // A null resource still gets its own entry, with the resource field unset; a null scope is
      // treated likewise below.
      if (resource != nullptr) {
        addAttributes(*added->mutable_resource()->mutable_attributes(), resource->attributes);
        added->set_schema_url(resource->schemaUrl);
      }
      r = resources.insert(resources.end(), {resource, added});
    }
    const auto key = std::make_pair(resource, scope);
    auto s = std::find_if(scopes.begin(), scopes.end(), [&](const auto& entry) { return entry.first == key; });
    if (s == scopes.end()) {
      otlp::ScopeSpans* added = r->second->add_scope_spans();
      if (scope != nullptr) {
        added->mutable_scope()->set_name(scope->name);
        added->mutable_scope()->set_version(scope->version);
        added->set_schema_url(scope->schemaUrl);
      }
      s = scopes.insert(scopes.end(), {key, added});
    }
    fillSpan(*s->second->add_spans(), *span);
  }
  return request;
}

}  // namespace

// Defined here so that the header needs no gRPC types; the destructor is therefore defaulted
// below, where this type is complete.
struct OtlpGrpcExporter::Channel {
  OtlpGrpcExporterOptions options;
  std::unique_ptr<otlp::TraceService::Stub> stub;
  std::atomic<bool> shutDown{false};
};

OtlpGrpcExporter::OtlpGrpcExporter(OtlpGrpcExporterOptions options)
    : channel_(std::make_unique<Channel>()) {
  // The endpoint is read here, before the options are moved into the channel.
  channel_->stub = otlp::TraceService::NewStub(
      grpc::CreateChannel(options.endpoint, grpc::InsecureChannelCredentials()));
  channel_->options = std::move(options);
}

OtlpGrpcExporter::~OtlpGrpcExporter() = default;

ExportResult OtlpGrpcExporter::exportSpans(SpanBatch& batch) {
  // The batch is emptied on this path too, so the caller never gets spans back. An empty batch
  // counts as success until shutdown and as failure afterwards.
  if (channel_->shutDown || batch.empty()) {
    batch.clear();
    return channel_->shutDown ? ExportResult::failure : ExportResult::success;
  }
  const otlp::ExportTraceServiceRequest request = makeRequest(batch);
  // Counted before the batch is cleared, for the log line below. The request holds its own copies,
  // so the spans can be freed before the call waits on the network.
  const std::size_t count = batch.size();
  batch.clear();
  // A ClientContext serves a single call, so each export makes a new one.
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + channel_->options.timeout);
  otlp::ExportTraceServiceResponse response;
  const grpc::Status status = channel_->stub->Export(&context, request, &response);
  if (!status.ok()) {
    logging::LogRecord(logging::debug) << "Export of " << count << " spans to '" << channel_->options.endpoint
                   << "' failed: " << status.error_message();
    return ExportResult::failure;
  }
  return ExportResult::success;
}

// Only sets the flag: an export already past the check runs on until it completes or reaches its
// deadline.
void OtlpGrpcExporter::shutdown() { channel_->shutDown = true; }

std::string serializeExportRequest(const SpanBatch& batch) {
  return makeRequest(batch).SerializeAsString();
}

}  // namespace qvn::tracing
