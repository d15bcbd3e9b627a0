// qvn-simserver: the simulated data server as a program. Prints the port it
// listens on (and with --capnp the orchestrator's port on a second line),
// then serves until SIGINT or SIGTERM.

#include <boost/algorithm/string/classification.hpp>
#include <boost/algorithm/string/split.hpp>
#include <charconv>
#include <cmath>
#include <csignal>
#include <iostream>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <type_traits>

#include "simserver/capnp_server.hpp"
#include "simserver/discovery_responder.hpp"
#include "simserver/sim_server.hpp"

namespace {

const char* const kUsage =
    "usage: qvn-simserver [--port N] [--revision R] [--devices DEVICE[,DEVICE...]] [--rate HZ]\n"
    "                     [--property SERIAL/PATH=VALUE]... [--resonator SERIAL:F0,Q,A[,NOISE]]...\n"
    "                     [--beat SERIAL:HZ,A]... [--impedance SERIAL:R[,C[,L]]]...\n"
    "                     [--trigger-period S] [--capnp] [--orchestrator-port N]\n"
    "                     [--reply-delay MS] [--sample-gap N] [--speed X] [--discovery] [--help]\n"
    "  --port      TCP port on 127.0.0.1; 0 (the default) picks a free one\n"
    "  --revision  server revision announced in the hello (default 240112345)\n"
    "  --devices   simulated devices, SERIAL[:MODEL[:OPTION+OPTION...]] (default dev2345);\n"
    "              without a model the serial's family range chooses it\n"
    "  --rate      initial demodulator sample rate per second (default 1000)\n"
    "  --property  a value below system/properties of a device, e.g. dev2345/maxfreq=1e6\n"
    "  --resonator the device's demodulators measure a resonance at F0 Hz of quality factor Q\n"
    "              and peak amplitude A, with white noise of NOISE V/sqrt(Hz) (default 0)\n"
    "  --beat      without a resonator the input is a tone HZ from the reference, of amplitude\n"
    "              A (default 1 Hz, 1e-3)\n"
    "  --impedance the load that the device's impedance analyzer (option IMP) measures: R ohm\n"
    "              parallel to C farad, or with L henry, R in series with L (default 1000)\n"
    "  --trigger-period  seconds between rising edges of every device's trigger input\n"
    "  --capnp     also serve the Cap'n Proto orchestrator and kernels\n"
    "  --orchestrator-port  with --capnp, the orchestrator's TCP port on 127.0.0.1; 0 (the\n"
    "              default) picks a free one\n"
    "  --reply-delay  every reply waits MS milliseconds\n"
    "  --sample-gap   N samples of every stream left out once a second\n"
    "  --speed        the device clocks run X times faster than real time (default 1)\n"
    "  --discovery    also answer discovery requests on UDP 127.0.0.1:8019, 8017 and 8018\n"
    "  --help      prints this text and the models\n";

// Goes to standard output for --help and to standard error after a bad option, hence the stream
// parameter. The list of models comes from DeviceModel, so kUsage does not have to repeat it.
void printUsage(std::ostream& out) {
  out << kUsage << "models:\n" << qvn::simserver::DeviceModel::modelTable();
}

// The whole text as a number; std::stoul and its kin would take "12abc" as
// 12 and wrap a revision above 32 bits.
template <class T>
T parseNumber(const std::string& name, const std::string& value) {
  T number{};
  const char* end = value.data() + value.size();
  // from_chars skips no white space, takes no plus sign and reports a value beyond the range of T
  // as an error. It stops at the first character that is not part of the number: for "12abc" stop
  // points at the 'a', short of end, and the text is refused. Empty text is an error too.
  const auto [stop, error] = std::from_chars(value.data(), end, number);
  if (error == std::errc() && stop == end) {
    return number;
  }
  // The range in the message starts at 0 because the integral types used here are unsigned, for
  // which from_chars also refuses a minus sign. For std::uint16_t the text "65536" ends here, with
  // 65535 named as the limit.
  if constexpr (std::is_integral_v<T>) {
    throw std::invalid_argument("Option '" + name + "' takes a whole number from 0 to " +
                                std::to_string(std::numeric_limits<T>::max()) + ", not '" +
                                value + "'.");
  } else {
    throw std::invalid_argument("Option '" + name + "' takes a number, not '" + value + "'.");
  }
}

qvn::simserver::SimServerOptions parseOptions(int argc, char** argv, bool& help, bool& discovery) {
  qvn::simserver::SimServerOptions options;
  for (int i = 1; i < argc; i += 2) {
    const std::string name = argv[i];
    if (name == "--capnp" || name == "--help" || name == "--discovery") {
      options.capnp = options.capnp || name == "--capnp";
      help = help || name == "--help";
      discovery = discovery || name == "--discovery";
      // A flag has no value, so this takes back one of the two steps of the loop: with the flag at
      // 1, i goes to 0 and then to 2, the next argument.
      --i;
      continue;
    }
    // This comes before the name is looked at, so an unknown option at the very end is reported as
    // lacking a value. What follows a name is taken as its value whatever it looks like: "--port
    // --capnp" fails on '--capnp' as a number.
    if (i + 1 >= argc) {
      throw std::invalid_argument("Option '" + name + "' needs a value.");
    }
    const std::string value = argv[i + 1];
    if (name == "--port") {
      options.port = parseNumber<std::uint16_t>(name, value);
    } else if (name == "--orchestrator-port") {
      options.capnpOptions.orchestratorPort = parseNumber<std::uint16_t>(name, value);
    } else if (name == "--revision") {
      options.revision = parseNumber<std::uint32_t>(name, value);
    } else if (name == "--devices") {
      options.devices.clear();
      // A later --devices replaces the list of an earlier one, while --property, --resonator,
      // --beat and --impedance add up. Neighbouring commas are not merged: "a,,b" gives three
      // entries, the middle one empty.
      boost::algorithm::split(options.devices, value, boost::algorithm::is_any_of(","));
    } else if (name == "--property") {
      options.properties.push_back(value);
    } else if (name == "--resonator") {
      options.resonators.push_back(value);
    } else if (name == "--beat") {
      options.beats.push_back(value);
    } else if (name == "--impedance") {
      options.impedanceLoads.push_back(value);
    } else if (name == "--trigger-period") {
      options.triggerPeriod = parseNumber<double>(name, value);
    } else if (name == "--rate") {
      options.demodRate = parseNumber<double>(name, value);
      // One rule for zero, negative and undefined rates: a server that
      // accepted them would stream nothing.
      if (!(options.demodRate > 0) || !std::isfinite(options.demodRate)) {
        throw std::invalid_argument("Option '" + name +
                                    "' takes a positive, finite number of samples per second, "
                                    "not '" + value + "'.");
      }
    } else if (name == "--reply-delay") {
      const std::chrono::milliseconds delay(parseNumber<std::uint32_t>(name, value));
      options.faults.replyDelay = delay;
      options.capnpOptions.faults.replyDelay = delay;
    } else if (name == "--sample-gap") {
      const auto samples = parseNumber<std::uint32_t>(name, value);
      options.faults.skipSamples = options.capnpOptions.faults.skipSamples = samples;
      options.faults.skipEverySecond = options.capnpOptions.faults.skipEverySecond = true;
    } else if (name == "--speed") {
      const double speed = parseNumber<double>(name, value);
      // Written as a negation because NaN fails the comparison: from_chars accepts "nan" and
      // "inf", and the first is caught here, the second by isfinite.
      if (!(speed > 0) || !std::isfinite(speed)) {
        throw std::invalid_argument("Option '" + name + "' takes a positive, finite number, not '" +
                                    value + "'.");
      }
      options.clock = std::make_shared<qvn::simserver::RealTimeClock>(qvn::simserver::kClockbase, speed);
    } else {
      throw std::invalid_argument("Unknown option '" + name + "'.");
    }
  }
  return options;
}

}  // namespace

// Exit status 2 stands for a bad command line, 1 for an exception caught by the second try block,
// 0 for --help and for a stop by signal.
int main(int argc, char** argv) {
  qvn::simserver::SimServerOptions options;
  bool help = false;
  bool discovery = false;
  try {
    options = parseOptions(argc, argv, help, discovery);
  } catch (const std::exception& e) {
    std::cerr << e.what() << "\n";
    printUsage(std::cerr);
    return 2;
  }
  // Reached after the whole command line has been parsed, so --help next to a bad option still
  // ends with status 2.
  if (help) {
    printUsage(std::cout);
    return 0;
  }
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  // Blocked before any thread starts, so that only sigwait takes them.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  // Writing to a connection the peer has closed then fails with EPIPE instead of ending the
  // process.
  std::signal(SIGPIPE, SIG_IGN);
  try {
    qvn::simserver::SimServer server(options);
    // The port in use, which differs from options.port when that is 0. std::endl flushes, so a
    // program reading this through a pipe gets the line before main blocks in sigwait.
    std::cout << server.port() << std::endl;
    if (options.capnp) {
      std::cout << "orchestrator " << server.capnp().orchestratorPort() << std::endl;
    }
    // Declared after server and so destroyed before it; it stays null without --discovery.
    std::unique_ptr<qvn::simserver::DiscoveryResponder> responder;
    if (discovery) {
      responder = std::make_unique<qvn::simserver::DiscoveryResponder>(
          std::vector<std::uint16_t>{8019, 8017, 8018},
          qvn::simserver::answerWithServer(server.port(), options.revision, options.devices));
    }
    int signal = 0;
    // Keeps server and responder alive: main sleeps here until one of the two blocked signals is
    // pending, and leaving the block then runs their destructors.
    sigwait(&signals, &signal);
  } catch (const std::exception& e) {
    std::cerr << e.what() << "\n";
    return 1;
  }
  return 0;
}
