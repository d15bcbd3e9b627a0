/*
 * Writes finished spans as text, one JSON object per line, into a stream guarded by a mutex.
 * exportSpans has spanToJson build each line and hands the joined lines over in one write.
 * appendKey and appendMember close no brackets, so spanToJson has to close each object and array
 * it opens; appendAttributes closes its own.
 */
#include "tracing/ostream_span_exporter.hpp"

#include <nlohmann/json.hpp>

namespace qvn::tracing {
namespace {

using Json = nlohmann::ordered_json;

// The line is written piece by piece, each value through a json scalar:
// a json tree of the span, dropped part-way when memory runs out, takes
// memory to drop and ends the process.
template <class T>
void appendValue(std::string& out, const T& value) {
  // Invalid UTF-8 in a name or text is replaced rather than failing the export.
  out += Json(value).dump(-1, ' ', false, Json::error_handler_t::replace);
}

// The separator is whatever goes before the key: "{" opens an object, "," continues one. The key
// is escaped like a value.
void appendKey(std::string& out, const char* separator, const std::string& key) {
  out += separator;
  appendValue(out, key);
  out += ':';
}

template <class T>
void appendMember(std::string& out, const char* separator, const std::string& key, const T& value) {
  appendKey(out, separator, key);
  appendValue(out, value);
}

void appendAttributes(std::string& out, const AttributeMap& attributes) {
  // Also marks whether anything was written: still "{" after the loop means that not even the
  // opening brace is out, so "{}" goes out whole.
  const char* separator = "{";
  for (const auto& [key, value] : attributes) {
    appendKey(out, separator, key);
    std::visit([&](const auto& v) { appendValue(out, v); }, value);
    separator = ",";
  }
  out += *separator == '{' ? "{}" : "}";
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
  // Reached by unset and by a value outside the enumerators.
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
  // str replaces only the text; this resets the error flags, which would make later writes fail.
  stream_.clear();
}

std::string spanToJson(const SpanData& span) {
  std::string line;
  appendMember(line, "{", "name", span.name);
  appendMember(line, ",", "trace_id", toHex(span.context.traceId));
  appendMember(line, ",", "span_id", toHex(span.context.spanId));
  // The parent id is judged together with the trace id. Without a valid one the key stays, with an
  // empty string.
  appendMember(line, ",", "parent_span_id",
               SpanContext{span.context.traceId, span.parentSpanId}.isValid()
                   ? toHex(span.parentSpanId)
                   : std::string());
  appendMember(line, ",", "kind", "internal");
  appendMember(line, ",", "start_unix_nano", span.startUnixNano);
  appendMember(line, ",", "end_unix_nano", span.endUnixNano);
  appendKey(line, ",", "attributes");
  appendAttributes(line, span.attributes);
  appendKey(line, ",", "events");
  const char* separator = "[";
  for (const SpanEvent& event : span.events) {
    line += separator;
    appendMember(line, "{", "name", event.name);
    appendMember(line, ",", "time_unix_nano", event.timeUnixNano);
    appendKey(line, ",", "attributes");
    appendAttributes(line, event.attributes);
    line += '}';
    separator = ",";
  }
  line += *separator == '[' ? "[]" : "]";
  appendMember(line, ",", "status", statusName(span.status));
  appendMember(line, ",", "status_description", span.statusDescription);
  appendKey(line, ",", "resource");
  if (span.resource) {
    appendAttributes(line, span.resource->attributes);
  } else {
    line += "{}";
  }
  // Unlike the resource, which falls back to "{}", a missing scope leaves out its key.
  if (span.scope) {
    appendKey(line, ",", "scope");
    appendMember(line, "{", "name", span.scope->name);
    appendMember(line, ",", "version", span.scope->version);
    line += '}';
  }
  line += '}';
  return line;
}

OstreamSpanExporter::OstreamSpanExporter(std::shared_ptr<SharedTextStream> stream)
    : stream_(std::move(stream)) {}

ExportResult OstreamSpanExporter::exportSpans(SpanBatch& batch) {
  // The batch is emptied here as well, so the caller gets it back without spans whether the export
  // succeeded or was refused.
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
  // One write under the stream's lock keeps the lines of a batch together when others write to it.
  // If building the text throws, nothing of the batch has been written.
  stream_->write(text);
  return ExportResult::success;
}

void OstreamSpanExporter::shutdown() { shutDown_ = true; }

}  // namespace qvn::tracing
