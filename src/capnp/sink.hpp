#pragma once

namespace qvn {

// Receives values one at a time. A value may be valid only during the call:
// the receiver copies what it keeps.
template <class T>
class Sink {
 public:
  virtual void put(const T& value) = 0;
  virtual ~Sink() = default;
};

}  // namespace qvn
