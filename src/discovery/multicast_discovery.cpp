/*
 * Finds data servers by sending a JSON request over UDP and gathering the answers that arrive
 * within a time window. MulticastDiscovery::discover opens one MulticastDiscoveryInterface per
 * local address and port, polls their sockets until the window ends, closes them and only then
 * parses what was stored. The interfaces of a run share one request, whose id ties answers to it,
 * and one DiscoveryRunBudget, which bounds the datagrams, bytes and records kept. Results replace
 * those of the previous collection, with loopback answers in front.
 */
#include "discovery/multicast_discovery.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "discovery/local_host.hpp"
#include "foundation/exception.hpp"
#include "foundation/json_dismantling.hpp"
#include "foundation/logging/log_record.hpp"
#include "foundation/threading/interruption.hpp"

namespace qvn {

namespace discovery {
const std::vector<std::uint16_t>& defaultPorts() {
  static const std::vector<std::uint16_t> ports{8019, 8017, 8018};
  return ports;
}
}  // namespace discovery

namespace {

constexpr std::size_t kReceiveBuffer = 4096;
constexpr int kSocketReceiveBuffer = 204800;
constexpr int kMaxJsonDepth = 32;
// Sent in requests and compared with the version of each answer; a difference is logged but the
// answer is still used.
constexpr std::uint32_t kDiscoveryVersion = 3;
// The longest single wait in poll, and so about the longest a quiet run goes between two
// interruption checks.
constexpr std::chrono::milliseconds kPollStep{100};
// Bounds one onReceive call, so a flooded socket cannot hold up the other sockets or the check of
// the window.
constexpr int kDatagramsPerReceive = 64;

bool isLoopbackText(const std::string& address) {
  // rfind with position 0 can match only at the start, which makes it a prefix test.
  return address.rfind("127.", 0) == 0 || address == "::1";
}

// Throws for a text that is not a dotted IPv4 address, host names and IPv6 included.
sockaddr_in ipv4Endpoint(const std::string& address, std::uint16_t port) {
  sockaddr_in endpoint{};
  endpoint.sin_family = AF_INET;
  endpoint.sin_port = htons(port);
  if (inet_pton(AF_INET, address.c_str(), &endpoint.sin_addr) != 1) {
    BOOST_THROW_EXCEPTION(QVAPIException("Discovery address '" + address +
                                         "' is no IPv4 address."));
  }
  return endpoint;
}

std::string senderText(const sockaddr_in& sender) {
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &sender.sin_addr, text, sizeof text);
  return text;
}

}  // namespace

// Parsed into a tree whose objects are node maps, then copied into the
// ordered tree: the ordered tree's member vectors would grow member by
// member as the parser adds them, copying their members and dropping the old
// ones, which takes memory and ends the process while memory runs out.
DiscoveryJson discovery::parseAnswerJson(const std::string& text) {
  using ParsedJson = nlohmann::json;
  // depth counts the containers around the event; a container that opens is
  // one level deeper than that, empty or not.
  const ParsedJson::parser_callback_t limitDepth =
      [](int depth, ParsedJson::parse_event_t event, ParsedJson&) {
        const bool opens = event == ParsedJson::parse_event_t::object_start ||
                           event == ParsedJson::parse_event_t::array_start;
        // The outermost object starts at depth 0 and counts as level 1. The 32nd nested container
        // starts at depth 31 and passes; the 33rd gives 33 and throws, which stops the parse
        // before the tree grows deeper.
        if (depth + (opens ? 1 : 0) > kMaxJsonDepth) {
          throw std::runtime_error("JSON nested deeper than " + std::to_string(kMaxJsonDepth) +
                                   " levels");
        }
        return true;
      };
  ParsedJson parsed = parseJsonTree<ParsedJson>(text, limitDepth);
  const DismantledOnExit<ParsedJson> dropped{parsed};
  if (!parsed.is_object()) {
    throw std::runtime_error("the JSON text is not an object");
  }
  return copyJsonTree<DiscoveryJson>(parsed);
}

// Takes one datagram and its bytes, or nothing. A refusal leaves the budget as it was: with 100
// bytes left, 150 are dropped, yet a later 80 still fit.
bool DiscoveryRunBudget::takeDatagram(std::size_t size) {
  if (datagrams == 0 || size > bytes) {
    ++droppedDatagrams;
    return false;
  }
  --datagrams;
  bytes -= size;
  return true;
}

// All or nothing, so a group of records is never kept in part; a refused group counts in full as
// dropped.
bool DiscoveryRunBudget::takeRecords(std::size_t count) {
  if (count > records) {
    droppedRecords += count;
    return false;
  }
  records -= count;
  return true;
}

void DiscoveryRunBudget::reportDropped() const {
  if (droppedDatagrams == 0 && droppedRecords == 0) {
    return;
  }
  logging::LogRecord(logging::warning)
      << "Discovery dropped " << droppedDatagrams << " datagrams and " << droppedRecords
      << " server and device records: one run keeps at most " << discovery::maxRunDatagrams
      << " datagrams of " << discovery::maxRunBytes << " bytes in all and "
      << discovery::maxRunRecords << " records.";
}

// JSON forbids a raw newline inside a string, so one between a quote and the next becomes a
// backslash and an n. Newlines outside quotes are plain white space and stay. After a quote
// without a partner the rest is copied unchanged.
std::string escapeQuotedNewlines(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t open = text.find('"', at);
    const std::size_t close = open == std::string::npos ? open : text.find('"', open + 1);
    if (close == std::string::npos) {
      out.append(text, at, std::string::npos);
      break;
    }
    out.append(text, at, open - at);
    for (std::size_t i = open; i <= close; ++i) {
      if (text[i] == '\n') {
        out += "\\n";
      } else {
        out += text[i];
      }
    }
    at = close + 1;
  }
  return out;
}

MulticastDiscoveryInterface::MulticastDiscoveryInterface(std::string localAddress,
                                                         unsigned multicastHops,
                                                         const DiscoveryMessage* request,
                                                         DiscoveryRunBudget* budget)
    : localAddress_(std::move(localAddress)),
      loopback_(isLoopbackText(localAddress_)),
      groupAddress_(loopback_ ? "127.0.0.1" : discovery::groupAddress),
      request_(request),
      budget_(budget != nullptr ? budget : &ownBudget_),
      multicastHops_(multicastHops) {}

MulticastDiscoveryInterface::~MulticastDiscoveryInterface() { close(); }

void MulticastDiscoveryInterface::bindSocket() {
  // Port 0 lets the system pick a free one. A bad address throws here, before a socket exists.
  const sockaddr_in local = ipv4Endpoint(localAddress_, 0);
  const auto fail = [&] {
    // Saved first, because logging may itself change errno.
    const int error = errno;
    logging::LogRecord(logging::error) << "Failed to bind socket for discovery on interface "
                                       << localAddress_ << ":0: " << std::strerror(error);
    close();
  };
  fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd_ < 0) {
    return fail();
  }
  // The system's default is one hop, so the option is set only for more. It is passed as one byte,
  // hence the cap at 255.
  if (multicastHops_ > 1) {
    const unsigned char hops = static_cast<unsigned char>(std::min(multicastHops_, 255u));
    if (::setsockopt(fd_, IPPROTO_IP, IP_MULTICAST_TTL, &hops, sizeof hops) != 0) {
      return fail();
    }
  }
  const int on = 1;
  if (::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &kSocketReceiveBuffer,
                   sizeof kSocketReceiveBuffer) != 0) {
    return fail();
  }
  if (::bind(fd_, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
    return fail();
  }
}

// Needs a socket opened by bindSocket. Datagrams left from an earlier request are dropped first. A
// failed send is only logged, and the socket stays open for receiving.
void MulticastDiscoveryInterface::sendRequest(std::uint16_t port) {
  datagrams_.clear();
  const std::string text = request_->serialize();
  const sockaddr_in target = ipv4Endpoint(groupAddress_, port);
  if (::sendto(fd_, text.data(), text.size(), 0, reinterpret_cast<const sockaddr*>(&target),
               sizeof target) < 0) {
    logging::LogRecord(logging::warning)
        << "Failed to send discovery request: " << std::strerror(errno);
  }
}

// Drains the non-blocking socket until it would block, fails or reaches the limit per call. An
// interrupted call is retried and counts towards that limit; an empty datagram is skipped.
void MulticastDiscoveryInterface::onReceive() {
  std::array<char, kReceiveBuffer> buffer;
  for (int taken = 0; fd_ >= 0 && taken < kDatagramsPerReceive; ++taken) {
    sockaddr_in sender{};
    socklen_t senderSize = sizeof sender;
    // A longer datagram is cut to the buffer and later fails to parse.
    const ssize_t n = ::recvfrom(fd_, buffer.data(), buffer.size(), 0,
                                 reinterpret_cast<sockaddr*>(&sender), &senderSize);
    if (n < 0) {
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        logging::LogRecord(logging::debug)
            << "Discovery receive on " << localAddress_ << " ended: " << std::strerror(errno);
        // Sets fd_ to -1, which ends the loop and tells discover to stop polling this socket.
        close();
      }
      if (errno != EINTR) {
        return;
      }
      continue;
    }
    if (n > 0) {
      storeDatagram(senderText(sender), std::string(buffer.data(), static_cast<std::size_t>(n)));
    }
  }
}

void MulticastDiscoveryInterface::storeDatagram(std::string sender, std::string text) {
  // A stray datagram must not end receiving: answers after it would be lost.
  if (text.empty() || text.front() != '{') {
    logging::LogRecord(logging::debug) << "Discovery datagram from " << sender
                                       << " does not start with '{'; dropped.";
    return;
  }
  // Asked only after the check of the first character, so stray datagrams use up nothing of the
  // run's budget.
  if (budget_->takeDatagram(text.size())) {
    datagrams_.emplace_front(std::move(sender), std::move(text));
  }
}

// An origin is what an answer claims as its address. It replaces the sender's address only when
// the datagram came from loopback; otherwise a differing claim is logged and ignored.
std::string MulticastDiscoveryInterface::answerAddress(const std::string& sender,
                                                       const std::string& origin) const {
  if (origin.empty() || origin == sender) {
    return sender;
  }
  // Only this host may name another address: any other sender could
  // redirect clients to a host of its choosing.
  if (isLoopbackText(sender)) {
    return origin;
  }
  logging::LogRecord(logging::warning) << "Discovery answer from '" << sender
                                       << "' names origin '" << origin
                                       << "'; the sender's address is used.";
  return sender;
}

// Turns the stored datagrams into devices_ and servers_. The stored texts are used up, so a second
// call without new datagrams leaves both lists empty.
void MulticastDiscoveryInterface::processAnswers() {
  std::vector<DiscoveredDevice> devices;
  std::vector<DiscoveredServer> servers;
  for (const auto& [sender, text] : datagrams_) {
    // The try stands inside the loop, so a malformed datagram costs only itself and the remaining
    // ones are still read.
    try {
      DiscoveryJson object = discovery::parseAnswerJson(escapeQuotedNewlines(text));
      const DismantledOnExit<DiscoveryJson> dropped{object};
      const DiscoveryHeader header = parseDiscoveryHeader(object);
      // Checked on the header alone, so records are not built for messages that are no answers.
      if (header.kind != DiscoveryMessageKind::Answer) {
        continue;
      }
      const DiscoveryAnswer answer = parseDiscoveryAnswer(object);
      // Skips answers to other requests, such as those of another client or an earlier run.
      if (answer.id != request_->id) {
        continue;
      }
      if (answer.version < kDiscoveryVersion) {
        logging::LogRecord(logging::debug) << "Discovery answer sent by an outdated server";
      } else if (answer.version > kDiscoveryVersion) {
        logging::LogRecord(logging::debug)
            << "Discovery answer sent by a newer server. Please upgrade client.";
      }
      const std::string address = answerAddress(sender, header.origin);
      if ((request_->sections() & devicesSection) != 0) {
        for (DiscoveredDevice device : answer.devices) {
          if (!budget_->takeRecords(1)) continue;
          device.setAddress(address);
          devices.push_back(std::move(device));
        }
      }
      if ((request_->sections() & serversSection) != 0) {
        for (DiscoveredServer server : answer.servers) {
          // A server is charged together with its devices: one with 3 devices takes 4 records, or
          // is left out whole.
          if (!budget_->takeRecords(1 + server.devices.size())) continue;
          // The addresses the server reported give way to the one answerAddress settled on.
          server.clearAddresses();
          server.addAddress(address);
          servers.push_back(std::move(server));
        }
      }
    } catch (const std::exception& e) {
      logging::LogRecord(logging::error) << "Error parsing discovery JSON: " << e.what();
    }
  }
  datagrams_.clear();
  devices_ = std::move(devices);
  servers_ = std::move(servers);
}

// May be called repeatedly: the -1 makes later calls, the destructor's included, do nothing.
void MulticastDiscoveryInterface::close() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

MulticastDiscovery::MulticastDiscovery()
    : MulticastDiscovery(discovery::allAddressKinds, discovery::defaultPorts(), 1) {}

// The host name is asked for once, here, so an error from getHostName comes out of the
// constructor.
MulticastDiscovery::MulticastDiscovery(std::uint32_t addressKinds,
                                       std::vector<std::uint16_t> ports, unsigned multicastHops,
                                       DiscoveryRunBudget runBudget)
    : addressKinds_(addressKinds),
      ports_(std::move(ports)),
      hostName_(getHostName()),
      multicastHops_(multicastHops),
      runBudget_(runBudget) {}

// Sets the servers section with no ids, so the request carries an empty "servers" array.
void MulticastDiscovery::findAll(std::chrono::milliseconds window) {
  discover(serversSection, {}, {}, window);
}

void MulticastDiscovery::find(const std::string& deviceId, std::chrono::milliseconds window) {
  discover(serversSection, {deviceId}, {}, window);
}

// A fresh random part for each run keeps late answers to an earlier run from matching.
std::string MulticastDiscovery::makeRequestId() {
  boost::uuids::random_generator generate;
  return hostName_ + "-" + boost::uuids::to_string(generate());
}

void MulticastDiscovery::discover(std::uint32_t sections, std::vector<std::string> deviceIds,
                                  std::vector<std::string> serverIds,
                                  std::chrono::milliseconds window) {
  std::vector<std::string> addresses;
  // Neither IPv6 nor host names are asked for, so the texts are IPv4 addresses, as ipv4Endpoint
  // demands.
  for (const LocalAddress& local : getLocalAddresses(addressKinds_, IncludeLoopback)) {
    addresses.push_back(local.address);
  }
  if (addresses.empty()) {
    logging::LogRecord(logging::debug) << "No local adresses to discover on";
    return;
  }
  // The request and the budget stand before the interfaces because those keep pointers to both and
  // must be destroyed first.
  const DiscoveryMessage request(kDiscoveryVersion, makeRequestId(), sections, std::move(deviceIds),
                                 std::move(serverIds));
  // A copy, so each run starts with the full budget.
  DiscoveryRunBudget budget = runBudget_;
  const Interfaces interfaces = openInterfaces(request, addresses, &budget);
  std::vector<pollfd> fds;
  for (const auto& interface : interfaces) {
    // fds[i] and interfaces[i] belong together; the receive loop relies on the equal order.
    fds.push_back({interface->fd(), POLLIN, 0});
  }
  const auto start = std::chrono::steady_clock::now();
  // Runs for the whole window, however early answers arrive. The steady clock keeps changes of the
  // system time from stretching or cutting it.
  for (;;) {
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start);
    if (elapsed >= window) {
      break;
    }
    threading::checkInterruption();
    // A window of 250 ms is waited out in steps of about 100, 100 and 50 ms when nothing arrives.
    // A timeout and an interrupted poll both just go round again.
    const auto wait = std::min(kPollStep, window - elapsed);
    if (::poll(fds.data(), fds.size(), static_cast<int>(wait.count())) > 0) {
      for (std::size_t i = 0; i < fds.size(); ++i) {
        // Error events count too: the receive call then picks up the error and closes the socket.
        if (fds[i].revents != 0) {
          interfaces[i]->onReceive();
          // If onReceive closed the socket this is now -1, which poll ignores. The old number
          // would be reported as invalid at once on each pass, or could by then belong to another
          // file.
          fds[i].fd = interfaces[i]->fd();
        }
      }
    }
  }
  for (const auto& interface : interfaces) {
    interface->close();
  }
  collectAnswers(interfaces);
  budget.reportDropped();
}

// Opens a socket for each pair of address and port, so 2 addresses and 3 ports give up to 6. Pairs
// whose socket cannot be set up are logged and left out.
MulticastDiscovery::Interfaces MulticastDiscovery::openInterfaces(
    const DiscoveryMessage& request, const std::vector<std::string>& addresses,
    DiscoveryRunBudget* budget) {
  Interfaces interfaces;
  for (const std::string& address : addresses) {
    // Called only for its exception: a text that is no IPv4 address ends the run before a socket
    // is opened for it.
    ipv4Endpoint(address, 0);
    for (std::uint16_t port : ports_) {
      auto interface =
          std::make_shared<MulticastDiscoveryInterface>(address, multicastHops_, &request, budget);
      interface->bindSocket();
      if (interface->isConnected()) {
        interface->sendRequest(port);
        interfaces.push_back(std::move(interface));
      } else {
        logging::LogRecord(logging::debug) << "Discovery interface " << address << " not connected";
      }
    }
  }
  return interfaces;
}

// Joins the results of the interfaces without removing duplicates, so a server that answered on
// two of them is listed twice.
void MulticastDiscovery::collectAnswers(const Interfaces& interfaces) {
  std::vector<DiscoveredDevice> devices;
  std::vector<DiscoveredServer> servers;
  for (const auto& interface : interfaces) {
    interface->processAnswers();
    const auto& d = interface->devices();
    const auto& s = interface->servers();
    const bool front = interface->isLoopback();
    // Loopback results go to the front, and a later loopback interface goes before an earlier one;
    // other results keep the order of the interfaces.
    devices.insert(front ? devices.begin() : devices.end(), d.begin(), d.end());
    servers.insert(front ? servers.begin() : servers.end(), s.begin(), s.end());
  }
  devices_ = std::move(devices);
  servers_ = std::move(servers);
}

}  // namespace qvn
