/*
 * Opens a listening TCP socket that only this machine can reach and reports the port it got.
 */
#include "simserver/loopback_listener.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "foundation/exception.hpp"

namespace qvn::simserver {
namespace {

constexpr int kBacklog = 64;

// Takes the error number as an argument because close may overwrite errno before the message is
// built.
[[noreturn]] void listenError(std::uint16_t port, int error, int descriptor) {
  if (descriptor >= 0) {
    ::close(descriptor);
  }
  BOOST_THROW_EXCEPTION(QVSocketException("Cannot listen on 127.0.0.1 port '" +
                                          std::to_string(port) + "': " + std::strerror(error)));
}

}  // namespace

// With port 0 the system chooses, and getsockname yields the real number, which replaces the
// caller's 0. On failure port keeps its value. The caller owns the returned descriptor and must
// close it.
int listenOnLoopback(std::uint16_t& port) {
  const int descriptor = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (descriptor < 0) {
    listenError(port, errno, descriptor);
  }
  const int on = 1;
  ::setsockopt(descriptor, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  if (::bind(descriptor, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      ::listen(descriptor, kBacklog) != 0 ||
      ::getsockname(descriptor, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    listenError(port, errno, descriptor);
  }
  port = ntohs(address.sin_port);
  return descriptor;
}

}  // namespace qvn::simserver
