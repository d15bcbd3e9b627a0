// qvn-simserver: the simulated data server as a program. Prints the port it
// listens on, then serves until SIGINT or SIGTERM.

#include <boost/algorithm/string/classification.hpp>
#include <boost/algorithm/string/split.hpp>
#include <csignal>
#include <iostream>
#include <string>

#include "simserver/sim_server.hpp"

namespace {

const char* const kUsage =
    "usage: qvn-simserver [--port N] [--revision R] [--devices SERIAL[,SERIAL...]] [--rate HZ]\n"
    "  --port      TCP port on 127.0.0.1; 0 (the default) picks a free one\n"
    "  --revision  server revision announced in the hello (default 240112345)\n"
    "  --devices   simulated devices (default dev2345)\n"
    "  --rate      initial demodulator sample rate per second (default 1000)\n";

qvn::simserver::SimServerOptions parseOptions(int argc, char** argv) {
  qvn::simserver::SimServerOptions options;
  for (int i = 1; i < argc; i += 2) {
    const std::string name = argv[i];
    if (i + 1 >= argc) {
      throw std::invalid_argument("Option '" + name + "' needs a value.");
    }
    const std::string value = argv[i + 1];
    if (name == "--port") {
      const unsigned long port = std::stoul(value);
      if (port > 65535) {
        throw std::invalid_argument("Port '" + value + "' is above 65535.");
      }
      options.port = static_cast<std::uint16_t>(port);
    } else if (name == "--revision") {
      options.revision = static_cast<std::uint32_t>(std::stoul(value));
    } else if (name == "--devices") {
      options.devices.clear();
      boost::algorithm::split(options.devices, value, boost::algorithm::is_any_of(","));
    } else if (name == "--rate") {
      options.demodRate = std::stod(value);
    } else {
      throw std::invalid_argument("Unknown option '" + name + "'.");
    }
  }
  return options;
}

}  // namespace

int main(int argc, char** argv) {
  qvn::simserver::SimServerOptions options;
  try {
    options = parseOptions(argc, argv);
  } catch (const std::exception& e) {
    std::cerr << e.what() << "\n" << kUsage;
    return 2;
  }
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  // Blocked before any thread starts, so that only sigwait takes them.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  std::signal(SIGPIPE, SIG_IGN);
  try {
    qvn::simserver::SimServer server(options);
    std::cout << server.port() << std::endl;
    int signal = 0;
    sigwait(&signals, &signal);
  } catch (const std::exception& e) {
    std::cerr << e.what() << "\n";
    return 1;
  }
  return 0;
}
