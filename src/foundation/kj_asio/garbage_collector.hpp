#pragma once

#include <memory>
#include <utility>

#include <kj/async.h>

#include "foundation/kj_asio/destructor_catcher.hpp"

namespace qvn::kj_asio {

// Points at an object that a GarbageCollector keeps; may be dereferenced and
// destroyed on any thread while the object is only read. Its destruction lets
// the object go, and the collector destroys it later on its loop thread.
template <class T>
class CrossThreadUniquePtr {
 public:
  CrossThreadUniquePtr(T* object, kj::Own<kj::CrossThreadPromiseFulfiller<void>> release)
      : object_(object), release_(kj::mv(release)) {}
  CrossThreadUniquePtr(CrossThreadUniquePtr&& other) noexcept
      : object_(std::exchange(other.object_, nullptr)), release_(kj::mv(other.release_)) {}
  CrossThreadUniquePtr& operator=(CrossThreadUniquePtr&&) = delete;
  // The release logs its failure instead of throwing.
  ~CrossThreadUniquePtr() noexcept {}

  T& operator*() const { return *object_; }
  T* operator->() const { return object_; }
  T* get() const { return object_; }

 private:
  T* object_;
  DestructorCatcher<kj::CrossThreadPromiseFulfiller<void>> release_;
};

// Keeps objects that other threads use until they let them go, and destroys
// them on the thread of its event loop. An object outlives the collector (and
// the connection that made it) while it is held, so that a holder never reads
// freed memory; it dies with the event loop at the latest. Used on the thread
// of its event loop.
class GarbageCollector {
 public:
  template <class T>
  CrossThreadUniquePtr<T> doTakeIntoCustody(std::unique_ptr<T> object) {
    auto released = kj::newPromiseAndCrossThreadFulfiller<void>();
    T* held = object.get();
    released.promise.then([] {}, [](kj::Exception&&) {})
        .attach(kj::mv(object))
        .detach([](kj::Exception&&) {});
    return CrossThreadUniquePtr<T>(held, kj::mv(released.fulfiller));
  }
};

}  // namespace qvn::kj_asio
