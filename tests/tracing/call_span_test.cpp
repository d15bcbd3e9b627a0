/*
 * Follows call spans from creation to the exported JSON. With tracing off, a call span has no
 * library span behind it; with it on, the span becomes the active one of the thread and the parent
 * of spans started inside it. The steps share process-wide state, so their order matters: check
 * the off state, configure, record, flush, read.
 */
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "tracing/call_span.hpp"

namespace qvn::tracing::python {
namespace {

// One test: the process-wide states cannot be reset.
TEST(CallSpanTest, RecordsOnlyWhileCallTracingIsOnAndNestsInTheThread) {
  // Stops at once if something in this process has already turned tracing on.
  ASSERT_FALSE(CallTracingState::instance().enabled()) << "the states must be fresh";
  {
    CallSpan off = startCallSpan("qvn.core", "qvDAQServer.getDouble()", {{"n", std::int64_t{1}}});
    EXPECT_EQ(off.librarySpan(), nullptr);
    EXPECT_EQ(activeSpan(), nullptr);
  }

  auto exporter = OstreamExporter::create();
  TracingState::instance().configure({}, BatchSpanProcessor::create(exporter, 2048, 5000, 512), true,
                                     false, callResourceDefaults("abc"));
  {
    // The name size is given twice, and the check below expects the first value, 12, to be kept.
    CallSpan outer = startCallSpan("qvn.core", "compile_korl()",
                                   {{"size", std::int64_t{12}}, {"type", std::string("t")},
                                    {"size", std::int64_t{99}}});
    ASSERT_NE(outer.librarySpan(), nullptr);
    EXPECT_EQ(activeSpan(), outer.librarySpan());
    {
      CallSpan inner = startCallSpan("qvn.core", "qvDAQServer.setDouble()");
      EXPECT_EQ(activeSpan(), inner.librarySpan());
    }
    // The end of the inner span makes the outer one active again.
    EXPECT_EQ(activeSpan(), outer.librarySpan());
  }
  EXPECT_EQ(activeSpan(), nullptr);
  TracingState::instance().disableTracing();
  { CallSpan off = startCallSpan("qvn.core", "off"); }
  TracingState::instance().enableTracing();
  // Spans wait in the batch processor, so they have to be flushed before the exporter's output is
  // read.
  TracingState::instance().forceFlush();

  std::map<std::string, nlohmann::json> byName;
  std::istringstream in(exporter->readTraces());
  for (std::string line; std::getline(in, line);) {
    auto parsed = nlohmann::json::parse(line);
    byName[parsed["name"].get<std::string>()] = parsed;
  }
  // Only the outer and inner spans arrive; both spans named off or started while tracing was off
  // are missing.
  ASSERT_EQ(byName.size(), 2u);
  const auto& outer = byName["compile_korl()"];
  EXPECT_EQ(outer["attributes"], nlohmann::json({{"size", 12}, {"type", "t"}}));
  EXPECT_EQ(outer["scope"]["name"], "qvn.core");
  EXPECT_EQ(outer["resource"]["service.commitHash"], "abc");
  EXPECT_EQ(outer["status"], "Unset");
  EXPECT_EQ(byName["qvDAQServer.setDouble()"]["parent_span_id"], outer["span_id"]);
  EXPECT_EQ(byName["qvDAQServer.setDouble()"]["attributes"], nlohmann::json::object());
  TracingState::instance().shutdown();
}

}  // namespace
}  // namespace qvn::tracing::python
