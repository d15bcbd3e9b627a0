#pragma once

#include <exception>
#include <memory>
#include <utility>

#include "foundation/exception_text.hpp"

namespace qvn::threading {

// The sharers' handle of a runnable whose thread must end with them: held by
// std::shared_ptr, and when the last sharer goes, its destructor stops and
// joins the runnable (errors are logged, never thrown).
template <class T>
class RunnableOwner {
 public:
  explicit RunnableOwner(std::shared_ptr<T> runnable) : runnable_(std::move(runnable)) {}
  ~RunnableOwner() {
    if (!runnable_) {
      return;
    }
    try {
      runnable_->join();
    } catch (...) {
      logException(std::current_exception(), "RunnableOwner dtor");
    }
  }
  RunnableOwner(const RunnableOwner&) = delete;
  RunnableOwner& operator=(const RunnableOwner&) = delete;

  T& operator*() const { return *runnable_; }
  T* operator->() const { return runnable_.get(); }

 private:
  std::shared_ptr<T> runnable_;
};

}  // namespace qvn::threading
