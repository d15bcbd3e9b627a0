#pragma once

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace qvn::test {

enum class PrivateNetwork { entered, forbidden, failed };

// Moves the calling thread (and the threads it starts later) into a network
// namespace of its own that holds only lo, brought up. Where the environment
// does not allow a namespace the answer is forbidden; why says what failed.
inline PrivateNetwork enterPrivateNetwork(std::string& why) {
  if (::unshare(CLONE_NEWNET) != 0) {
    why = std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno);
    return PrivateNetwork::forbidden;
  }
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq request{};
  std::strcpy(request.ifr_name, "lo");
  bool up = fd >= 0 && ::ioctl(fd, SIOCGIFFLAGS, &request) == 0;
  if (up) {
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
    up = ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
  }
  if (!up) {
    why = std::string("bringing lo up: ") + std::strerror(errno);
  }
  if (fd >= 0) ::close(fd);
  return up ? PrivateNetwork::entered : PrivateNetwork::failed;
}

}  // namespace qvn::test
