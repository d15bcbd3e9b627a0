#pragma once

#include <utility>

namespace qvn::utils {

// A value of T that the tag makes a type of its own, so that two ids of the
// same representation cannot be swapped by mistake.
template <class T, class Tag>
class TypedValue {
 public:
  TypedValue() = default;
  explicit TypedValue(T value) : value_(std::move(value)) {}

  const T& value() const { return value_; }

  friend bool operator==(const TypedValue& a, const TypedValue& b) { return a.value_ == b.value_; }
  friend bool operator!=(const TypedValue& a, const TypedValue& b) { return !(a == b); }
  friend bool operator<(const TypedValue& a, const TypedValue& b) { return a.value_ < b.value_; }

 private:
  T value_{};
};

}  // namespace qvn::utils
