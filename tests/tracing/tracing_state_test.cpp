/*
 * Walks the process-wide tracing states through their whole life: unconfigured, configured,
 * switched off and on, reconfigured and shut down. One state serves user tracers and the other
 * serves call spans; each has its own provider, but they share the active span, so parents cross
 * between them. While tracing is off, shared no-op objects are handed out, which the test
 * recognises by identity. Each step relies on the state left by the one before, so the order
 * matters.
 */
#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tracing/tracing_state.hpp"

namespace qvn::tracing::python {
namespace {

std::vector<nlohmann::json> traces(OstreamExporter& exporter) {
  std::vector<nlohmann::json> parsed;
  std::istringstream in(exporter.readTraces());
  for (std::string line; std::getline(in, line);) {
    parsed.push_back(nlohmann::json::parse(line));
  }
  return parsed;
}

// A processor description that cannot make its processor.
class FailingProcessor : public SpanProcessor {
 public:
  // Throws while configure() is building the new processor, which lets the test check that nothing
  // was replaced by then.
  std::unique_ptr<tracing::SpanProcessor> makeProcessor() override {
    throw std::runtime_error("no processor");
  }
};

// The whole life of the process-wide states, in order, in one test: they
// cannot be reset.
TEST(TracingStateTest, ConfigureSwitchAndReconfigure) {
  TracingState& state = TracingState::instance();
  CallTracingState& calls = CallTracingState::instance();
  ASSERT_EQ(state.provider(), nullptr) << "the states must be fresh";
  EXPECT_EQ(state.getTracer("a"), NoopTracer::shared());
  EXPECT_EQ(state.getTracer("a")->start_span("x", nullptr, nullptr), NoopSpan::shared());
  // Without a configuration there is nothing to enable, so the state stays disabled. The flush and
  // shutdown after it must also get by without a provider.
  state.enableTracing();
  EXPECT_FALSE(state.enabled());
  state.forceFlush();
  state.shutdown();

  auto first = OstreamExporter::create();
  const AttributeMap resource{{"service.name", std::string("x")}, {"k", std::int64_t{1}}};
  state.configure(resource, BatchSpanProcessor::create(first, 2048, 5000, 512), true, true,
                  callResourceDefaults("abc"));
  EXPECT_TRUE(state.enabled());
  EXPECT_TRUE(calls.enabled());
  auto tracer = state.getTracer("a", "1");
  EXPECT_NE(std::dynamic_pointer_cast<TelemetryTracer>(tracer), nullptr);
  {
    // The attributes come from a function, not a ready map.
    auto outer = tracer->start_span("outer", [] { return AttributeMap{{"n", std::int64_t{3}}}; }, nullptr);
    // This span comes from the other provider, yet it must take outer as its parent.
    calls.provider()->getTracer("qvn.core")->startSpan("qvDAQServer.getDouble()")->end();
    // A no-op parent leaves the active span (outer) as the parent.
    tracer->start_span("child", nullptr, NoopSpan::shared())->end();
    auto current = tracer->get_current_span();
    // The handle for the current span is a new way to the same library span, so the underlying
    // pointers are compared.
    EXPECT_EQ(current->librarySpan(), outer->librarySpan());
    current.reset();
    // Leaving with an error text sets the status to Error and keeps the text as its description.
    outer->exit(std::string("Traceback: boom"));
  }
  state.forceFlush();
  std::map<std::string, nlohmann::json> byName;
  for (const auto& line : traces(*first)) {
    byName[line["name"].get<std::string>()] = line;
  }
  ASSERT_EQ(byName.size(), 3u);
  const auto& call = byName["qvDAQServer.getDouble()"];
  // The call provider's resource replaces the configured service name but keeps other attributes
  // such as k; the user's spans keep the name "x".
  EXPECT_EQ(call["resource"]["service.name"], "orvion");
  EXPECT_EQ(call["resource"]["service.commitHash"], "abc");
  EXPECT_EQ(call["resource"]["k"], 1);
  EXPECT_EQ(call["parent_span_id"], byName["outer"]["span_id"]);
  EXPECT_EQ(byName["outer"]["resource"]["service.name"], "x");
  EXPECT_EQ(byName["outer"]["status"], "Error");
  EXPECT_EQ(byName["outer"]["status_description"], "Traceback: boom");
  EXPECT_EQ(byName["child"]["parent_span_id"], byName["outer"]["span_id"]);

  state.disableTracing();
  EXPECT_FALSE(calls.enabled());
  // A tracer obtained earlier obeys the switch too and hands out the shared no-op span.
  EXPECT_EQ(tracer->start_span("off", nullptr, nullptr), NoopSpan::shared());
  state.enableTracing();
  EXPECT_TRUE(calls.enabled());

  // A failing description leaves the configuration whole.
  const auto provider = state.provider();
  EXPECT_THROW(state.configure({}, std::make_shared<FailingProcessor>(), false, false, {}),
               std::runtime_error);
  // Comparing the pointer shows that the old provider itself was kept, not an equal one built
  // anew.
  EXPECT_EQ(state.provider(), provider);
  EXPECT_TRUE(state.enabled());

  // Without debug the call provider stays, and disabling no longer stops it.
  const auto callProvider = calls.provider();
  auto second = OstreamExporter::create();
  state.configure({}, BatchSpanProcessor::create(second, 2048, 5000, 512), false, false, {});
  EXPECT_NE(state.provider(), provider);
  EXPECT_EQ(calls.provider(), callProvider);
  // From here the two states part: switching off the user's tracing leaves the call spans enabled.
  state.disableTracing();
  EXPECT_TRUE(calls.enabled());
  state.enableTracing();

  state.shutdown();
  EXPECT_FALSE(state.enabled());
  // After shutdown, tracers are no-op again, as before the first configuration.
  EXPECT_EQ(state.getTracer("a"), NoopTracer::shared());
}

}  // namespace
}  // namespace qvn::tracing::python
