#pragma once

#include <exception>

namespace qvn::utils {

// One side of a one-shot hand-over: the producer either fulfils it with a value
// or rejects it with an exception, once.
template <class T>
class FulfillerImpl {
 public:
  virtual ~FulfillerImpl() = default;
  virtual void fulfill(T value) = 0;
  virtual void reject(std::exception_ptr exception) = 0;
};

}  // namespace qvn::utils
