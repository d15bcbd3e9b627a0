#pragma once

#include <cstdint>
#include <deque>
#include <exception>
#include <mutex>

#include "foundation/threading/exception_handler.hpp"

namespace qvn::threading {

// Keeps exceptions of worker threads until an API thread collects them, oldest
// first. Holds at most maxCount; while full or closed, new exceptions are
// dropped, and so is a null pointer. Every operation may be called from any thread.
class ExceptionCarrier : public ExceptionHandler {
 public:
  explicit ExceptionCarrier(std::uint64_t maxCount);

  void handleException(const std::exception_ptr& exception) override;
  // The oldest stored exception, removed; null when none is stored.
  std::exception_ptr takePending();
  // Rethrows the oldest stored exception after removing it; returns when none.
  void rethrowPending();
  // Discards every stored exception and accepts new ones again.
  void reopen();
  // Stops accepting exceptions; stored ones stay.
  void close();

 private:
  const std::uint64_t maxCount_;
  std::deque<std::exception_ptr> pending_;
  std::mutex mutex_;
  bool closed_ = false;
};

}  // namespace qvn::threading
