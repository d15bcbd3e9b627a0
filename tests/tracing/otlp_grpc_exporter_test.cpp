/*
 * Sends spans over real gRPC to a local collector and checks what arrives. The same two recorded
 * spans are examined twice: once through the generated message classes and once as bare field
 * numbers. Two further tests cover when batches are sent and what happens when nobody listens.
 * Export runs apart from the test thread, so the tests wait for a request count before they read
 * the collector's list.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>

#include "otlp_collector.hpp"
#include "tracing/batch_span_processor.hpp"
#include "tracing/otlp_grpc_exporter.hpp"
#include "tracing/proto/trace_service.pb.h"
#include "tracing/tracer_provider.hpp"

namespace qvn::tracing {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::IsSupersetOf;
namespace otlp = opentelemetry::proto::collector::trace::v1;

// Each export gets a deadline of 5 s. The two resource attributes differ in type, so the tests see
// both a string and an integer cross the wire.
std::unique_ptr<TracerProvider> otlpProvider(const std::string& endpoint,
                                             BatchSpanProcessorOptions options = {}) {
  return std::make_unique<TracerProvider>(
      std::make_unique<BatchSpanProcessor>(
          std::make_unique<OtlpGrpcExporter>(OtlpGrpcExporterOptions{endpoint, 5000ms}), options),
      AttributeMap{{"service.name", std::string("lab")}, {"rig", std::int64_t{2}}});
}

// Records a parent and child that use string, bool, double and integer attributes, an event and an
// error status. inner ends when its block closes, before outer, so it comes first in the batch.
void recordTwoSpans(TracerProvider& provider) {
  auto tracer = provider.getTracer("qvn.test", "0.9");
  auto outer = tracer->startSpan("outer", {{"flag", true}, {"gain", 2.5}});
  {
    ContextToken token = attach(outer);
    auto inner = tracer->startSpan("inner", {{"path", std::string("/dev1/demods/0")}});
    inner->addEvent("sample", {{"index", std::int64_t{-4}}});
    inner->setStatus(StatusCode::error, "lost");
  }
  outer->end();
}

// Gives the value as protobuf text with its type, such as "int_value: 2", so a comparison also
// catches a number sent as the wrong kind. A missing key gives "(none)", which matches no expected
// value.
std::string attribute(const google::protobuf::RepeatedPtrField<otlp::KeyValue>& list, const std::string& key) {
  for (const otlp::KeyValue& entry : list) {
    if (entry.key() == key) {
      return entry.value().ShortDebugString();
    }
  }
  return "(none)";
}

TEST(OtlpGrpcExporterTest, SpansArriveWithParentsAttributesEventsStatusResourceAndScope) {
  test::OtlpCollector collector;
  auto provider = otlpProvider(collector.endpoint());
  recordTwoSpans(*provider);
  EXPECT_TRUE(provider->forceFlush());
  ASSERT_TRUE(collector.waitForRequests(1, 20s));

  otlp::ExportTraceServiceRequest request;
  // Parsing must succeed, and the sizes below are asserted, before elements are taken by index.
  ASSERT_TRUE(request.ParseFromString(collector.requests().at(0)));
  ASSERT_EQ(request.resource_spans_size(), 1);
  const otlp::ResourceSpans& resource = request.resource_spans(0);
  EXPECT_EQ(attribute(resource.resource().attributes(), "service.name"), "string_value: \"lab\"");
  EXPECT_EQ(attribute(resource.resource().attributes(), "rig"), "int_value: 2");
  ASSERT_EQ(resource.scope_spans_size(), 1);
  EXPECT_EQ(resource.scope_spans(0).scope().name(), "qvn.test");
  EXPECT_EQ(resource.scope_spans(0).scope().version(), "0.9");
  const auto& spans = resource.scope_spans(0).spans();
  ASSERT_EQ(spans.size(), 2);
  const otlp::Span& inner = spans[0];
  const otlp::Span& outer = spans[1];
  EXPECT_EQ(inner.name(), "inner");
  // Ids travel as raw bytes: 16 for a trace and 8 for a span.
  EXPECT_EQ(inner.trace_id().size(), 16u);
  EXPECT_EQ(inner.span_id().size(), 8u);
  EXPECT_EQ(inner.trace_id(), outer.trace_id());
  EXPECT_EQ(inner.parent_span_id(), outer.span_id());
  EXPECT_TRUE(outer.parent_span_id().empty());
  EXPECT_EQ(inner.kind(), otlp::Span::SPAN_KIND_INTERNAL);
  EXPECT_LE(inner.start_time_unix_nano(), inner.end_time_unix_nano());
  EXPECT_EQ(attribute(inner.attributes(), "path"), "string_value: \"/dev1/demods/0\"");
  EXPECT_EQ(attribute(outer.attributes(), "flag"), "bool_value: true");
  EXPECT_EQ(attribute(outer.attributes(), "gain"), "double_value: 2.5");
  ASSERT_EQ(inner.events_size(), 1);
  EXPECT_EQ(inner.events(0).name(), "sample");
  EXPECT_EQ(attribute(inner.events(0).attributes(), "index"), "int_value: -4");
  EXPECT_EQ(inner.status().code(), otlp::Status::STATUS_CODE_ERROR);
  EXPECT_EQ(inner.status().message(), "lost");
  // No status was set on outer, so the field must be absent and not merely hold a default.
  EXPECT_FALSE(outer.has_status());
}

// protoc --decode_raw knows no schema: it prints field numbers only. Each
// printed value becomes "<numbers of the enclosing fields>.<number>: value".
std::set<std::string> decodeRaw(const std::string& bytes) {
  const auto file = boost::filesystem::temp_directory_path() / boost::filesystem::unique_path();
  // The temporary stream closes at the end of this statement, so the bytes are on disk before
  // protoc opens the file.
  std::ofstream(file.string(), std::ios::binary) << bytes;
  const std::string command = std::string(QVN_PROTOC) + " --decode_raw < " + file.string();
  std::FILE* pipe = ::popen(command.c_str(), "r");
  std::string text;
  char buffer[4096];
  // If the pipe could not be opened, the loop is skipped and the result is an empty set, which
  // fails the callers' expectations.
  for (std::size_t n; pipe != nullptr && (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) {
    text.append(buffer, n);
  }
  if (pipe != nullptr) {
    ::pclose(pipe);
  }
  boost::filesystem::remove(file);

  // A set drops repeated lines and their order, so callers can ask whether a field occurs but not
  // how often or in which span.
  std::set<std::string> fields;
  std::vector<std::string> path;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    // Nesting is tracked by braces, so the indentation can go.
    line.erase(0, line.find_first_not_of(' '));
    if (line == "}") {
      path.pop_back();
    } else if (line.size() > 2 && line.compare(line.size() - 2, 2, " {") == 0) {
      // Drops the trailing " {" and keeps only the field number.
      path.push_back(line.substr(0, line.size() - 2));
    } else {
      std::string prefix;
      for (const std::string& level : path) {
        prefix += level + ".";
      }
      fields.insert(prefix + line);
    }
  }
  return fields;
}

// Reading with the generated classes alone would not notice a wrong field number that sender and
// receiver share, so this test checks the numbers themselves.
TEST(OtlpGrpcExporterTest, RequestBytesCarryThePublicFieldNumbers) {
  test::OtlpCollector collector;
  auto provider = otlpProvider(collector.endpoint());
  recordTwoSpans(*provider);
  provider->forceFlush();
  ASSERT_TRUE(collector.waitForRequests(1, 20s));
  // Raw decoding also shows values without their types: 0x4004000000000000 is the bit pattern of
  // the double 2.5, true appears as 1, and -4 appears as the unsigned 18446744073709551612, which
  // is 2^64 - 4.
  const std::set<std::string> fields = decodeRaw(collector.requests().at(0));
  // request.resource_spans(1).resource(1).attributes(1).key(1)/value(2).string_value(1)
  EXPECT_THAT(fields, IsSupersetOf({
                          "1.1.1.1: \"service.name\"",
                          "1.1.1.2.1: \"lab\"",
                          "1.1.1.2.3: 2",
                          // scope_spans(2).scope(1).name(1)/version(2)
                          "1.2.1.1: \"qvn.test\"",
                          "1.2.1.2: \"0.9\"",
                          // spans(2): name(5), kind(6), attributes(9) with bool(2) and double(4)
                          "1.2.2.5: \"inner\"",
                          "1.2.2.5: \"outer\"",
                          "1.2.2.6: 1",
                          "1.2.2.9.1: \"flag\"",
                          "1.2.2.9.2.2: 1",
                          "1.2.2.9.2.4: 0x4004000000000000",
                          // events(11): name(2), attributes(3) with int(3) -4
                          "1.2.2.11.2: \"sample\"",
                          "1.2.2.11.3.2.3: 18446744073709551612",
                          // status(15): message(2), code(3) error(2)
                          "1.2.2.15.2: \"lost\"",
                          "1.2.2.15.3: 2",
                      }));
  // trace_id(1), span_id(2), parent_span_id(4), start(7) and end(8) times.
  // A random id that happens to parse as a message is printed as one.
  for (const std::string number : {"1.2.2.1", "1.2.2.2", "1.2.2.4", "1.2.2.7", "1.2.2.8"}) {
    EXPECT_THAT(fields, Contains(::testing::AnyOf(::testing::StartsWith(number + ": "),
                                                  ::testing::StartsWith(number + "."))))
        << number;
  }
}

TEST(OtlpGrpcExporterTest, BatchSizeAndDelayAreHonoured) {
  test::OtlpCollector collector;
  // With a delay of an hour and batches of 2, only a full batch or a flush can send anything
  // during the test.
  auto provider = otlpProvider(collector.endpoint(), {100, 1h, 2});
  auto tracer = provider->getTracer("t");
  for (int i = 0; i < 5; ++i) {
    tracer->startSpan("s" + std::to_string(i))->end();
  }
  // Waiting here, before the flush, shows that full batches leave by themselves. Of five spans,
  // four go out as two pairs and the fifth stays until forceFlush() sends it as the third request.
  ASSERT_TRUE(collector.waitForRequests(2, 20s));
  provider->forceFlush();
  ASSERT_TRUE(collector.waitForRequests(3, 20s));
  std::vector<int> sizes;
  for (const std::string& bytes : collector.requests()) {
    otlp::ExportTraceServiceRequest request;
    request.ParseFromString(bytes);
    sizes.push_back(request.resource_spans(0).scope_spans(0).spans_size());
  }
  EXPECT_EQ(sizes, (std::vector<int>{2, 2, 1}));

  // The reverse case: one span cannot fill a batch of 512 and nothing flushes it, so only the 30
  // ms delay can bring the fourth request. The count includes the three from before.
  auto delayed = otlpProvider(collector.endpoint(), {100, 30ms, 512});
  delayed->getTracer("t")->startSpan("after the delay")->end();
  EXPECT_TRUE(collector.waitForRequests(4, 20s));
}

TEST(OtlpGrpcExporterTest, AStoppedCollectorFailsTheExportWithinItsDeadline) {
  test::OtlpCollector collector;
  // Taken while the collector runs, so the address is one that was really served and then closed.
  const std::string endpoint = collector.endpoint();
  collector.stop();
  OtlpGrpcExporter exporter({endpoint, 300ms});
  SpanBatch batch;
  batch.push_back(std::make_unique<SpanData>());
  batch.back()->name = "lost";
  EXPECT_EQ(exporter.exportSpans(batch), ExportResult::failure);
  // The batch is emptied on failure as well, so the caller has nothing left to send again.
  EXPECT_TRUE(batch.empty());

  // Through a provider: ending spans never waits for the collector.
  auto provider = otlpProvider(endpoint, {100, 0ms, 1});
  for (int i = 0; i < 20; ++i) {
    provider->getTracer("t")->startSpan("unsent")->end();
  }
  // The flush reports true although no collector received the spans, so its result must not be
  // read as proof of delivery.
  EXPECT_TRUE(provider->forceFlush());
}

}  // namespace
}  // namespace qvn::tracing
