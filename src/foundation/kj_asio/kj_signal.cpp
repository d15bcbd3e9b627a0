/*
 * Keeps the waiting promises in an intrusive linked list and settles them oldest first. Each wait
 * makes a promise whose adapter, a Node, appends itself to the list; fire and the destructor
 * unlink a node before they fulfill or reject it. Dropping a promise destroys its node, which
 * unlinks itself if it is still linked.
 */
#include "foundation/kj_asio/kj_signal.hpp"

#include <cstddef>
#include <exception>

#include "foundation/exception.hpp"
#include "foundation/exception_text.hpp"
#include "foundation/kj_asio/detail/not_produced.hpp"

namespace qvn::kj_asio {

struct KjSignal::List {
  // last holds the address of the pointer that the next node goes into: &first when empty,
  // otherwise the tail's next_. It can point into the List itself, so the List must stay at one
  // address; the heap allocation ensures that when a signal moves.
  Node* first = nullptr;
  Node** last = &first;
  std::size_t count = 0;
};

// The adapter of one waiting promise, linked into the signal's list until the
// signal resolves it or the promise is dropped.
class KjSignal::Node {
 public:
  Node(kj::PromiseFulfiller<void>& fulfiller, List& list) : fulfiller_(fulfiller), list_(&list) {
    prev_ = list.last;
    *list.last = this;
    list.last = &next_;
    ++list.count;
  }
  ~Node() {
    try {
      unlink();
    } catch (...) {
      logException(std::current_exception(), "KjSignal::Node dtor");
    }
  }
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;

  kj::PromiseFulfiller<void>& fulfiller() { return fulfiller_; }

  void unlink() {
    // A null prev_ marks a node already unlinked, so the destructor's call after a fire leaves
    // count alone.
    if (prev_ == nullptr) {
      return;
    }
    *prev_ = next_;
    if (next_ != nullptr) {
      next_->prev_ = prev_;
    } else {
      list_->last = prev_;
    }
    prev_ = nullptr;
    next_ = nullptr;
    --list_->count;
  }

 private:
  kj::PromiseFulfiller<void>& fulfiller_;
  Node* next_ = nullptr;
  Node** prev_ = nullptr;
  List* list_;
};

KjSignal::KjSignal() : list_(std::make_unique<List>()) {}

KjSignal::KjSignal(KjSignal&& other) noexcept = default;

KjSignal::~KjSignal() {
  if (!list_) {
    return;
  }
  const kj::Exception orphaned = detail::notProduced(__FILE__, __LINE__);
  while (Node* node = list_->first) {
    node->unlink();
    node->fulfiller().reject(kj::cp(orphaned));
  }
}

KjSignal::List& KjSignal::list() const {
  if (!list_) {
    BOOST_THROW_EXCEPTION(Exception("The signal was moved from: it has no waiters to resume."));
  }
  return *list_;
}

kj::Promise<void> KjSignal::wait() { return kj::newAdaptedPromise<void, Node>(list()); }

void KjSignal::fire() {
  List& waiters = list();
  // Fulfilling only schedules the continuation, so a wait made by resumed code comes after this
  // loop.
  while (Node* node = waiters.first) {
    node->unlink();
    node->fulfiller().fulfill();
  }
}

std::size_t KjSignal::waiterCount() const { return list().count; }

}  // namespace qvn::kj_asio
