/*
 * Turns a host name and port into a connected kj stream in three steps: Asio looks the name up,
 * the chosen endpoint is rewritten as a raw socket address, and kj connects to that. Asio serves
 * only the lookup; the connection itself runs on the caller's kj loop. Lookup and connection
 * failures come back as exceptions held in the result, which leaves the promise unbroken.
 */
#include "foundation/kj_asio/connect.hpp"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <optional>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "foundation/exception.hpp"

namespace qvn::kj_asio {
namespace {

using Endpoint = boost::asio::ip::tcp::endpoint;
using StreamResult = utils::ts::ExceptionOr<kj::Own<kj::AsyncIoStream>>;

std::optional<Endpoint> resolve(const std::string& host, std::uint16_t port) {
  try {
    // The synchronous resolve does its work on the calling thread, so this context is never run.
    boost::asio::io_context context;
    boost::asio::ip::tcp::resolver resolver(context);
    const auto answers = resolver.resolve(boost::asio::ip::tcp::v4(), host, std::to_string(port));
    if (answers.empty()) {
      return std::nullopt;
    }
    return answers.begin()->endpoint();
  } catch (const boost::system::system_error&) {
    return std::nullopt;
  }
}

kj::Own<kj::NetworkAddress> convertAddress(kj::Network& network, const Endpoint& endpoint) {
  const auto address = endpoint.address();
  if (address.is_v4()) {
    sockaddr_in socketAddress{};
    socketAddress.sin_family = AF_INET;
    // Only the port needs htons, so that 80 is stored as bytes 00 50; to_bytes already gives the
    // address in network order.
    socketAddress.sin_port = htons(endpoint.port());
    const auto bytes = address.to_v4().to_bytes();
    std::memcpy(&socketAddress.sin_addr, bytes.data(), bytes.size());
    return network.getSockaddr(&socketAddress, sizeof(socketAddress));
  }
  if (address.is_v6()) {
    sockaddr_in6 socketAddress{};
    socketAddress.sin6_family = AF_INET6;
    socketAddress.sin6_port = htons(endpoint.port());
    const auto bytes = address.to_v6().to_bytes();
    std::memcpy(&socketAddress.sin6_addr, bytes.data(), bytes.size());
    return network.getSockaddr(&socketAddress, sizeof(socketAddress));
  }
  BOOST_THROW_EXCEPTION(Exception("Unsupported address family"));
}

}  // namespace

Hopefully<kj::Own<kj::AsyncIoStream>> connect(kj::Network& network, kj::StringPtr host,
                                              std::uint16_t port) {
  // An owned copy, because the failure handler may run after the caller's host text is gone.
  const std::string hostText = host.cStr();
  const std::optional<Endpoint> endpoint = resolve(hostText, port);
  if (!endpoint) {
    return StreamResult(std::make_exception_ptr(
        QVIOException("Unable to resolve server address '" + hostText + "'")));
  }
  kj::Own<kj::NetworkAddress> address = convertAddress(network, *endpoint);
  // The address is attached to the promise below, so it lives until the attempt settles.
  auto attempt = address->connect();
  return attempt
      .then([](kj::Own<kj::AsyncIoStream>&& stream) -> StreamResult { return kj::mv(stream); },
            [hostText, port](kj::Exception&&) -> StreamResult {
              return std::make_exception_ptr(QVIOConnectionResetException(
                  "Connection failed due to inaccessible port " + std::to_string(port) +
                  " on host '" + hostText + "'."));
            })
      .attach(kj::mv(address));
}

}  // namespace qvn::kj_asio
