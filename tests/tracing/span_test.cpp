/*
 * Checks how spans behave from start to export: what they record, how they find a parent, and when
 * they end. Each test has its own provider with a processor that exports as a span ends, so the
 * shared log can be checked straight after end() without a flush. Starting a span does not make it
 * active; attaching it does, on that thread and for as long as its token holds.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>

#include "recording_exporter.hpp"
#include "tracing/tracer_provider.hpp"

namespace qvn::tracing {
namespace {

using test::RecordingExporter;

struct Fixture {
  // Must be declared before the provider, whose initialiser uses it; members are initialised in
  // order of declaration.
  std::shared_ptr<RecordingExporter::Log> log = std::make_shared<RecordingExporter::Log>();
  TracerProvider provider{std::make_unique<SimpleSpanProcessor>(std::make_unique<RecordingExporter>(log)),
                          {{"service.name", std::string("lab")}, {"run", std::int64_t{7}}}};
};

TEST(SpanTest, RecordsAttributesEventsStatusResourceAndScope) {
  Fixture f;
  auto tracer = f.provider.getTracer("qvn.test", "1.2");
  // The same name and version give back the same tracer, while a different version gives another.
  EXPECT_EQ(f.provider.getTracer("qvn.test", "1.2"), tracer);
  EXPECT_NE(f.provider.getTracer("qvn.test", "1.3"), tracer);

  auto span = tracer->startSpan("measure", {{"count", std::int64_t{3}}});
  span->setAttribute("ratio", 0.5);
  span->setAttribute("on", true);
  // Setting an existing key replaces its value, even with another type: count goes from the
  // integer 3 to a string.
  span->setAttribute("count", std::string("replaced"));
  span->addEvent("started");
  span->addEvent("point", {{"index", std::int64_t{4}}});
  span->setStatus(StatusCode::error, "device gone");
  EXPECT_TRUE(span->isRecording());
  EXPECT_EQ(f.log->spanCount(), 0u);
  span->end();
  EXPECT_FALSE(span->isRecording());
  // Changes after end() are ignored, and the second end() exports nothing: the checks below find
  // one span and no "late" attribute.
  span->setAttribute("late", true);
  span->end();

  const auto spans = f.log->spans();
  ASSERT_EQ(spans.size(), 1u);
  const SpanData& s = spans[0];
  EXPECT_EQ(s.name, "measure");
  EXPECT_TRUE(s.context.isValid());
  // A root span has a parent id that is not valid, even when paired with its own valid trace id.
  EXPECT_FALSE((SpanContext{s.context.traceId, s.parentSpanId}.isValid()));
  EXPECT_EQ(s.attributes, (AttributeMap{{"count", std::string("replaced")}, {"ratio", 0.5}, {"on", true}}));
  ASSERT_EQ(s.events.size(), 2u);
  EXPECT_EQ(s.events[0].name, "started");
  EXPECT_EQ(s.events[1].attributes, (AttributeMap{{"index", std::int64_t{4}}}));
  EXPECT_LE(s.startUnixNano, s.events[0].timeUnixNano);
  EXPECT_LE(s.events[1].timeUnixNano, s.endUnixNano);
  EXPECT_EQ(s.status, StatusCode::error);
  EXPECT_EQ(s.statusDescription, "device gone");
  EXPECT_EQ(s.resource->attributes,
            (AttributeMap{{"service.name", std::string("lab")}, {"run", std::int64_t{7}}}));
  EXPECT_EQ(s.scope->name, "qvn.test");
  EXPECT_EQ(s.scope->version, "1.2");
}

TEST(SpanTest, ParentsComeFromTheActiveSpanOrAreGiven) {
  Fixture f;
  auto tracer = f.provider.getTracer("t");
  auto outer = tracer->startSpan("outer");
  // outer has been started but not attached, so no span is active yet.
  EXPECT_EQ(activeSpan(), nullptr);
  {
    ContextToken token = attach(outer);
    EXPECT_EQ(activeSpan(), outer);
    auto inner = tracer->startSpan("inner");
    EXPECT_EQ(inner->context().traceId, outer->context().traceId);
    {
      ContextToken innerToken = attach(inner);
      auto leaf = tracer->startSpan("leaf");
      leaf->end();
      // An explicit parent wins over the active span.
      auto sibling = tracer->startSpan("sibling", {}, outer->context());
      sibling->end();
      // Another thread has its own active span: none.
      std::thread([&] { tracer->startSpan("alone")->end(); }).join();
    }
    // Leaving the block detached inner and made outer active again, although inner has not ended:
    // attachment and lifetime are separate.
    EXPECT_EQ(activeSpan(), outer);
    inner->end();
  }
  EXPECT_EQ(activeSpan(), nullptr);
  // An invalid explicit parent falls back to the active span: none here.
  tracer->startSpan("root", {}, SpanContext{})->end();
  outer->end();

  // Spans are logged in the order they end, not the order they start, so they are looked up by
  // name.
  std::map<std::string, SpanData> byName;
  for (const SpanData& s : f.log->spans()) {
    byName[s.name] = s;
  }
  // operator[] would quietly add an empty span for a missing name, so the count is asserted first.
  ASSERT_EQ(byName.size(), 6u);
  EXPECT_EQ(byName["inner"].parentSpanId, byName["outer"].context.spanId);
  EXPECT_EQ(byName["leaf"].parentSpanId, byName["inner"].context.spanId);
  EXPECT_EQ(byName["leaf"].context.traceId, byName["outer"].context.traceId);
  EXPECT_EQ(byName["sibling"].parentSpanId, byName["outer"].context.spanId);
  EXPECT_EQ(byName["alone"].parentSpanId, SpanId{});
  // With no parent on its thread, "alone" starts a trace of its own.
  EXPECT_NE(byName["alone"].context.traceId, byName["outer"].context.traceId);
  EXPECT_EQ(byName["root"].parentSpanId, SpanId{});
  EXPECT_NE(byName["root"].context.spanId, byName["outer"].context.spanId);
}

TEST(SpanTest, DetachingAnOuterTokenDetachesWhatWasAttachedAfterIt) {
  Fixture f;
  auto tracer = f.provider.getTracer("t");
  auto a = tracer->startSpan("a");
  auto b = tracer->startSpan("b");
  ContextToken ta = attach(a);
  ContextToken tb = attach(b);
  // Detaching a, the lower of the two, takes b off with it, so nothing is active while tb still
  // exists.
  ta.detach();
  EXPECT_EQ(activeSpan(), nullptr);
  // Leaves open what tb.attached() reports; it rules out only that tb claims to be attached while
  // b is active.
  EXPECT_FALSE(tb.attached() && activeSpan() == b);
  tb.detach();
  EXPECT_EQ(activeSpan(), nullptr);
}

TEST(SpanTest, ReleasingTheLastReferenceEndsTheSpan) {
  Fixture f;
  auto tracer = f.provider.getTracer("t");
  {
    auto span = tracer->startSpan("dropped");
    ContextToken token = attach(span);
    // The token now holds the last reference, so the span is exported when the token goes at the
    // end of the block and not here.
    span.reset();
    EXPECT_EQ(f.log->spanCount(), 0u);
  }
  EXPECT_EQ(f.log->spanCount(), 1u);
  // Ended after the provider shut down: dropped, not exported.
  auto late = tracer->startSpan("late");
  f.provider.shutdown();
  EXPECT_TRUE(f.log->shutDown);
  late->end();
  EXPECT_EQ(f.log->spanCount(), 1u);
}

}  // namespace
}  // namespace qvn::tracing
