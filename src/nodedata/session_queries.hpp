#pragma once

#include <string>

#include "paths/device_type.hpp"

namespace qvn {

// What converting received data into nodes asks of the client session that
// received them. The session reads each answer from the server on first use
// and keeps it per path or device; errors of those reads propagate. Called
// only on the thread that polls the session.
class SessionQueries {
 public:
  // Seconds per timestamp tick of the device, server or session that the
  // node path belongs to.
  virtual double getTimeBase(const std::string& path) = 0;
  // Samples per second at the highest demodulator rate of the path's device.
  virtual double getMaxDemodRate(const std::string& path) = 0;
  // Model and options of a device named as extractDeviceFromPath gives it.
  virtual DeviceType deviceType(const std::string& deviceId) = 0;

 protected:
  SessionQueries() = default;
  SessionQueries(const SessionQueries&) = default;
  SessionQueries& operator=(const SessionQueries&) = default;
  ~SessionQueries() = default;
};

// The time base and the highest demodulator rate for data already received:
// when the server can no longer be asked (the connection was lost before the
// answer was kept) or does not answer in time, 0 with a warning, so that the data keep their values
// instead of being lost with the error.
double timeBaseOfReceived(SessionQueries& session, const std::string& path);
double maxDemodRateOfReceived(SessionQueries& session, const std::string& path);

}  // namespace qvn
