#include "tracing/ostream_span_exporter.hpp"

#include <nlohmann/json.hpp>

namespace qvn::tracing {
namespace {

using Json = nlohmann::ordered_json;

Json toJson(const AttributeMap& attributes) {
  Json object = Json::object();
  for (const auto& [key, value] : attributes) {
    std::visit([&, &key = key](const auto& v) { object[key] = v; }, value);
  }
  return object;
}

const char* statusName(StatusCode code) {
  switch (code) {
    case StatusCode::ok:
      return "Ok";
    case StatusCode::error:
      return "Error";
    case StatusCode::unset:
      break;
  }
  return "Unset";
}

}  // namespace

void SharedTextStream::write(const std::string& text) {
  std::lock_guard<std::mutex> lock(mutex_);
  stream_ << text;
}

std::string SharedTextStream::read() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return stream_.str();
}

void SharedTextStream::clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  stream_.str(std::string());
  stream_.clear();
}

std::string spanToJson(const SpanData& span) {
  Json line;
  line["name"] = span.name;
  line["trace_id"] = toHex(span.context.traceId);
  line["span_id"] = toHex(span.context.spanId);
  line["parent_span_id"] =
      SpanContext{span.context.traceId, span.parentSpanId}.isValid() ? toHex(span.parentSpanId) : "";
  line["kind"] = "internal";
  line["start_unix_nano"] = span.startUnixNano;
  line["end_unix_nano"] = span.endUnixNano;
  line["attributes"] = toJson(span.attributes);
  Json events = Json::array();
  for (const SpanEvent& event : span.events) {
    events.push_back(
        {{"name", event.name}, {"time_unix_nano", event.timeUnixNano}, {"attributes", toJson(event.attributes)}});
  }
  line["events"] = std::move(events);
  line["status"] = statusName(span.status);
  line["status_description"] = span.statusDescription;
  line["resource"] = span.resource ? toJson(span.resource->attributes) : Json::object();
  if (span.scope) {
    line["scope"] = {{"name", span.scope->name}, {"version", span.scope->version}};
  }
  // Invalid UTF-8 in a name or text is replaced rather than failing the export.
  return line.dump(-1, ' ', false, Json::error_handler_t::replace);
}

OstreamSpanExporter::OstreamSpanExporter(std::shared_ptr<SharedTextStream> stream)
    : stream_(std::move(stream)) {}

ExportResult OstreamSpanExporter::exportSpans(SpanBatch& batch) {
  if (shutDown_) {
    batch.clear();
    return ExportResult::failure;
  }
  std::string text;
  for (const std::unique_ptr<SpanData>& span : batch) {
    text += spanToJson(*span);
    text += '\n';
  }
  batch.clear();
  stream_->write(text);
  return ExportResult::success;
}

void OstreamSpanExporter::shutdown() { shutDown_ = true; }

}  // namespace qvn::tracing
