#pragma once

#include <map>
#include <string>
#include <vector>

#include "foundation/exception.hpp"
#include "nodedata/session_queries.hpp"

namespace qvn::test {

// Answers from tables and records what was asked; a path or device missing
// from its table is refused as a server would refuse an unknown node.
class FakeSession : public SessionQueries {
 public:
  double getTimeBase(const std::string& path) override {
    timeBasePaths.push_back(path);
    return answer(timeBases, path);
  }
  double getMaxDemodRate(const std::string& path) override {
    ratePaths.push_back(path);
    return answer(maxRates, path);
  }
  DeviceType deviceType(const std::string& deviceId) override {
    deviceIds.push_back(deviceId);
    return answer(deviceTypes, deviceId);
  }

  std::map<std::string, double> timeBases;
  std::map<std::string, double> maxRates;
  std::map<std::string, DeviceType> deviceTypes;
  std::vector<std::string> timeBasePaths;
  std::vector<std::string> ratePaths;
  std::vector<std::string> deviceIds;

 private:
  template <class Map>
  static typename Map::mapped_type answer(const Map& map, const std::string& key) {
    const auto found = map.find(key);
    if (found == map.end()) {
      BOOST_THROW_EXCEPTION(ApiNotFoundException(key));
    }
    return found->second;
  }
};

}  // namespace qvn::test
