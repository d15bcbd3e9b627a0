/*
 * Checks the JSON text that finished spans become, one object per line, and the lifetime of the
 * stream they go to. Spans pass from a tracer through a batching processor to an exporter that
 * writes into a shared in-memory stream, which the tests read back and parse. The first test
 * compares fields of a parent and child span. The second keeps replacing whole providers while
 * other threads end spans, so the stream's lifetime hangs on the exporter's share of it.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <sstream>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "tracing/batch_span_processor.hpp"
#include "tracing/ostream_span_exporter.hpp"
#include "tracing/tracer_provider.hpp"

namespace qvn::tracing {
namespace {

using namespace std::chrono_literals;

// Ownership nests: the provider owns the processor, which owns the exporter. The exporter is
// handed a share of the stream, so a caller may keep its own share to read from or drop it and
// leave the exporter's.
std::unique_ptr<TracerProvider> streamProvider(const std::shared_ptr<SharedTextStream>& stream,
                                               BatchSpanProcessorOptions options = {}) {
  return std::make_unique<TracerProvider>(
      std::make_unique<BatchSpanProcessor>(std::make_unique<OstreamSpanExporter>(stream), options),
      AttributeMap{{"service.name", std::string("lab")}});
}

std::vector<nlohmann::json> lines(const std::string& text) {
  std::vector<nlohmann::json> parsed;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    // parse throws on text that is not JSON, blank lines included, so a broken line fails the test
    // here and not as a wrong count.
    parsed.push_back(nlohmann::json::parse(line));
  }
  return parsed;
}

TEST(OstreamSpanExporterTest, OneJsonLinePerSpan) {
  auto stream = std::make_shared<SharedTextStream>();
  auto provider = streamProvider(stream);
  auto tracer = provider->getTracer("scope", "2");
  // The quote inside the second value must be escaped on output, or the line would not parse back.
  auto outer = tracer->startSpan("outer", {{"n", std::int64_t{3}}, {"s", std::string("t\"x")}});
  {
    // While the token lives, outer is the active span and inner takes it as its parent. inner has
    // no end() call: its last reference goes at the closing brace, which ends it before outer and
    // puts it on the first line.
    ContextToken token = attach(outer);
    auto inner = tracer->startSpan("inner");
    inner->addEvent("tick", {{"ok", true}});
    inner->setStatus(StatusCode::error, "bad");
  }
  outer->end();
  // Ended spans may still wait in the batch processor, so they are flushed before the stream is
  // read.
  provider->forceFlush();

  const auto parsed = lines(stream->read());
  // An assertion that stops the test, because both elements are indexed right after it.
  ASSERT_EQ(parsed.size(), 2u);
  const auto& inner = parsed[0];
  const auto& outerLine = parsed[1];
  EXPECT_EQ(inner["name"], "inner");
  EXPECT_EQ(inner["parent_span_id"], outerLine["span_id"]);
  EXPECT_EQ(inner["trace_id"], outerLine["trace_id"]);
  EXPECT_EQ(inner["trace_id"].get<std::string>().size(), 32u);
  EXPECT_EQ(inner["events"][0]["name"], "tick");
  EXPECT_EQ(inner["events"][0]["attributes"]["ok"], true);
  EXPECT_EQ(inner["status"], "Error");
  EXPECT_EQ(inner["status_description"], "bad");
  // A root span writes its missing parent as an empty string, not as an id of zeros.
  EXPECT_EQ(outerLine["parent_span_id"], "");
  EXPECT_EQ(outerLine["attributes"]["n"], 3);
  EXPECT_EQ(outerLine["attributes"]["s"], "t\"x");
  EXPECT_EQ(outerLine["resource"]["service.name"], "lab");
  EXPECT_EQ(outerLine["scope"]["version"], "2");

  stream->clear();
  EXPECT_EQ(stream->read(), "");
}

// The stream is held only by the exporters of providers that are replaced
// while threads keep ending spans and a reader reads and clears: no write
// may reach a freed stream (checked under the address and thread sanitizers).
TEST(OstreamSpanExporterTest, ReplacingStreamExportersWhileWorkersWrite) {
  std::shared_ptr<TracerProvider> current;
  std::mutex currentMutex;
  // Returns the stream's only share outside the exporter. Both callers store it in a weak_ptr, so
  // that share is gone when their statement ends. The assignment under the lock also drops the
  // test's share of the previous provider.
  const auto replace = [&] {
    auto stream = std::make_shared<SharedTextStream>();
    auto next = std::shared_ptr<TracerProvider>(streamProvider(stream, {64, 1ms, 8}));
    std::lock_guard<std::mutex> lock(currentMutex);
    current = next;
    return stream;
  };
  std::weak_ptr<SharedTextStream> firstStream = replace();
  std::atomic<bool> stop{false};
  std::vector<std::thread> writers;
  for (int t = 0; t < 3; ++t) {
    writers.emplace_back([&] {
      while (!stop) {
        // Declared outside the locked block: the copy keeps a replaced provider alive until its
        // span has ended, and if it is the last share, the provider is destroyed on this thread
        // without the mutex held.
        std::shared_ptr<TracerProvider> provider;
        {
          std::lock_guard<std::mutex> lock(currentMutex);
          provider = current;
        }
        provider->getTracer("w")->startSpan("write", {{"k", std::int64_t{1}}})->end();
      }
    });
  }
  std::size_t seen = 0;
  // A new provider's first export can take longer than a round under load: the rounds go on until a
  // stream has been seen written to.
  for (int round = 0; round < 40 || (seen == 0 && round < 4000); ++round) {
    std::weak_ptr<SharedTextStream> stream = replace();
    std::this_thread::sleep_for(2ms);
    // The locked share keeps the stream alive through both the read and the clear.
    if (auto held = stream.lock()) {
      seen += held->read().size();
      held->clear();
    }
  }
  // The writers are joined before current is reset, since a writer that copied a null provider
  // would dereference it.
  stop = true;
  for (std::thread& writer : writers) {
    writer.join();
  }
  {
    std::lock_guard<std::mutex> lock(currentMutex);
    current.reset();
  }
  // With the writers joined and the last provider gone, a surviving first stream would mean that
  // something still holds a share of it.
  EXPECT_TRUE(firstStream.expired());
  EXPECT_GT(seen, 0u);
}

}  // namespace
}  // namespace qvn::tracing
