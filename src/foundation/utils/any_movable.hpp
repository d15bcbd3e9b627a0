#pragma once

#include <memory>
#include <type_traits>
#include <utility>

namespace qvn::utils {

// Keeps any movable object alive, with shared ownership, without naming its
// type; default-constructed it holds nothing.
class AnyMovable {
 public:
  AnyMovable() = default;
  template <class T, class = std::enable_if_t<!std::is_same_v<std::decay_t<T>, AnyMovable>>>
  explicit AnyMovable(T&& value)
      : held_(std::make_shared<std::decay_t<T>>(std::forward<T>(value))) {}

 private:
  std::shared_ptr<void> held_;
};

}  // namespace qvn::utils
