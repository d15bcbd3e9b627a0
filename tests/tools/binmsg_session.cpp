// qvn_binmsg_session: the session of qvn_binmsg_session straight on BinmsgConnection
// (no automatic fallback to another protocol, which would replace the
// connection's own failure): list a device's demodulator, read and set its
// rate, stream its samples for a second and report what arrived. The hostile
// server tests drive it.
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <memory>
#include <optional>
#include <string>

#include "binmsg/binmsg_connection.hpp"
#include "connection/set_value_mode.hpp"
#include "paths/node_paths.hpp"
#include "qvn/qv_types.h"

namespace {

using Clock = std::chrono::steady_clock;

// The timestamps mean something only once samples is above zero; they are in device ticks, not
// seconds.
struct Stream {
  std::uint64_t samples = 0;
  std::uint64_t firstTimestamp = 0;
  std::uint64_t lastTimestamp = 0;
};

// Subscribes, polls until the duration is over and unsubscribes, adding up what each event brings.
// The deadline is checked only between polls, so the call can run past it by about one poll's wait
// of 50 ms. If a poll throws, the exception goes to the caller and the unsubscribe is skipped.
Stream streamFor(qvn::ClientConnection& connection, const qvn::NodePath& path,
                 std::chrono::milliseconds duration) {
  const auto event = std::make_unique<QVEvent>();
  Stream stream;
  connection.subscribe(path);
  const Clock::time_point end = Clock::now() + duration;
  while (Clock::now() < end) {
    connection.poll(*event, std::chrono::milliseconds(50));
    // Passes over events of another type, whose value must not be read as demodulator samples, and
    // empty ones, for which count - 1 below would leave the array.
    if (event->valueType != QV_VALUE_TYPE_DEMOD_SAMPLE || event->count == 0) {
      continue;
    }
    const auto* samples = static_cast<const QVDemodSample*>(event->value);
    // True only until the first samples are counted, so later events move just the last timestamp.
    if (stream.samples == 0) {
      stream.firstTimestamp = samples[0].timestamp;
    }
    stream.lastTimestamp = samples[event->count - 1].timestamp;
    stream.samples += event->count;
  }
  connection.unsubscribe(path);
  return stream;
}

int run(const std::string& host, std::uint16_t port, const std::string& device) {
  qvn::binmsg::BinmsgConnection connection;
  connection.connect(host, port, QV_API_LEVEL_6);
  std::cout << "connected to " << host << ":" << port << " at API level "
            << connection.getApiLevel() << "\n";

  const std::string demod = "/" + device + "/demods/0/";
  std::cout << "nodes of " << demod << ":\n";
  for (const std::string& name :
       connection.listNodes(qvn::NodePaths(qvn::NodePath(demod + "*")), 0)) {
    std::cout << "  " << name << "\n";
  }

  const qvn::NodePath rate(demod + "rate");
  const double initialRate = connection.getDoubleData(rate);
  std::cout << "rate " << initialRate << " Sa/s\n";
  // The result may be empty; the line printed next then shows the requested 2000 instead.
  const auto applied = connection.setDoubleData(rate, 2000.0, qvn::SetValueMode::synchronous);
  std::cout << "rate set to " << applied.value_or(2000.0) << " Sa/s\n";

  // Seconds per device tick, used below to turn the timestamp difference into a time span.
  const double timebase =
      connection.getDoubleData(qvn::NodePath("/" + device + "/system/properties/timebase"));
  const Stream stream = streamFor(connection, qvn::NodePath(demod + "sample"),
                                  std::chrono::milliseconds(1000));
  std::cout << "streamed " << stream.samples << " samples";
  // A span needs two samples, and n samples enclose n - 1 intervals: 2001 samples over 1 s give
  // 2000 Sa/s. With one sample the division would be 0 by 0.
  if (stream.samples > 1) {
    const double span = static_cast<double>(stream.lastTimestamp - stream.firstTimestamp) *
                        timebase;
    std::cout << " over " << span << " s of device time ("
              << static_cast<double>(stream.samples - 1) / span << " Sa/s)";
  }
  std::cout << "\n";
  connection.disconnect();
  // A session that ran without errors but received no sample still counts as failed.
  return stream.samples > 0 ? EXIT_SUCCESS : EXIT_FAILURE;
}

// The whole text as a TCP port, or nothing.
std::optional<std::uint16_t> parsePort(const std::string& text) {
  // Digits only, so signs and spaces are refused, and at most five of them, so std::stoul cannot
  // overflow. "65535" passes and "65536" is stopped by the range check; "00080" is taken as 80.
  if (text.empty() || text.size() > 5 ||
      text.find_first_not_of("0123456789") != std::string::npos) {
    return std::nullopt;
  }
  const unsigned long port = std::stoul(text);
  if (port > 65535) {
    return std::nullopt;
  }
  return static_cast<std::uint16_t>(port);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3 || argc > 4) {
    std::cerr << "usage: qvn_binmsg_session HOST PORT [DEVICE]\n";
    return 2;
  }
  // Checked before any connection is made, so a bad port gives the usage code 2 and not the
  // failure code of a session.
  const std::optional<std::uint16_t> port = parsePort(argv[2]);
  if (!port) {
    std::cerr << "qvn_binmsg_session: port '" << argv[2] << "' is not a number from 0 to 65535\n";
    return 2;
  }
  try {
    return run(argv[1], *port, argc == 4 ? argv[3] : "dev2345");
  } catch (const std::exception& e) {
    std::cerr << "qvn_binmsg_session: " << e.what() << "\n";
    return EXIT_FAILURE;
  }
}
