#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include <boost/filesystem/operations.hpp>

#include "api/failing_allocation.hpp"
#include "api/module_event_nodes.hpp"
#include "discovery/discovery_message.hpp"
#include "discovery/multicast_discovery.hpp"
#include "foundation/json_dismantling.hpp"
#include "foundation/filesystem/directories.hpp"
#include "foundation/logging/log_level.hpp"
#include "foundation/logging/log_setup.hpp"
#include "modules/device_settings/settings_reader.hpp"
#include "modules/factory/module_factory.hpp"
#include "modules/framework/test_module.hpp"
#include "nodedata/scalar_records.hpp"
#include "qvn/qv_api.h"
#include "simserver/sim_server.hpp"
#include "support/log_capture.hpp"
#include "support/test_folder.hpp"
#include "tracing/batch_span_processor.hpp"
#include "tracing/ostream_span_exporter.hpp"
#include "tracing/recording_exporter.hpp"

// Every C export with one allocation of the call failing, each in turn: the
// call gives 0x8002 (a void export simply returns) and the process lives on.

namespace qvn::test {
namespace {

#define FREQ "/dev2345/oscs/0/freq"
#define ORDER "/dev2345/demods/0/order"
#define ROTATION "/dev2345/qas/0/rotations/0"
#define PROGRAM "/dev2345/awgs/0/sequencer/program"
#define WAVE "/dev2345/awgs/0/waveform/waves/0"
#define SAMPLE "/dev2345/demods/0/sample"

// Far more than any export makes; reaching it fails the case.
constexpr long kMostAllocations = 20000;

struct ExportCase {
  const char* name;
  std::function<QVResult_enum()> call;
  // Run before and after each call, with every allocation succeeding.
  std::function<void()> prepare;
  std::function<void()> tidy;
  // The result when no allocation fails; a void export's call gives 0.
  QVResult_enum normal;
  // What a failed allocation gives.
  QVResult_enum failed;
  // Whether the allocations of threads the call starts fail too.
  bool everyThread = false;
  Allocations counted = Allocations::operatorNew;
};

ExportCase plain(const char* name, std::function<QVResult_enum()> call,
                 QVResult_enum normal = QV_SUCCESS) {
  return {name, std::move(call), {}, {}, normal, QV_ERROR_MALLOC};
}

ExportCase framed(const char* name, std::function<QVResult_enum()> call,
                  std::function<void()> prepare, std::function<void()> tidy) {
  return {name, std::move(call), std::move(prepare), std::move(tidy), QV_SUCCESS,
          QV_ERROR_MALLOC};
}

std::string lastErrorOf(QVConnectionProxy* conn) {
  char text[4096] = "";
  EXPECT_EQ(qvAPIGetLastError(conn, text, sizeof text), QV_SUCCESS);
  return text;
}

// Fails the call's first, second, ... allocation until a call makes fewer
// allocations than the one chosen; that call must give the normal result,
// each other 0x8002 or the normal result. A handle's last error after 0x8002
// is the allocator's text.
// recover, when given, runs after each call that failed: a transfer cut
// short closes the connection, whose stream is then at an unknown place.
void failEachAllocation(const ExportCase& c, QVConnectionProxy* conn = nullptr,
                        const std::function<void()>& recover = {}) {
  SCOPED_TRACE(c.name);
  for (long n = 1; n <= kMostAllocations; ++n) {
    if (c.prepare) {
      c.prepare();
    }
    QVResult_enum code;
    bool failed;
    {
      FailingAllocation failing(n, c.everyThread, c.counted);
      code = c.call();
      failed = failing.failed();
    }
    // A call may also do without what it could not have (a log record, a
    // text of its normal failure) and give its normal result.
    const bool given = code == c.failed || code == c.normal;
    const std::string lastError =
        conn != nullptr && code == QV_ERROR_MALLOC ? lastErrorOf(conn) : std::bad_alloc().what();
    if (c.tidy) {
      c.tidy();
    }
    if (failed && recover) {
      recover();
    }
    if (!failed) {
      EXPECT_EQ(code, c.normal) << "with all " << n - 1 << " allocations made";
      return;
    }
    if (!given || lastError != std::bad_alloc().what()) {
      ADD_FAILURE() << "with allocation " << n << " failing: 0x" << std::hex << code
                    << ", last error '" << lastError << "'";
      return;
    }
  }
  ADD_FAILURE() << "still allocating after " << kMostAllocations << " allocations";
}

class AllocationFailure : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!allocationsCanFail()) {
      GTEST_SKIP() << "The sanitizer's run-time owns operator new.";
    }
  }
};

// With logging on: the debug-log export and the barrier's records allocate.
TEST_F(AllocationFailure, ExportsWithoutAServer) {
  const LogCapture log(logging::trace);
  const TestFolder folder;
  const std::string memFile = folder.write("image.mem", "@2\nDEAD BEEF\n").string();
  const std::string compileOptions = "{\"wavepath\": \"" + folder.path().string() + "\"}";
  QVConnectionProxy* conn = nullptr;
  ASSERT_EQ(qvAPIInit(&conn), QV_SUCCESS);
  QVConnectionProxy* made = nullptr;
  QVCompileResult* compiled = qvAPIAllocateCompileResult();
  ASSERT_NE(compiled, nullptr);
  const char* text = nullptr;
  char buffer[64];
  std::uint8_t bytes[16];
  std::int32_t used = 0;
  std::int64_t integer = 0;
  unsigned revision = 0;

  const std::vector<ExportCase> cases = {
      {"qvAPIInit", [&] { return qvAPIInit(&made); }, {},
       [&] {
         if (made != nullptr) {
           qvAPIDestroy(made);
         }
         made = nullptr;
       },
       QV_SUCCESS, QV_ERROR_MALLOC},
      plain("qvAPIListImplementations", [&] { return qvAPIListImplementations(buffer, 12); }),
      plain("qvAPIGetError", [&] { return qvAPIGetError(QV_ERROR_MALLOC, &text, nullptr); }),
      plain("qvAPIGetVersion", [&] { return qvAPIGetVersion(&text); }),
      plain("qvAPIGetRevision", [&] { return qvAPIGetRevision(&revision); }),
      plain("qvAPIGetCommitHash", [&] { return qvAPIGetCommitHash(&text); }),
      plain("qvAPIGetLastError", [&] { return qvAPIGetLastError(conn, buffer, sizeof buffer); }),
      {"qvAPIWriteDebugLog", [&] { return qvAPIWriteDebugLog(5, "a line"), QV_SUCCESS; }, {},
       {}, QV_SUCCESS, QV_SUCCESS},
      plain("qvAPIAllocateEventEx",
            [&] {
              QVEvent* event = qvAPIAllocateEventEx();
              qvAPIDeallocateEventEx(event);
              return event != nullptr ? QV_SUCCESS : QV_ERROR_MALLOC;
            }),
      plain("qvAPISecondsTimeStamp",
            [&] { return qvAPISecondsTimeStamp(210) > 0 ? QV_SUCCESS : QV_ERROR_GENERAL; }),
      plain("qvAPIAllocateCompileResult",
            [&] {
              QVCompileResult* result = qvAPIAllocateCompileResult();
              qvAPIDeallocateCompileResult(result);
              return result != nullptr ? QV_SUCCESS : QV_ERROR_MALLOC;
            }),
      plain("ReadMEMFile",
            [&] { return ReadMEMFile(memFile.c_str(), bytes, sizeof bytes, &used); }),
      // Devices that were never found: each lookup fails at once.
      plain("qvAPIDiscoveryFind", [&] { return qvAPIDiscoveryFind(conn, "", &text); },
            QV_ERROR_DEVICE_NOT_FOUND),
      plain("qvAPIDiscoveryGet", [&] { return qvAPIDiscoveryGet(conn, "dev1", &text); },
            QV_ERROR_DEVICE_NOT_FOUND),
      plain("qvAPIDiscoveryGetValueI",
            [&] { return qvAPIDiscoveryGetValueI(conn, "dev1", "port", &integer); },
            QV_ERROR_DEVICE_NOT_FOUND),
      plain("qvAPIDiscoveryGetValueS",
            [&] { return qvAPIDiscoveryGetValueS(conn, "dev1", "name", &text); },
            QV_ERROR_DEVICE_NOT_FOUND),
  };
  for (const ExportCase& c : cases) {
    failEachAllocation(c, std::strncmp(c.name, "qvAPIDiscovery", 14) == 0 ? conn : nullptr);
  }

  // Twice: the first compilation warms caches, so the second meets its
  // allocations at other places (the options are dropped at another one).
  for (int round = 0; round < 2; ++round) {
    failEachAllocation(plain("qvAPICompileKorl", [&] {
      return qvAPICompileKorl("wave w = zeros(64);\nplayWave(w);\n", "PLXLI", "", 0,
                              compileOptions.c_str(), compiled);
    }));
  }
  qvAPIDeallocateCompileResult(compiled);
  EXPECT_EQ(qvAPIDestroy(conn), QV_SUCCESS);
}

// The compiler runs on a thread of its own: its allocations fail too, at
// every stage from the wave files to the image, and on a program it refuses.
TEST_F(AllocationFailure, CompilerThread) {
  const TestFolder folder;
  folder.write("ramp.csv", "0\n0.25\n0.5\n0.75\n");
  const std::string options = "{\"wavepath\": \"" + folder.path().string() + "\"}";
  QVCompileResult* compiled = qvAPIAllocateCompileResult();
  ASSERT_NE(compiled, nullptr);
  const struct {
    const char* program;
    QVResult_enum normal;
  } programs[] = {
      {"wave a = ones(128) * 0.5;\n"
       "void twice(wave p) {\n  playWave(p);\n  playWave(p - 0.25);\n}\n"
       "var n = 0;\n"
       "repeat (3) {\n  twice(a);\n  n += 1;\n}\n"
       "while (n < 5) {\n  playWave(\"ramp\");\n  n += 1;\n}\n"
       "if (n == 5) {\n  playWave(a);\n  sync();\n}\n"
       "playWave(zeros(64));\n",
       QV_SUCCESS},
      {"var x = 2;\nvar y = 0;\n"
       "switch (x) {\n  case 1:\n    y = 10;\n  default:\n    y = 30;\n}\n"
       "for (cvar i = 0; i < 3; i++) {\n  playWave(ones(32) * i);\n}\n"
       "do {\n  y = y - 1;\n} while (y);\n",
       QV_SUCCESS},
      {"var n = 1;\nplayWave(missing);\n", QV_ERROR_GENERAL},
  };
  for (const auto& p : programs) {
    ExportCase c = plain(
        "qvAPICompileKorl",
        [&] { return qvAPICompileKorl(p.program, "PLXLI", "", 0, options.c_str(), compiled); },
        p.normal);
    c.everyThread = true;
    SCOPED_TRACE(p.program);
    failEachAllocation(c);
  }
  // The scanner's buffers and a parser stack deeper than 200 states come
  // from malloc: a null one is running out of memory as much as a failing
  // operator new. Counted on the compiler's thread only: whether starting it
  // needs memory depends on how far the last one got with its end. (The
  // programs read no files: a file that cannot be opened for want of memory
  // is not told apart yet.)
  const std::string nested =
      "var x = " + std::string(300, '(') + "1" + std::string(300, ')') + ";\nplayWave(zeros(64));\n";
  // The C library's user lookup for the home folder breaks when its first
  // use finds no memory: made once before.
  ASSERT_EQ(qvAPICompileKorl(nested.c_str(), "PLXLI", "", 0, "{}", compiled), QV_SUCCESS);
  for (const std::string& program : {std::string(programs[1].program), nested}) {
    ExportCase c = plain("qvAPICompileKorl", [&] {
      return qvAPICompileKorl(program.c_str(), "PLXLI", "", 0, "{}", compiled);
    });
    c.counted = Allocations::mallocsOfOtherThreads;
    SCOPED_TRACE(program);
    failEachAllocation(c);
  }
  qvAPIDeallocateCompileResult(compiled);
}

// Discovery's request and answers are json trees, built, read and dropped
// without the json library's own growth copies and flattening: those take
// memory, and a throw from the copies they drop ends the process.
TEST_F(AllocationFailure, DiscoveryMessages) {
  const DiscoveryMessage request(2, "a-request", devicesSection | serversSection,
                                 {"dev2345", "", "dev8"}, {"srv1"});
  const std::string answer =
      R"({"request": "qv-discovery-answer", "version": "2", "id": "a-request", "origin": )"
      R"({"hostname": "lab", "ips": ["127.0.0.1"]}, "devices": [{"deviceid": "DEV2345", )"
      R"("devicetype": "PLXLI", "serverport": 8004, "interfaces": ["1GbE", "USB"], "options": )"
      R"(["MF", "PID"], "status": 0}, {"deviceid": "DEV8", "serverport": 8004}], "servers": []})";
  const auto gives = [](const std::function<void()>& call) {
    try {
      call();
      return QV_SUCCESS;
    } catch (const std::bad_alloc&) {
      return QV_ERROR_MALLOC;
    }
  };
  failEachAllocation(plain("request", [&] { return gives([&] { (void)request.serialize(); }); }));
  failEachAllocation(plain("answer", [&] {
    return gives([&] {
      DiscoveryJson parsed = discovery::parseAnswerJson(answer);
      const DismantledOnExit<DiscoveryJson> dropped{parsed};
      ASSERT_EQ(parseDiscoveryAnswer(parsed).devices.size(), 2U);
    });
  }));
}

// Once memory has run out every allocation fails, also those of a json tree's
// drop: a tree built part-way, or whole when its text cannot be made, must
// be dropped without memory, or the process ends. A call that ran out gives
// bad_alloc or its whole result.
TEST_F(AllocationFailure, JsonTreesDroppedWhenMemoryHasRunOut) {
  tracing::SpanData span;
  span.name = "get";
  span.context.traceId[0] = 1;
  span.context.spanId[0] = 2;
  span.attributes = {{"path", std::string("/dev2345/demods/0/order")}, {"count", std::int64_t{3}}};
  span.events.push_back({"sent", 5, {{"bytes", std::int64_t{40}}, {"ok", true}}});
  span.resource = std::make_shared<tracing::Resource>(
      tracing::Resource{{{"service.name", std::string("lab")}}, ""});
  span.scope = std::make_shared<tracing::InstrumentationScope>(
      tracing::InstrumentationScope{"qvn", "1", ""});
  const std::string line = tracing::spanToJson(span);
  const std::string listing =
      R"j({"/DEV8/B": {"Type": "Double", "Unit": "V", "Options": {"0": "off", "1": "on"}}, )j"
      R"j("/DEV8/A": {"Type": "Integer (64 bit)", "Properties": ["Read", "Write"]}})j";
  const DiscoveryMessage request(2, "a-request", devicesSection | serversSection, {"dev2345", "dev8"},
                                 {"srv1"});
  const std::string answer =
      R"({"request": "qv-discovery-answer", "version": "2", "id": "a-request", "devices": )"
      R"([{"deviceid": "DEV2345", "devicetype": "PLXLI", "interfaces": ["1GbE", "USB"]}, )"
      R"({"deviceid": "DEV8", "serverport": 8004}], "servers": []})";
  const std::vector<std::pair<const char*, std::function<bool()>>> calls = {
      {"spanToJson", [&] { return tracing::spanToJson(span) == line; }},
      {"parseSettingsListing", [&] { return parseSettingsListing(listing).size() == 2; }},
      {"discovery request", [&] { return !request.serialize().empty(); }},
      {"discovery answer",
       [&] {
         DiscoveryJson parsed = discovery::parseAnswerJson(answer);
         const DismantledOnExit<DiscoveryJson> dropped{parsed};
         return parseDiscoveryAnswer(parsed).devices.size() == 2;
       }},
  };
  for (const auto& [name, call] : calls) {
    SCOPED_TRACE(name);
    for (long n = 1; n <= kMostAllocations; ++n) {
      bool whole = false;
      bool failed = false;
      try {
        const FailingAllocation failing(n, false, Allocations::operatorNew, true);
        whole = call();
        failed = failing.failed();
      } catch (const std::bad_alloc&) {
        continue;
      }
      EXPECT_TRUE(whole) << "with allocation " << n << " and every later one failing";
      if (!failed) {
        break;
      }
    }
  }
}

// Starting the log writes files: into a folder of the test's own, and stopped
// after each call.
TEST_F(AllocationFailure, DebugLevel) {
  const TestFolder folder;
  const logging::Severity console = logging::consoleLogLevel();
  const logging::Severity file = logging::fileLogLevel();
  logging::setLogFolderBases({folder.path(), folder.path()});
  failEachAllocation({"qvAPISetDebugLevel", [] { return qvAPISetDebugLevel(6), QV_SUCCESS; },
                      {}, [] { logging::stopLogging(); }, QV_SUCCESS, QV_SUCCESS});
  logging::setLogFolderBases({});
  logging::setConsoleLogLevel(console);
  logging::setFileLogLevel(file);
}

// The folders of saved files, of the AWG module and of the log are made this
// way: a failed allocation throws, where the path library's create_directories
// ends the process.
TEST_F(AllocationFailure, NestedFoldersAreMadeOrTheFailurePasses) {
  const TestFolder folder;
  for (long n = 1; n <= kMostAllocations; ++n) {
    const boost::filesystem::path nested = folder.path() / std::to_string(n) / "a" / "b";
    bool failed = false;
    try {
      const FailingAllocation failing(n);
      createDirectories(nested);
      failed = failing.failed();
    } catch (const std::bad_alloc&) {
      failed = true;
    }
    if (!failed) {
      EXPECT_TRUE(boost::filesystem::is_directory(nested)) << nested;
      return;
    }
  }
  ADD_FAILURE() << "still allocating after " << kMostAllocations << " allocations";
}

// The span processor's worker lives on through its own failing allocations
// (a batch, an export): what it cannot keep is dropped and the spans that end
// later are exported.
TEST_F(AllocationFailure, SpanWorker) {
  using namespace std::chrono_literals;
  const LogCapture log(logging::warning);
  auto exported = std::make_shared<tracing::test::RecordingExporter::Log>();
  tracing::BatchSpanProcessor processor(
      std::make_unique<tracing::test::RecordingExporter>(exported), {64, 1h, 4});
  const auto span = [](const std::string& name) {
    auto data = std::make_unique<tracing::SpanData>();
    data->name = name;
    return data;
  };
  for (long n = 1; n <= kMostAllocations; ++n) {
    std::vector<std::unique_ptr<tracing::SpanData>> ending;
    for (int i = 0; i < 10; ++i) {
      ending.push_back(span("during"));
    }
    bool failed = false;
    {
      const FailingAllocation failing(n, true);
      for (auto& data : ending) {
        try {
          processor.onEnd(std::move(data));
        } catch (const std::bad_alloc&) {
        }
      }
      processor.forceFlush(20s);
      failed = failing.failed();
    }
    const std::string name = "after " + std::to_string(n);
    processor.onEnd(span(name));
    ASSERT_TRUE(processor.forceFlush(20s)) << "with allocation " << n << " failing";
    const std::vector<tracing::SpanData> spans = exported->spans();
    ASSERT_FALSE(spans.empty());
    ASSERT_EQ(spans.back().name, name) << "with allocation " << n << " failing";
    if (!failed) {
      return;
    }
  }
  ADD_FAILURE() << "still allocating after " << kMostAllocations << " allocations";
}

// A handle connected to the simulated server, with a test module whose
// results can be read.
class AllocationFailureOnServer : public AllocationFailure {
 protected:
  static constexpr ModuleType kModuleType = 302;
  static constexpr const char* kModuleName = "allocationTestModule";

  void SetUp() override {
    AllocationFailure::SetUp();
    if (IsSkipped()) {
      return;
    }
    registerModuleTypeForTests(
        kModuleType, kModuleName,
        [](threading::ExceptionCarrier& carrier, ClientSession& session, const std::string&,
           const std::string&) {
          auto module = std::make_shared<TestModule>(carrier, session);
          module->results["/a"] = makeResultNode<CoreDouble>(
              true, {{CoreDouble(10, 1.5)}, {CoreDouble(11, 2.5), CoreDouble(12, 3.5)}});
          return module;
        });
    ASSERT_EQ(qvAPIInit(&conn), QV_SUCCESS);
    connect(conn);
  }
  void TearDown() override {
    if (conn != nullptr) {
      EXPECT_EQ(qvAPIDestroy(conn), QV_SUCCESS);
    }
  }

  void connect(QVConnectionProxy* handle) {
    ASSERT_EQ(qvAPIConnectEx(handle, "127.0.0.1", server.port(), QV_API_LEVEL_6, nullptr),
              QV_SUCCESS);
  }
  std::uint64_t createModule() {
    std::uint64_t handle = 0;
    EXPECT_EQ(qvAPIModCreate(conn, &handle, kModuleName), QV_SUCCESS);
    return handle;
  }

  simserver::SimServer server;
  QVConnectionProxy* conn = nullptr;
  // The requests after a failed one answer right: a request that could not
  // be made whole must leave nothing of itself to go out in front of them
  // (a set would give its node the next request's bytes as its value). Each
  // check sets another order, so that a set that went to another node shows.
  // A session that the failure closed, or left unconnected, says so at once
  // and is connected anew.
  std::int64_t probeOrder = 1;
  const std::function<void()> nextRequestsAnswerRight = [this] {
    probeOrder = probeOrder % 8 + 1;
    QVResult_enum code = qvAPISetValueI(conn, ORDER, probeOrder);
    if (code == QV_ERROR_CONNECTION ||
        (code != QV_SUCCESS &&
         lastErrorOf(conn).find("was closed after an error") != std::string::npos)) {
      connect(conn);
      code = qvAPISetValueI(conn, ORDER, probeOrder);
    }
    EXPECT_EQ(code, QV_SUCCESS) << lastErrorOf(conn);
    std::int64_t order = 0;
    EXPECT_EQ(qvAPIGetValueI(conn, ORDER, &order), QV_SUCCESS) << lastErrorOf(conn);
    EXPECT_EQ(order, probeOrder);
  };
};

TEST_F(AllocationFailureOnServer, NodeExports) {
  QVConnectionProxy* c = conn;
  char text[4096];
  std::uint8_t bytes[256] = {'a', 'b'};
  std::uint16_t wide[64] = {'a', 0xE9, 0};
  std::uint32_t length = 2;
  double real = 1;
  double imag = 0;
  std::int64_t integer = 1;
  const double wave[4] = {0.5, -0.5, 0.25, 0};
  QVAPIVersion_enum level;
  QVDemodSample demod;
  QVDIOSample dio;
  QVAuxInSample aux;
  QVEvent event;
  const auto subscribe = [&] { qvAPISubscribe(c, FREQ); };
  const auto unsubscribe = [&] { qvAPIUnSubscribe(c, FREQ); };
  const auto begin = [&] { qvAPIBeginTransaction(c); };
  const auto end = [&] { qvAPIEndTransaction(c); };
  const auto transactional = [&](const char* name, std::function<QVResult_enum()> call) {
    return framed(name, std::move(call), begin, end);
  };

  const std::vector<ExportCase> cases = {
      plain("qvAPIConnectEx",
            [&] { return qvAPIConnectEx(c, "127.0.0.1", server.port(), QV_API_LEVEL_6, nullptr); }),
      plain("qvAPIConnect", [&] { return qvAPIConnect(c, "127.0.0.1", server.port()); }),
      plain("qvAPIGetConnectionAPILevel", [&] { return qvAPIGetConnectionAPILevel(c, &level); }),
      plain("qvAPIEchoDevice", [&] { return qvAPIEchoDevice(c, "dev2345"); }),
      plain("qvAPIUpdateDevices", [&] { return qvAPIUpdateDevices(c); }),
      plain("qvAPISync", [&] { return qvAPISync(c); }),
      plain("qvAPIListNodes",
            [&] { return qvAPIListNodes(c, "/dev2345/demods/0", text, sizeof text, 0); }),
      plain("qvAPIListNodesJSON",
            [&] { return qvAPIListNodesJSON(c, "/dev2345/demods/0/rate", text, sizeof text, 0); }),
      plain("qvAPIGetValueD", [&] { return qvAPIGetValueD(c, FREQ, &real); }),
      plain("qvAPIGetValueI", [&] { return qvAPIGetValueI(c, ORDER, &integer); }),
      plain("qvAPIGetComplexData", [&] { return qvAPIGetComplexData(c, ROTATION, &real, &imag); }),
      plain("qvAPIGetValueB",
            [&] { return qvAPIGetValueB(c, PROGRAM, bytes, &length, sizeof bytes); }),
      plain("qvAPIGetValueString",
            [&] { return qvAPIGetValueString(c, PROGRAM, text, &length, sizeof text); }),
      plain("qvAPIGetValueStringUnicode",
            [&] { return qvAPIGetValueStringUnicode(c, PROGRAM, wide, &length, 64); }),
      plain("qvAPIGetDemodSample", [&] { return qvAPIGetDemodSample(c, SAMPLE, &demod); }),
      // Neither node answers with a sample of its kind here, so the normal
      // result is "not found": the failure paths still run the whole get.
      plain("qvAPIGetDIOSample",
            [&] { return qvAPIGetDIOSample(c, "/dev2345/dios/0/input", &dio); },
            QV_WARNING_NOTFOUND),
      plain("qvAPIGetAuxInSample",
            [&] { return qvAPIGetAuxInSample(c, "/dev2345/auxins/0/sample", &aux); },
            QV_WARNING_NOTFOUND),
      plain("qvAPISetValueD", [&] { return qvAPISetValueD(c, FREQ, 10e6); }),
      plain("qvAPISetValueI", [&] { return qvAPISetValueI(c, ORDER, 3); }),
      plain("qvAPISetComplexData", [&] { return qvAPISetComplexData(c, ROTATION, 1, 0); }),
      plain("qvAPISetValueB", [&] { return qvAPISetValueB(c, PROGRAM, bytes, 2); }),
      plain("qvAPISetValueString", [&] { return qvAPISetValueString(c, PROGRAM, "ab"); }),
      plain("qvAPISetValueStringUnicode",
            [&] { return qvAPISetValueStringUnicode(c, PROGRAM, wide); }),
      plain("qvAPISetVector",
            [&] { return qvAPISetVector(c, WAVE, wave, QV_VECTOR_ELEMENT_TYPE_DOUBLE, 4); }),
      plain("qvAPISyncSetValueD", [&] { return qvAPISyncSetValueD(c, FREQ, &real); }),
      plain("qvAPISyncSetValueI", [&] { return qvAPISyncSetValueI(c, ORDER, &integer); }),
      plain("qvAPISyncSetValueB",
            [&] {
              length = 2;
              return qvAPISyncSetValueB(c, PROGRAM, bytes, &length, sizeof bytes);
            }),
      plain("qvAPISyncSetValueString", [&] { return qvAPISyncSetValueString(c, PROGRAM, "ab"); }),
      plain("qvAPISyncSetValueStringUnicode",
            [&] { return qvAPISyncSetValueStringUnicode(c, PROGRAM, wide); }),
      plain("qvAPIAsyncSetDoubleData", [&] { return qvAPIAsyncSetDoubleData(c, FREQ, 10e6); }),
      plain("qvAPIAsyncSetIntegerData", [&] { return qvAPIAsyncSetIntegerData(c, ORDER, 3); }),
      plain("qvAPIAsyncSetByteArray", [&] { return qvAPIAsyncSetByteArray(c, PROGRAM, bytes, 2); }),
      plain("qvAPIAsyncSetString", [&] { return qvAPIAsyncSetString(c, PROGRAM, "ab"); }),
      plain("qvAPIAsyncSetStringUnicode",
            [&] { return qvAPIAsyncSetStringUnicode(c, PROGRAM, wide); }),
      framed("qvAPIBeginTransaction", [&] { return qvAPIBeginTransaction(c); }, {}, end),
      // Not ended again: an end that failed must not leave the server's
      // transaction open, where the next set would wait for an end that no
      // one sends (and land when one comes).
      framed("qvAPIEndTransaction", [&] { return qvAPIEndTransaction(c); },
             [&] {
               begin();
               qvAPITransactionalSetInt(c, ORDER, 5);
             },
             {}),
      transactional("qvAPITransactionalSetDouble",
                    [&] { return qvAPITransactionalSetDouble(c, FREQ, 10e6); }),
      transactional("qvAPITransactionalSetInt",
                    [&] { return qvAPITransactionalSetInt(c, ORDER, 3); }),
      transactional("qvAPITransactionalSetComplex",
                    [&] { return qvAPITransactionalSetComplex(c, ROTATION, 1, 0); }),
      transactional("qvAPITransactionalSetBytes",
                    [&] { return qvAPITransactionalSetBytes(c, PROGRAM, bytes, 2); }),
      transactional("qvAPITransactionalSetVector", [&] {
        return qvAPITransactionalSetVector(c, WAVE, wave, QV_VECTOR_ELEMENT_TYPE_DOUBLE, 4);
      }),
      framed("qvAPISubscribe", [&] { return qvAPISubscribe(c, FREQ); }, {}, unsubscribe),
      framed("qvAPIUnSubscribe", [&] { return qvAPIUnSubscribe(c, FREQ); }, subscribe, {}),
      framed("qvAPIAsyncSubscribe", [&] { return qvAPIAsyncSubscribe(c, FREQ, 1); }, {},
             unsubscribe),
      framed("qvAPIAsyncUnSubscribe", [&] { return qvAPIAsyncUnSubscribe(c, FREQ, 1); },
             subscribe, {}),
      plain("qvAPIGetValueAsPollData", [&] { return qvAPIGetValueAsPollData(c, FREQ); }),
      plain("qvAPIAsyncGetValueAsPollData",
            [&] { return qvAPIAsyncGetValueAsPollData(c, FREQ, 1); }),
      framed("qvAPIPollDataEx", [&] { return qvAPIPollDataEx(c, &event, 100); },
             [&] { qvAPIGetValueAsPollData(c, FREQ); }, {}),
      framed("qvAPIConnectDevice", [&] { return qvAPIConnectDevice(c, "dev2345", "1GbE", ""); },
             {}, [&] { qvAPIDisconnectDevice(c, "dev2345"); }),
      // The device is connected again, on a new session where the failure
      // closed this one.
      framed("qvAPIDisconnectDevice", [&] { return qvAPIDisconnectDevice(c, "dev2345"); },
             [&] { qvAPIConnectDevice(c, "dev2345", "1GbE", ""); },
             [&] {
               if (qvAPIConnectDevice(c, "dev2345", "1GbE", "") != QV_SUCCESS) {
                 connect(c);
                 qvAPIConnectDevice(c, "dev2345", "1GbE", "");
               }
             }),
      framed("qvAPIDisconnect", [&] { return qvAPIDisconnect(c); }, [&] { connect(c); }, {}),
  };
  for (const ExportCase& c : cases) {
    failEachAllocation(c, conn, nextRequestsAnswerRight);
  }

  QVConnectionProxy* destroyed = nullptr;
  failEachAllocation(framed("qvAPIDestroy", [&] { return qvAPIDestroy(destroyed); },
                            [&] {
                              qvAPIInit(&destroyed);
                              connect(destroyed);
                            },
                            {}));
}

// A reply whose reading runs out of memory leaves the stream at an unknown
// place, so the session is closed. Every later call says why, not only the
// first: the calls after it gave "Connection invalid" as if the user had
// never connected.
TEST_F(AllocationFailureOnServer, ASessionClosedForWantOfMemorySaysSoOnEveryLaterCall) {
  const std::string closed = "The session to the data server was closed after an error: " +
                             std::string(std::bad_alloc().what());
  // Long enough to be sent and acknowledged in blocks.
  const std::vector<double> wave(100000, 0.25);
  std::int64_t order = 0;
  std::size_t sessionsClosed = 0;
  for (long n = 1; n <= kMostAllocations; ++n) {
    bool failed = false;
    {
      FailingAllocation failing(n);
      (void)qvAPISetVector(conn, WAVE, wave.data(), QV_VECTOR_ELEMENT_TYPE_DOUBLE,
                           static_cast<std::uint32_t>(wave.size()));
      failed = failing.failed();
    }
    if (!failed) {
      break;
    }
    if (qvAPIGetValueI(conn, ORDER, &order) == QV_SUCCESS) {
      continue;
    }
    ++sessionsClosed;
    ASSERT_EQ(lastErrorOf(conn), closed) << "with allocation " << n << " failing";
    const std::vector<std::pair<const char*, std::function<QVResult_enum()>>> later = {
        {"qvAPIGetValueI", [&] { return qvAPIGetValueI(conn, ORDER, &order); }},
        {"qvAPISetValueI", [&] { return qvAPISetValueI(conn, ORDER, 2); }},
        {"qvAPISubscribe", [&] { return qvAPISubscribe(conn, FREQ); }},
        {"qvAPIGetValueI", [&] { return qvAPIGetValueI(conn, ORDER, &order); }},
    };
    for (const auto& [name, call] : later) {
      EXPECT_NE(call(), QV_SUCCESS) << name << " after allocation " << n << " failed";
      EXPECT_EQ(lastErrorOf(conn), closed) << name << " after allocation " << n << " failed";
    }
    connect(conn);
    ASSERT_EQ(qvAPISetValueI(conn, ORDER, 4), QV_SUCCESS) << lastErrorOf(conn);
    ASSERT_EQ(qvAPIGetValueI(conn, ORDER, &order), QV_SUCCESS) << lastErrorOf(conn);
    EXPECT_EQ(order, 4);
  }
  EXPECT_GT(sessionsClosed, 0U) << "no failing allocation closed the session";
}

TEST_F(AllocationFailureOnServer, ModuleExports) {
  QVConnectionProxy* c = conn;
  const TestFolder folder;
  std::uint64_t m = createModule();
  ASSERT_EQ(qvAPIModSetString(c, m, "save/directory", folder.path().string().c_str()), QV_SUCCESS);
  char text[4096];
  std::uint16_t wide[64] = {'d', 0xE9, 'v', 0};
  const std::uint8_t bytes[] = {'d', 'e', 'v'};
  const double values[] = {1.5, 2.5};
  double vector[8];
  std::uint32_t size = sizeof vector;
  QVVectorElementType_enum type;
  std::uint32_t count = 0;
  std::uint32_t length = 0;
  std::int64_t integer = 0;
  double real = 0;
  QVValueType_enum valueType;
  std::uint64_t chunks = 0;
  QVModuleEvent* event = nullptr;
  std::uint64_t made = 0;
  std::uint64_t cleared = 0;
  const auto read = [&] { ASSERT_EQ(qvAPIModRead(c, m, ""), QV_SUCCESS); };
  const auto select = [&] {
    read();
    ASSERT_EQ(qvAPIModNextNode(c, m, text, sizeof text, &valueType, &chunks), QV_SUCCESS);
  };
  const auto giveBack = [&] {
    if (event != nullptr) {
      EXPECT_EQ(qvAPIModEventDeallocate(c, m, event), QV_SUCCESS);
    }
    event = nullptr;
  };

  const auto clearMade = [&] {
    if (made != 0) {
      EXPECT_EQ(qvAPIModClear(c, made), QV_SUCCESS);
    }
    made = 0;
  };

  // The first listing reads the node descriptions, far more allocations than
  // the listing's own.
  ASSERT_EQ(qvAPIModListNodesJSON(c, m, "duration", text, sizeof text, 0), QV_SUCCESS);
  const std::vector<ExportCase> cases = {
      framed("qvAPIModCreate", [&] { return qvAPIModCreate(c, &made, kModuleName); }, {},
             clearMade),
      // These two start their worker thread with a step that polls the
      // module's session at once: a creation that fails after the start
      // must not leave it polling a session already freed.
      framed("qvAPIModCreate scopeModule",
             [&] { return qvAPIModCreate(c, &made, "scopeModule"); }, {}, clearMade),
      framed("qvAPIModCreate quantumAnalyzerModule",
             [&] { return qvAPIModCreate(c, &made, "quantumAnalyzerModule"); }, {}, clearMade),
      framed("qvAPIModClear", [&] { return qvAPIModClear(c, cleared); },
             [&] { cleared = createModule(); }, {}),
      plain("qvAPIModExecute", [&] { return qvAPIModExecute(c, m); }),
      plain("qvAPIModTrigger", [&] { return qvAPIModTrigger(c, m); }),
      plain("qvAPIModFinish", [&] { return qvAPIModFinish(c, m); }),
      plain("qvAPIModFinished", [&] { return qvAPIModFinished(c, m, &integer); }),
      plain("qvAPIModProgress", [&] { return qvAPIModProgress(c, m, &real); }),
      framed("qvAPIModSubscribe", [&] { return qvAPIModSubscribe(c, m, "duration"); }, {},
             [&] { qvAPIModUnSubscribe(c, m, "duration"); }),
      framed("qvAPIModUnSubscribe", [&] { return qvAPIModUnSubscribe(c, m, "duration"); },
             [&] { qvAPIModSubscribe(c, m, "duration"); }, {}),
      plain("qvAPIModSave", [&] { return qvAPIModSave(c, m, "results"); }),
      plain("qvAPIModSetDoubleData", [&] { return qvAPIModSetDoubleData(c, m, "duration", 2); }),
      plain("qvAPIModSetIntegerData", [&] { return qvAPIModSetIntegerData(c, m, "type", 1); }),
      plain("qvAPIModSetString", [&] { return qvAPIModSetString(c, m, "device", "dev2345"); }),
      plain("qvAPIModSetStringUnicode",
            [&] { return qvAPIModSetStringUnicode(c, m, "device", wide); }),
      plain("qvAPIModSetByteArray",
            [&] { return qvAPIModSetByteArray(c, m, "device", bytes, sizeof bytes); }),
      plain("qvAPIModSetVector", [&] {
        return qvAPIModSetVector(c, m, "vector", values, QV_VECTOR_ELEMENT_TYPE_DOUBLE, 2);
      }),
      plain("qvAPIModGetDouble", [&] { return qvAPIModGetDouble(c, m, "duration", &real); }),
      plain("qvAPIModGetInteger", [&] { return qvAPIModGetInteger(c, m, "type", &integer); }),
      plain("qvAPIModGetString",
            [&] { return qvAPIModGetString(c, m, "device", text, &length, sizeof text); }),
      plain("qvAPIModGetStringUnicode",
            [&] { return qvAPIModGetStringUnicode(c, m, "device", wide, &length, 64); }),
      plain("qvAPIModGetVector",
            [&] {
              size = sizeof vector;
              return qvAPIModGetVector(c, m, "vector", vector, &size, &type, &count);
            }),
      plain("qvAPIModListNodes",
            [&] { return qvAPIModListNodes(c, m, "duration", text, sizeof text, 0); }),
      plain("qvAPIModListNodesJSON",
            [&] { return qvAPIModListNodesJSON(c, m, "duration", text, sizeof text, 0); }),
      plain("qvAPIModRead", [&] { return qvAPIModRead(c, m, ""); }),
      framed("qvAPIModNextNode",
             [&] { return qvAPIModNextNode(c, m, text, sizeof text, &valueType, &chunks); }, read,
             {}),
      framed("qvAPIModGetChunk", [&] { return qvAPIModGetChunk(c, m, 0, &event); }, select,
             giveBack),
      framed("qvAPIModEventDeallocate",
             [&] {
               QVModuleEvent* given = event;
               event = nullptr;
               return qvAPIModEventDeallocate(c, m, given);
             },
             [&] {
               select();
               ASSERT_EQ(qvAPIModGetChunk(c, m, 0, &event), QV_SUCCESS);
             },
             giveBack),
  };
  for (const ExportCase& c : cases) {
    failEachAllocation(c, conn);
  }
}

}  // namespace
}  // namespace qvn::test
