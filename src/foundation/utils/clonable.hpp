#pragma once

#include <memory>

namespace qvn::utils {

// Base of interfaces whose objects are copied through a base pointer: clone
// returns a new, independent copy of the whole object.
template <class T>
class Clonable {
 public:
  virtual std::unique_ptr<T> clone() const = 0;
  virtual ~Clonable() = default;
};

// Puts a clone of the source's object into the destination and returns the
// destination; an empty source leaves the destination empty.
template <class T>
std::unique_ptr<T>& cloneInto(std::unique_ptr<T>& destination, const std::unique_ptr<T>& source) {
  destination = source ? source->clone() : nullptr;
  return destination;
}

}  // namespace qvn::utils
