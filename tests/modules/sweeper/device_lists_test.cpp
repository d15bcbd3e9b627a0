/*
 * Checks how device lists and node paths are turned into serials, types and families, and which
 * families each kind of sweeper accepts. The parsing and message checks need no server, while
 * looking up paths and types goes through a session to the simulated one. Error texts are compared
 * whole, so rewording a message means changing it here too.
 */
#include "modules/sweeper/device_lists.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "foundation/exception.hpp"
#include "paths/device_serial.hpp"
#include "paths/device_type.hpp"
#include "session/session_fixture.hpp"
#include "support/log_capture.hpp"

namespace qvn {
namespace {

using ::testing::Contains;
using ::testing::StrEq;
using ::testing::ThrowsMessage;

using Serials = std::vector<std::string>;

TEST(DeviceLists, SplitsAndChecksADeviceList) {
  // Spaces around a serial are trimmed, an empty entry between two commas is dropped, and the case
  // of the letters is kept.
  const std::pair<std::string, Serials> accepted[] = {
      {"dev2345", {"dev2345"}},
      {"DEV2345,dev8", {"DEV2345", "dev8"}},
      {"dev1,,dev2", {"dev1", "dev2"}},
      {" dev1 , dev2", {"dev1", "dev2"}},
  };
  for (const auto& [text, serials] : accepted) {
    EXPECT_EQ(splitDevices(text), serials) << text;
  }
  // Empty entries are tolerated only in the middle, so a comma at either end is refused. One bad
  // entry refuses the whole list, and a space does not separate serials.
  for (const std::string text : {"", ",dev1", "dev1,", "dev1,abc", "dev", "2345", "dev1 dev2"}) {
    EXPECT_THAT([&] { splitDevices(text); },
                ThrowsMessage<QVAPIException>(StrEq(
                    "One or more device serials in device list '" + text + "' is ill-formed")))
        << text;
  }
}

TEST(DeviceLists, FamilyTablesAndTheirMessages) {
  // The order in which the families are given does not show: {wmb, krt} and {krt, wmb} both print
  // as {KRT,WMB}.
  EXPECT_EQ(familySetText({family::wmb, family::krt}), "{KRT,WMB}");
  EXPECT_EQ(familySetText({}), "{}");
  EXPECT_EQ(unsupportedFamiliesMessage({family::krt, family::wmb}),
            "The sweep cannot sweep simultaneously a set of {KRT,WMB} devices.");
  EXPECT_EQ(unsupportedFamiliesMessage({family::ryle}), "The sweep cannot sweep RYLE devices.");
  // With no earlier families the message names just the unsupported one; with earlier families, as
  // below, it names the old and the new set.
  EXPECT_THAT([] { throwUnsupportedFamiliesChange({}, {family::ryle}); },
              ThrowsMessage<QVAPIException>(StrEq(
                  "The sweep cannot sweep RYLE devices. A new sweep must be instantiated.")));
  EXPECT_THAT(
      [] { throwUnsupportedFamiliesChange({family::plx}, {family::plx, family::wmb}); },
      ThrowsMessage<QVAPIException>(
          StrEq("The sweep does not support changing the set of device families from {PLX} to "
                "{PLX,WMB}. A new sweep must be instantiated.")));

  // Columns are family, general sweeper, WMB sweeper. No family belongs to both, and the last five
  // rows belong to neither.
  const std::tuple<DeviceFamily, bool, bool> table[] = {
      {family::krt, true, false},     {family::plx, true, false},
      {family::tv, true, false},      {family::norax, true, false},
      {family::simdev, true, false},  {family::wmb, false, true},
      {family::dzn, false, true},     {family::ryle, false, false},
      {family::wmbacc, false, false}, {family::merodin, false, false},
      {family::none, false, false},   {family::unknown, false, false},
  };
  for (const auto& [f, general, wmb] : table) {
    EXPECT_EQ(isGeneralSweeperFamily(f), general) << f;
    EXPECT_EQ(isWmbSweeperFamily(f), wmb) << f;
  }
  // Two different WMB types collapse into one family, so three types give a set of two.
  EXPECT_EQ(deviceFamiliesOf({DeviceType("WMBLI", {}), DeviceType("PLXLI", {}),
                              DeviceType("WMBQA4", {})}),
            (DeviceFamilySet{family::plx, family::wmb}));
}

TEST(DeviceLists, UnlistedSubscriptionsAreLoggedAsWarnings) {
  test::LogCapture log(logging::warning);
  // The message quotes the path as given but prints the serial in lower case.
  logUnlistedDeviceSubscription("/DEV8/demods/0/sample", DeviceSerial("DEV8"));
  EXPECT_THAT(log.messages(),
              Contains(StrEq("Received subscription to node '/DEV8/demods/0/sample' of device "
                             "'dev8', which is not in the active device list. Will add it")));
}

TEST(DeviceLists, DevicesAndTypesComeFromTheServer) {
  test::SessionOnSimServer on;
  ClientSession& session = *on.session;
  // The serial comes back in lower case even for /DEV2345, unlike splitDevices(), which keeps the
  // case.
  EXPECT_EQ(devicesFromPath("/dev2345/demods/*/sample", session), Serials{"dev2345"});
  EXPECT_EQ(devicesFromPath("/DEV2345/oscs/0/freq", session), Serials{"dev2345"});
  // A wildcard that matches no node is reported in the same way as a path without a device.
  for (const std::string path : {"/dev2345/nothing/*/here", "/oscs/0/freq", "demods/0"}) {
    EXPECT_THAT([&] { devicesFromPath(path, session); },
                ThrowsMessage<QVAPIException>(StrEq("Ill-formed path: " + path + ".")))
        << path;
  }
  const auto types = deviceTypesOf({"dev2345"}, session);
  ASSERT_EQ(types.size(), 1u);
  EXPECT_EQ(deviceFamiliesOf(types), DeviceFamilySet{family::plx});
  // One unknown device fails the whole call, even though dev2345 alone succeeds.
  EXPECT_THROW(deviceTypesOf({"dev2345", "dev9999"}, session), Exception);
}

}  // namespace
}  // namespace qvn
