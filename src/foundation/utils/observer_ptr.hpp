#pragma once

#include <boost/throw_exception.hpp>

#include "foundation/exception.hpp"

namespace qvn {

// A pointer that owns nothing, handed to code that must not keep or free
// what it points at; using an empty one throws instead of crashing.
template <class T>
class ObserverPtr {
 public:
  ObserverPtr() = default;
  explicit ObserverPtr(T* pointer) : pointer_(pointer) {}

  T* operator->() const { return &**this; }
  T& operator*() const {
    if (pointer_ == nullptr) {
      BOOST_THROW_EXCEPTION(Exception("Attempt to use uninitialized ObserverPtr"));
    }
    return *pointer_;
  }
  T* get() const { return pointer_; }
  explicit operator bool() const { return pointer_ != nullptr; }

 private:
  T* pointer_ = nullptr;
};

}  // namespace qvn
