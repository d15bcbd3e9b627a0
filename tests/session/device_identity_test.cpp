/*
 * Checks what a session learns about a device from the server: its time base, its highest
 * demodulator rate, its type and its family. The session runs on the simulated server through a
 * forwarding connection, whose canned answers replace single nodes and whose call list shows how
 * often a node was read. The sink shows the same reads as command log lines. Together they tell
 * cached values from those read anew: time bases and rates are kept once accepted, a lazy type
 * once resolved, and the family not at all.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "foundation/exception.hpp"
#include "session/session_fixture.hpp"
#include "session/session_log.hpp"

namespace qvn {
namespace {

// Matches whole entries, so the text must be the operation's name, a space and the path, just as
// the forwarding connection notes them.
std::size_t callsOf(const test::ForwardingConnection& connection, const std::string& call) {
  return static_cast<std::size_t>(
      std::count(connection.calls.begin(), connection.calls.end(), call));
}

TEST(TimeBase, OneReadPerBaseAndTheServerClockAsItsReciprocal) {
  test::SessionOnSimServer on;
  ClientSession& session = *on.session;
  EXPECT_EQ(session.getTimeBase("/dev2345/demods/0/sample"), 1.6666666666666667e-08);
  EXPECT_EQ(session.getTimeBase("/dev2345/oscs/0/freq"), 1.6666666666666667e-08);
  EXPECT_EQ(session.getTimeBase("/qv/about/revision"), 1e-9);
  EXPECT_EQ(session.getTimeBase("/session/x"), 1e-9);
  // Four queries cause three reads. Both paths of dev2345 share one time base, while /qv and
  // /session each read the server's clock base, whose reciprocal they return: 1e9 gives 1e-9.
  EXPECT_EQ(on.sink.lines, (std::vector<std::string>{
                               "command text 0x100 /dev2345/system/properties/timebase",
                               "command text 0x100 /qv/clockbase",
                               "command text 0x100 /qv/clockbase"}));
  EXPECT_EQ(session.getMaxDemodRate("/dev2345/demods/1/sample"), 7.5e6);
  // Another demodulator and a device name in upper case still find the cached rate, so the count
  // below stays at one.
  EXPECT_EQ(session.getMaxDemodRate("/DEV2345/demods/2/rate"), 7.5e6);
  EXPECT_EQ(callsOf(*on.connection, "getDoubleData /dev2345/system/properties/maxdemodrate"), 1u);

  try {
    session.getTimeBase("/mds/groups/0");
    ADD_FAILURE() << "no base";
  } catch (const QVAPIException& e) {
    EXPECT_EQ(std::string(e.what()), "Could not extract base path from '/mds/groups/0'.");
  }
}

TEST(TimeBase, ValuesThatCannotServeAsTimeBaseAreRefusedAndNotCached) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Row {
    std::string node;
    double value;
    std::string shown;
  };
  // The clock base is checked before it is inverted, so 0 and -60e6 appear as they were read.
  // 1e-320 passes that check, but its reciprocal is beyond the range of a double, so the message
  // shows "inf".
  const std::vector<Row> rows{
      {"/qv/clockbase", 0, "0"},
      {"/qv/clockbase", -60e6, "-60000000"},
      {"/qv/clockbase", 1e-320, "inf"},
      {"/dev2345/system/properties/timebase", nan, "nan"},
      {"/dev2345/system/properties/timebase", inf, "inf"},
      {"/dev2345/system/properties/maxdemodrate", 0, "0"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.node + " " + row.shown);
    test::SessionOnSimServer on;
    // Capturing the row by reference is fine because the connection holding the answer ends with
    // this iteration.
    on.connection->doubleAnswers[row.node] = [&] { return row.value; };
    const auto ask = [&] {
      return row.node.find("maxdemodrate") != std::string::npos
                 ? on.session->getMaxDemodRate("/dev2345/demods/0/sample")
                 : on.session->getTimeBase(row.node);
    };
    // The second attempt must read again: had the first left a value behind, the count below would
    // be 1.
    for (int attempt = 0; attempt < 2; ++attempt) {
      try {
        ask();
        ADD_FAILURE() << "accepted";
      } catch (const QVAPIException& e) {
        // The quotes keep a short value such as 0 from matching a digit elsewhere in the message.
        EXPECT_NE(std::string(e.what()).find("'" + row.shown + "'"), std::string::npos)
            << e.what();
        EXPECT_NE(std::string(e.what()).find("'" + row.node + "'"), std::string::npos);
      }
    }
    EXPECT_EQ(callsOf(*on.connection, "getDoubleData " + row.node), 2u) << "nothing cached";
  }
}

TEST(DeviceType, ReadFromTheServerWithWarningsForWhatIsUnknown) {
  struct Row {
    std::string type;
    std::string options;
    std::vector<std::string> warnings;
    std::string family;
  };
  const std::string upgrade = " Consider upgrading to a newer Orvion version.";
  // Options come as one text with a name per line. Unknown ones are listed in sorted order, so XYZ
  // before ABC in the text is reported as "ABC, XYZ". An unknown type still yields its family.
  const std::vector<Row> rows{
      {"PLXLI", "MOD\nPID", {}, "PLX"},
      {"PLXNEWER", "MOD", {"The type of device dev2345 ('PLXNEWER') is unknown to Orvion." + upgrade},
       "PLX"},
      {"PLXLI", "MOD\nXYZ\nPID\nABC", {"Unrecognized option(s) for device dev2345: ABC, XYZ." + upgrade},
       "PLX"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.type + " " + row.options);
    test::SessionOnSimServer on;
    on.connection->textAnswers["/dev2345/features/devtype"] = [&] { return row.type; };
    on.connection->textAnswers["/dev2345/features/options"] = [&] { return row.options; };
    test::LogCapture log(logging::debug);
    const DeviceType type = getDeviceType(*on.session, "dev2345");
    // Compared before the family is asked for, because that reads the type and options a second
    // time.
    EXPECT_EQ(test::messagesAt(log, "warning"), row.warnings);
    EXPECT_TRUE(type.hasOption(DeviceOption::mod));
    EXPECT_EQ(getDeviceFamilyFromPath(*on.session, NodePath("/dev2345/demods/0/*")), row.family);
    EXPECT_EQ(on.sink.lines, (std::vector<std::string>{
                                 "command text 0x800 /dev2345/features/devtype",
                                 "command text 0x800 /dev2345/features/options",
                                 "command text 0x800 /dev2345/features/devtype",
                                 "command text 0x800 /dev2345/features/options"}))
        << "the family is read anew on every call";
  }
}

TEST(DeviceType, NoReadWithoutADeviceAndNoWildcardsInTheDeviceBranch) {
  test::SessionOnSimServer on;
  EXPECT_EQ(getDeviceType(*on.session, "").modelCode(), DeviceModel::none);
  EXPECT_EQ(getDeviceFamilyFromPath(*on.session, NodePath("/qv/about")), "");
  EXPECT_TRUE(on.sink.lines.empty());
  for (const char* path : {"/dev*/demods/0/rate", "/dev2345/demods/*/rate"}) {
    SCOPED_TRACE(path);
    try {
      getDeviceFamilyFromPath(*on.session, NodePath(path));
      ADD_FAILURE() << "accepted";
    } catch (const Exception& e) {
      EXPECT_EQ(std::string(e.what()), "Device ID must not contain wildcards.");
    }
  }
}

TEST(DeviceType, ALazyTypeReadsOnceAndStaysUnresolvedAfterAFailedRead) {
  test::SessionOnSimServer on;
  int reads = 0;
  // Counts attempts, including the first, which throws. One failed read, one good read and one
  // cached answer make 2.
  on.connection->textAnswers["/dev2345/features/devtype"] = [&]() -> std::string {
    if (++reads == 1) {
      BOOST_THROW_EXCEPTION(ApiTimeoutException());
    }
    return "PLXLI";
  };
  // Construction does not read; otherwise the timeout would be thrown here and not by resolve().
  LazyDeviceType lazy(*on.session, "dev2345");
  EXPECT_THROW(lazy.resolve(), ApiTimeoutException);
  EXPECT_EQ(lazy.resolve().modelCode(), DeviceModel::plxli);
  EXPECT_EQ(lazy.resolve().modelCode(), DeviceModel::plxli);
  EXPECT_EQ(reads, 2);

  // Built from a known type, it has nothing to read, so the count stays at 2.
  LazyDeviceType given{DeviceType("PLXLI", {})};
  EXPECT_EQ(given.resolve().modelCode(), DeviceModel::plxli);
  EXPECT_EQ(reads, 2);
}

}  // namespace
}  // namespace qvn
