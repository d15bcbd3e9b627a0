#pragma once

#include <exception>

#include <kj/memory.h>

#include "foundation/exception_text.hpp"

namespace qvn::kj_asio {

// Owns one event-loop object and disposes of it without letting a failure of
// the disposal leave the destructor: the failure is logged instead.
template <class T>
class DestructorCatcher {
 public:
  explicit DestructorCatcher(kj::Own<T> held) : held_(kj::mv(held)) {}
  DestructorCatcher(DestructorCatcher&&) = default;
  DestructorCatcher& operator=(DestructorCatcher&&) = delete;
  ~DestructorCatcher() {
    if (held_.get() == nullptr) {
      return;
    }
    kj::Own<T> disposing = kj::mv(held_);
    try {
      disposing = nullptr;
    } catch (...) {
      logException(std::current_exception(), "DestructorCatcher dtor");
    }
  }

  T& operator*() const { return *held_; }

 private:
  // Like a plain pointer, the holder's constness does not reach the object.
  mutable kj::Own<T> held_;
};

}  // namespace qvn::kj_asio
