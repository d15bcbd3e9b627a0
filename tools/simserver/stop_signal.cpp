/*
 * Pairs an atomic flag with an eventfd so that a stop can be both queried and polled for. Nothing
 * reads the eventfd, so once written it stays readable and ends every later wait at once.
 */
#include "simserver/stop_signal.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <system_error>

namespace qvn::simserver {

StopSignal::StopSignal() : eventFd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (eventFd_ < 0) {
    throw std::system_error(errno, std::generic_category(), "eventfd");
  }
}

StopSignal::~StopSignal() { ::close(eventFd_); }

void StopSignal::set() {
  // Set before the write, so that a thread woken by the eventfd finds the flag true.
  set_ = true;
  const std::uint64_t one = 1;
  // The counter only grows; a failed write means it is set already.
  [[maybe_unused]] const auto written = ::write(eventFd_, &one, sizeof(one));
}

bool StopSignal::isSet() const { return set_; }

bool StopSignal::waitReadable(int descriptor, std::chrono::milliseconds limit) const {
  pollfd descriptors[] = {{eventFd_, POLLIN, 0}, {descriptor, POLLIN, 0}};
  const int count = descriptor < 0 ? 1 : 2;
  while (::poll(descriptors, count, static_cast<int>(limit.count())) < 0 && errno == EINTR) {
  }
  // The flag decides, not the poll result: a timeout and a readable descriptor both give false.
  return set_;
}

bool StopSignal::waitFor(std::chrono::milliseconds duration) const {
  return waitReadable(-1, duration);
}

}  // namespace qvn::simserver
