#pragma once

#include <memory>
#include <utility>

namespace qvn {

// Base of classes whose objects live only in shared pointers (they hand out
// shared_from_this or are watched through weak pointers); create() is the way
// to make one. Holds no data.
template <class T>
class SharedMaker {
 public:
  virtual ~SharedMaker() = default;

  template <class... Args>
  static std::shared_ptr<T> create(Args&&... args) {
    return std::make_shared<T>(std::forward<Args>(args)...);
  }
};

}  // namespace qvn
