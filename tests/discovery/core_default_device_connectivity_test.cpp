/*
 * Checks how device connectivity turns an address into a device id and a record of properties.
 * find and findAll fill the records and the getters then read them by id, so a lookup has to come
 * first in a test. Two tests ask for a kind of address that does not exist here and so see only
 * defaults or errors. The other two run against a responder on loopback, whose answers are
 * assembled from JSON by two small helpers.
 */
#include "discovery/core_default_device_connectivity.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "discovery/local_host.hpp"
#include "foundation/exception.hpp"
#include "simserver/discovery_responder.hpp"

namespace qvn {
namespace {

using simserver::DiscoveryResponder;
using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

// How long a find waits for the responder's answers: a find listens its whole
// window and then keeps what came. On a loaded machine both ends missed 150 ms.
constexpr std::chrono::milliseconds kAnswerWindow = 1000ms;

// Answers every request on its one port with one datagram per server; each
// answer names the server's address as its origin, which the client accepts
// from this host. Traffic stays on 127.0.0.1.
class Network {
 public:
  // The lambda holds its own copy of the list, because it goes on answering after the
  // constructor's argument is gone. The client gets the ports read back from the responder, not
  // the 0 asked for.
  explicit Network(std::vector<std::pair<std::string, Json>> servers)
      : responder_({0}, [servers](const DiscoveryResponder::Request& request) {
          std::vector<std::string> datagrams;
          // Stored newest first: send in reverse so the list keeps this order.
          for (auto it = servers.rbegin(); it != servers.rend(); ++it) {
            // The request's id is echoed because an answer with another id is discarded. The
            // server entry has no addresses of its own, so the origin decides which address the
            // tests later read.
            Json answer{{"request", "qv-discovery-answer"},
                        {"version", "3"},
                        {"id", DiscoveryResponder::requestId(request.text)},
                        {"origin", it->first},
                        {"servers", Json::array({it->second})}};
            datagrams.push_back(answer.dump());
          }
          return datagrams;
        }),
        connectivity_(Loopback, responder_.ports(), 1, kAnswerWindow) {}

  // The reference points into this object, so the Network has to outlive its use.
  CoreDefaultDeviceConnectivity& connectivity() { return connectivity_; }

 private:
  // Must stay declared before connectivity_: members are built in this order, and the client's
  // initializer already reads the responder's ports.
  DiscoveryResponder responder_;
  CoreDefaultDeviceConnectivity connectivity_;
};

// The version text is derived from the uid, so a test can tell which server a record was taken
// from: uid "owner" gives "v-owner".
Json server(const std::string& uid, const std::string& type, Json devices) {
  return Json{{"uid", uid}, {"type", type}, {"port", 8004}, {"serverVersion", "v-" + uid},
              {"minClientRev", 7}, {"devices", std::move(devices)}};
}

// A braced list such as {"USB"} becomes a JSON array, while {} becomes null, so such a device
// reports no interfaces. The blank lines in the options text let a test see that they are dropped
// on reading.
Json device(const std::string& serial, const std::string& type, Json interfaces,
            const std::string& connected = "", const std::string& connectedServerUid = "") {
  return Json{{"serial", serial},       {"type", type},
              {"interfaces", interfaces}, {"connected", connected},
              {"connectedServerUid", connectedServerUid}, {"options", "\nMF\n\nMD\n"},
              {"minServRev", 4}};
}

// With no answer to draw on, the record is made from the address alone: what the serial says about
// the device sets host, port, API level and interfaces.
TEST(DeviceConnectivityTest, AddressesTheNetworkDoesNotKnowGetTheDefaults) {
  // No address of this kind exists here: nothing is sent.
  CoreDefaultDeviceConnectivity connectivity(UsbLink, discovery::defaultPorts(), 1, 150ms);
  struct Row {
    const char* address;
    const char* id;
    const char* serveraddress;
    std::int64_t serverport;
    std::int64_t apilevel;
    const char* interfaces;
  };
  // dev1000 gets port 8005 and API level 1 where the other rows get level 6 and port 8004, unless
  // the address brings its own port, as dev8000:9000 does. dev15000 belongs to no family and so
  // has no interfaces.
  const Row rows[] = {
      {"dev3000", "DEV3000", "tv-dev3000", 8004, 6, "PCIe"},
      {"dev1000", "DEV1000", "127.0.0.1", 8005, 1, "USB"},
      {"dev8000:9000", "DEV8000", "127.0.0.1", 9000, 6, "USB\n1GbE"},
      {"dev15000", "DEV15000", "127.0.0.1", 8004, 6, ""},
      {"tv-dev3000.local", "DEV3000", "tv-dev3000.local", 8004, 6, "PCIe"},
      {"192.168.1.10:8004", "192.168.1.10", "192.168.1.10", 8004, 6, ""},
      {"lab-pc", "LAB-PC", "lab-pc", 8004, 6, ""},
  };
  for (const Row& row : rows) {
    // The id returned is the key for the queries below; a plain host name becomes its own id in
    // upper case.
    EXPECT_EQ(connectivity.find(row.address), row.id);
    EXPECT_EQ(connectivity.getPropString(row.id, "serveraddress"), row.serveraddress) << row.address;
    EXPECT_EQ(connectivity.getPropInteger(row.id, "serverport"), row.serverport) << row.address;
    EXPECT_EQ(connectivity.getPropInteger(row.id, "apilevel"), row.apilevel) << row.address;
    EXPECT_EQ(connectivity.getPropString(row.id, "interfaces"), row.interfaces) << row.address;
    // Zero here and the empty device type mark a record that no server has reported.
    EXPECT_EQ(connectivity.getPropInteger(row.id, "discoverable"), 0) << row.address;
    EXPECT_EQ(connectivity.getPropString(row.id, "devicetype"), "") << row.address;
  }
  connectivity.find("dev3000");
  // The text is compared whole, so indentation, member order and the final line feed all count.
  // Numbers and booleans are written as strings, and the lower-case argument still reaches the
  // record DEV3000.
  EXPECT_EQ(connectivity.getJson("dev3000"),
            "{\n    \"timestamp\": \"0\",\n    \"deviceid\": \"DEV3000\",\n"
            "    \"devicetype\": \"\",\n    \"serveraddress\": \"tv-dev3000\",\n"
            "    \"serverport\": \"8004\",\n    \"apilevel\": \"6\",\n"
            "    \"serverversion\": \"\",\n    \"minclientrev\": \"0\",\n"
            "    \"discoverable\": \"false\",\n    \"interfaces\": [\n        \"PCIe\"\n    ],\n"
            "    \"connected\": \"\",\n    \"available\": \"false\",\n    \"owner\": \"\",\n"
            "    \"status\": \"\",\n    \"statusflags\": \"0\",\n    \"options\": \"\",\n"
            "    \"firmwarerev\": \"0\",\n    \"minserverrev\": \"0\"\n}\n");
}

// Each device meets a different rule for choosing among the servers that report it. Servers of
// type "other" list nothing and serve as targets for a connectedServerUid, while "DataServer"
// counts as a data server despite its capitals.
TEST(DeviceConnectivityTest, FindPicksTheBestWayToTheDevice) {
  Network network({
      {"10.0.0.1", server("a", "dataserver", Json::array({device("dev3000", "TV", {"USB"}, "USB")}))},
      {"10.0.0.2", server("b", "DataServer", Json::array({device("dev3000", "TV", {"PCIe"}, "PCIe")}))},
      {"10.0.0.3", server("c", "dataserver", Json::array({device("dev3001", "TV", {"1GbE"}, "1GbE"),
                                                          device("dev1001", "KRT", {"USB"})}))},
      {"127.0.0.1", server("d", "dataserver", Json::array({device("dev1001", "KRT", {"USB"})}))},
      {"10.0.0.9", server("e", "dataserver",
                          Json::array({device("dev4000", "PLX", {"USB"}, "USB", "owner")}))},
      {"10.0.0.8", server("owner", "other", Json::array())},
      {"10.0.0.4", server("f", "dataserver", Json::array({device("dev5000", "PLX", {}, "", "gone")}))},
      // One server listing a device three times: each record naming its
      // server pins the device anew, one naming none adds nothing after that.
      {"10.0.0.5", server("g", "dataserver",
                          Json::array({device("dev6000", "PLX", {"USB"}, "USB", "first"),
                                       device("dev6000", "PLX", {"USB"}, "USB", "second"),
                                       device("dev6000", "PLX", {"PCIe"}, "PCIe")}))},
      {"10.0.0.6", server("first", "other", Json::array())},
      {"10.0.0.7", server("second", "other", Json::array())},
  });
  auto& c = network.connectivity();
  // Leading zeros do not survive; the serial matches in any case.
  EXPECT_EQ(c.find("dev03000:9000"), "DEV3000");
  EXPECT_EQ(c.getPropString("DEV3000", "serveraddress"), "10.0.0.2");  // PCIe before USB
  EXPECT_EQ(c.getPropInteger("DEV3000", "serverport"), 8004);          // the given port is dropped
  EXPECT_EQ(c.getPropString("DEV3000", "interfaces"), "PCIe\nUSB");    // merged for TV
  // The source text is "\nMF\n\nMD\n": empty lines go, and no line feed is left at the end.
  EXPECT_EQ(c.getPropString("DEV3000", "options"), "MF\nMD");
  EXPECT_EQ(c.getPropInteger("DEV3000", "discoverable"), 1);
  EXPECT_EQ(c.find("dev1001"), "DEV1001");
  EXPECT_EQ(c.getPropString("dev1001", "serveraddress"), "127.0.0.1");  // preferred when unconnected
  // Both servers report 8004, which the device type overrides.
  EXPECT_EQ(c.getPropInteger("dev1001", "serverport"), 8005);  // a KRT type's port
  EXPECT_EQ(c.find("dev4000"), "DEV4000");
  EXPECT_EQ(c.getPropString("DEV4000", "serveraddress"), "10.0.0.8");  // its connected server's
  // The version moves along with the address: the reporting server's own would read v-e.
  EXPECT_EQ(c.getPropString("DEV4000", "serverversion"), "v-owner");
  EXPECT_EQ(c.getPropInteger("DEV4000", "minclientrev"), 7);
  EXPECT_EQ(c.find("dev5000"), "DEV5000");
  // No server with the uid "gone" answered, so the reporting server's address stays.
  EXPECT_EQ(c.getPropString("DEV5000", "serveraddress"), "10.0.0.4");
  EXPECT_EQ(c.find("dev6000"), "DEV6000");
  EXPECT_EQ(c.getPropString("DEV6000", "serveraddress"), "10.0.0.7");
}

TEST(DeviceConnectivityTest, FindAllListsEachDeviceOnceInNaturalOrder) {
  // Without minServRev the revision reads as -1, which shows up below as the unsigned 32-bit value
  // 4294967295.
  Json withoutRevision = device("dev3000", "PLX", {});
  withoutRevision.erase("minServRev");
  // Serials that read as empty (the text ends at its first NUL) name no
  // device: they were listed as the id "".
  Network network({
      {"10.0.0.1", server("a", "dataserver",
                          Json::array({device("dev10000", "PLX", {"USB"}), device("dev3000a", "PLX", {}),
                                       device(std::string("\0dev9", 5), "PLX", {}),
                                       device("", "PLX", {}),
                                       device("dev2000", "PLX", {"1GbE", "USB"})}))},
      {"10.0.0.2", server("b", "dataserver",
                          Json::array({device("DEV2000", "PLX", {"PCIe"}), withoutRevision}))},
      {"10.0.0.3", server("x", "other", Json::array({device("dev7", "PLX", {})}))},
  });
  auto& c = network.connectivity();
  // Digit runs compare as numbers, so DEV3000 comes before DEV10000. dev2000 and DEV2000 count as
  // one device, and dev7 is left out because its server is not a data server.
  EXPECT_EQ(c.findAll(),
            (std::vector<std::string>{"DEV2000", "DEV3000", "DEV3000A", "DEV10000"}));
  // Every listed id reads back, guarding against a serial listed in lower case
  // that get could never find; the first reporter's record is kept.
  EXPECT_EQ(c.getPropString("dev3000a", "devicetype"), "PLX");
  // PCIe from the second server is not merged in for this type. The order is fixed and not the
  // reported one: the device listed 1GbE first.
  EXPECT_EQ(c.getPropString("DEV2000", "interfaces"), "USB\n1GbE");
  EXPECT_EQ(c.getPropInteger("DEV2000", "minserverrev"), 4);
  EXPECT_EQ(c.getPropInteger("DEV3000", "minserverrev"), 4294967295);
  EXPECT_EQ(Json::parse(c.getJson("DEV3000"))["minserverrev"], "4294967295");

  const Json json = Json::parse(c.getJson("DEV2000"));
  std::vector<std::string> keys;
  // ordered_json keeps members in the order of the text, so this list shows the order in which
  // getJson wrote them.
  for (const auto& item : json.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "timestamp", "deviceid", "devicetype", "serveraddress", "serverport",
                      "apilevel", "serverversion", "minclientrev", "discoverable", "interfaces",
                      "connected", "available", "owner", "status", "statusflags", "options",
                      "firmwarerev", "minserverrev"}));
  EXPECT_EQ(json["interfaces"], Json::array({"USB", "1GbE"}));
  EXPECT_EQ(json["discoverable"], "true");
  EXPECT_EQ(json["devicetype"], "PLX");
}

TEST(DeviceConnectivityTest, QueriesRefuseUnknownDevicesAndNames) {
  CoreDefaultDeviceConnectivity connectivity(UsbLink, discovery::defaultPorts(), 1, 150ms);
  // Creates the record the later queries need; dev1 is never looked up and stays unknown.
  connectivity.find("lab-pc");
  // Turns a throw into a pair that can be compared. A call that does not throw yields a text no
  // case expects and so fails as a plain mismatch; an exception of another type passes through to
  // the test framework.
  const auto errorOf = [](auto&& f) -> std::pair<std::string, QVResult_enum> {
    try {
      f();
    } catch (const Exception& e) {
      return {e.what(), e.errorCode()};
    }
    return {"nothing thrown", 0};
  };
  using Result = std::pair<std::string, QVResult_enum>;
  EXPECT_EQ(errorOf([&] { connectivity.get("dev1"); }),
            Result("Device not found.", result::deviceNotFound));
  // Both the device and the property name are wrong here. The device is what gets reported, so it
  // is checked first.
  EXPECT_EQ(errorOf([&] { connectivity.getPropInteger("dev1", "Serverport"); }),
            Result("Device not found.", result::deviceNotFound));
  // Property names are matched with their case: serverport exists, Serverport does not.
  EXPECT_EQ(errorOf([&] { connectivity.getPropInteger("lab-pc", "Serverport"); }),
            Result("Property 'Serverport' of type Integer not found.", result::commandFailed));
  // An existing property asked for as the wrong type gives the same error as an unknown one; the
  // next check shows it the other way round.
  EXPECT_EQ(errorOf([&] { connectivity.getPropInteger("lab-pc", "deviceid"); }),
            Result("Property 'deviceid' of type Integer not found.", result::commandFailed));
  EXPECT_EQ(errorOf([&] { connectivity.getPropString("lab-pc", "serverport"); }),
            Result("Property 'serverport' of type String not found.", result::commandFailed));
  // Zero is the stored value of a record made without discovery, not a sign of a missing property,
  // which would throw.
  EXPECT_EQ(connectivity.getPropInteger("lab-pc", "timestamp"), 0);
}

}  // namespace
}  // namespace qvn
