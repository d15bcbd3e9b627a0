#pragma once

#include <cstddef>
#include <memory>

#include <kj/async.h>

namespace qvn::kj_asio {

// A broadcast signal inside one kj event loop: fire resumes every waiter that
// waits at that moment; a later wait waits for the next fire. Waiters still
// pending when the signal is destroyed fail with "Awaited value will not be
// produced.". A moved-from signal refuses wait and fire with Exception. No
// lock: every operation runs on the loop's thread.
class KjSignal {
 public:
  class Node;

  KjSignal();
  ~KjSignal();
  KjSignal(KjSignal&& other) noexcept;
  KjSignal& operator=(KjSignal&&) = delete;

  kj::Promise<void> wait();
  void fire();
  // Waiters that wait at this moment.
  std::size_t waiterCount() const;

 private:
  struct List;
  List& list() const;
  std::unique_ptr<List> list_;
};

}  // namespace qvn::kj_asio
