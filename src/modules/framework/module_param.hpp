#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "nodedata/path_node_map.hpp"
#include "nodedata/result_waves.hpp"

namespace qvn {

class QvNode;
class ModuleParam;

namespace detail {
class ModuleParamVisitor;
}

// Bits of ModuleParam::flags().
enum ModuleParamFlags : std::int32_t {
  Normal = 1,
  ReadOnly = 2,
  Deprecated = 4,
};

// A parameter's range. The texts, when set, replace the clamp warning's format:
// its "%s" placeholders take the parameter's name, the requested value and the limit.
template <class T>
struct ModuleParamLimits {
  T min;
  T max;
  const char* lowWarning = nullptr;
  const char* highWarning = nullptr;
};

// Text parameters have no range.
template <>
struct ModuleParamLimits<std::string> {};

// A parameter declaration that modules keep as constant data.
template <class T>
struct ModuleNode {
  std::string name;
  ModuleParamLimits<T> limits;
  T defaultValue;
  std::int32_t flags;
};

// Mirrors an accepted value into a member of the module; update reports
// whether that member changed and may rewrite the value it is given (the
// narrower integer bindings clamp it). Called under the parameter mutex.
template <class T>
class ModuleValueRefBase {
 public:
  virtual ~ModuleValueRefBase() = default;
  virtual bool update(T& value) = 0;
};

// Plain member of the value's own type; a change is any difference (NaN
// elements of a vector always differ), except for double members, where it
// is doubleValueChanged.
template <class T>
class ModuleValueRef : public ModuleValueRefBase<T> {
 public:
  explicit ModuleValueRef(T* member) : member_(member) {}
  bool update(T& value) override;

 private:
  T* member_;
};

// An integer member of type M mirrored from a 64-bit parameter. Unsigned
// members (32 or 64 bits) take the value clamped to 0 .. 2^32 - 1, written
// back into the parameter; a 32-bit signed member takes the low 32 bits and
// a bool member value != 0, both leaving the parameter as it is.
template <class M>
class ModuleValueIntRef : public ModuleValueRefBase<std::int64_t> {
 public:
  explicit ModuleValueIntRef(M* member) : member_(member) {}
  bool update(std::int64_t& value) override;

 private:
  M* member_;
};

// No member: every accepted value counts as a change.
template <class T>
class ModuleValueRefVoid : public ModuleValueRefBase<T> {
 public:
  bool update(T&) override { return true; }
};

std::unique_ptr<ModuleValueRefBase<std::int64_t>> makeBoolValueRef(bool* member);
std::unique_ptr<ModuleValueRefBase<std::string>> makeStringValueRef(std::string* member);
std::unique_ptr<ModuleValueRefBase<std::int64_t>> makeVoidValueRef();
// For a text that names a file or folder: one holding a NUL is refused as
// refuseNulInName refuses it, naming it `what` ("The save directory"), and
// the parameter keeps the text it had. Mirrors into member, or, without one
// (nullptr), counts every accepted text as a change.
std::unique_ptr<ModuleValueRefBase<std::string>> makeFileNameRef(std::string* member,
                                                                 std::string what);

template <class M>
std::unique_ptr<ModuleValueRefBase<std::int64_t>> makeIntValueRef(M* member) {
  return std::make_unique<ModuleValueIntRef<M>>(member);
}
template <class T>
std::unique_ptr<ModuleValueRefBase<T>> makeValueRef(T* member) {
  return std::make_unique<ModuleValueRef<T>>(member);
}

// True when |a - b| > 1e-12 * |b|, or exactly one of them is NaN, or exactly
// one is infinite (so two NaNs are equal, and so are +inf and -inf).
bool doubleValueChanged(double a, double b);

// The parameter-map key of a path given to a module call: the first
// "<moduleName>/" is removed, the rest lower-cased, and "/" put in front.
std::string makeModuleParamPath(const std::string& moduleName, const std::string& path);

// One module parameter. Values are stored under the module's parameter mutex
// (shared by all its parameters, owned by the module); the change callback
// runs afterwards on the setting thread, outside the mutex. Readers,
// makeNode and readIfChanged take no lock: module code reads on the module
// thread, and the module's get and read hold the mutex around them. The
// subscription flag and the change counters are atomic, because the worker
// sets and tests them while API threads subscribe and read.
class ModuleParam {
 public:
  using Callback = std::function<void()>;

  // The name is stored with a leading "/".
  ModuleParam(std::mutex* mutex, const std::string& name, std::int32_t flags, Callback onChange);
  virtual ~ModuleParam();
  ModuleParam(const ModuleParam&) = delete;
  ModuleParam& operator=(const ModuleParam&) = delete;

  // A new node with the current value, timestamp 0, not timestamped.
  virtual std::shared_ptr<QvNode> makeNode() const = 0;
  virtual std::string typeName() const = 0;
  virtual void accept(detail::ModuleParamVisitor& visitor);
  // The numeric sets of the kind; suppressCallback keeps onChange from running.
  virtual void set(std::int64_t value, bool suppressCallback) = 0;
  virtual void set(double value, bool suppressCallback) = 0;

  // Module-side sets: the deprecation warning, then set with the callback.
  void setInt(std::int64_t value);
  void setDouble(double value);

  const std::string& name() const { return name_; }
  std::int32_t flags() const { return flags_; }
  bool isReadOnly() const { return (flags_ & ReadOnly) != 0; }
  bool isSubscribed() const { return subscribed_; }
  bool isChanged() const { return changeSeq_ >= readSeq_; }
  void subscribe() { subscribed_ = true; }
  void unsubscribe() { subscribed_ = false; }
  // When subscribed and changed, puts a new node under the name, stamped
  // with the read count + 1; every read of a subscribed parameter counts.
  void readIfChanged(PathNodeMap& tree);

 protected:
  std::mutex& mutex() const { return *mutex_; }
  void addFlags(std::int32_t flags) { flags_ |= flags; }
  void warnIfDeprecated() const;
  void markChanged() { changeSeq_ = readSeq_.load(); }
  void notifyChange(bool memberChanged, bool suppressCallback) const;
  // Stores the value under the mutex and mirrors it through the binding
  // (none: no mirror); true when the member changed. The change is marked
  // under the mutex that reads hold: marked after it, a read in between
  // would count past the mark and the change would never be read.
  template <class V>
  bool storeLocked(V& slot, V value, ModuleValueRefBase<V>* binding, bool changed = true) {
    std::lock_guard<std::mutex> lock(*mutex_);
    slot = std::move(value);
    if (changed) {
      markChanged();
    }
    return binding != nullptr && binding->update(slot);
  }
  // The whole-value set of the text and vector kinds.
  template <class V>
  void replaceValue(V& slot, V value, ModuleValueRefBase<V>* binding, bool suppressCallback) {
    warnIfDeprecated();
    if (value == slot) {
      return;
    }
    const bool memberChanged = storeLocked(slot, std::move(value), binding);
    notifyChange(memberChanged, suppressCallback);
  }
  // Logs the clamp warning for a requested value (already as text).
  void warnClamped(const std::string& requested, const std::string& limit,
                   const char* format) const;

 private:
  std::mutex* mutex_;
  std::string name_;
  std::int32_t flags_;
  std::atomic<bool> subscribed_{false};
  std::atomic<std::uint64_t> changeSeq_{0};
  std::atomic<std::uint64_t> readSeq_{0};
  Callback onChange_;
};

using ModuleParamMap = std::map<std::string, std::shared_ptr<ModuleParam>>;

class ModuleParamInt : public ModuleParam {
 public:
  ModuleParamInt(std::mutex* mutex, const std::string& name, ModuleParamLimits<std::int64_t> limits,
                 std::int64_t defaultValue,
                 std::unique_ptr<ModuleValueRefBase<std::int64_t>> binding, Callback onChange,
                 std::int32_t flags);

  std::shared_ptr<QvNode> makeNode() const override;
  std::string typeName() const override;
  void accept(detail::ModuleParamVisitor& visitor) override;
  void set(std::int64_t value, bool suppressCallback) override;
  // Truncated toward zero; a value beyond the 64-bit range (infinities
  // included) clamps to the nearer limit with the clamp warning. NaN throws.
  void set(double value, bool suppressCallback) override;
  // set without the deprecation warning.
  void setSilent(std::int64_t value) { set(value, true); }
  // Stores and marks changed: no limits, no binding, no callback, no warning.
  void setInternal(std::int64_t value);

  std::int64_t getInt() const { return value_; }
  double getAsDouble() const { return static_cast<double>(value_); }

 private:
  void store(std::int64_t value, bool suppressCallback);

  std::int64_t value_;
  ModuleParamLimits<std::int64_t> limits_;
  std::unique_ptr<ModuleValueRefBase<std::int64_t>> binding_;
};

class ModuleParamDouble : public ModuleParam {
 public:
  ModuleParamDouble(std::mutex* mutex, const std::string& name, ModuleParamLimits<double> limits,
                    double defaultValue, std::unique_ptr<ModuleValueRefBase<double>> binding,
                    Callback onChange, std::int32_t flags);

  std::shared_ptr<QvNode> makeNode() const override;
  std::string typeName() const override;
  void accept(detail::ModuleParamVisitor& visitor) override;
  void set(std::int64_t value, bool suppressCallback) override;
  void set(double value, bool suppressCallback) override;
  void setSilent(double value) { set(value, true); }

  double getDouble() const { return value_; }

 private:
  double value_;
  ModuleParamLimits<double> limits_;
  std::unique_ptr<ModuleValueRefBase<double>> binding_;
};

class ModuleParamString : public ModuleParam {
 public:
  ModuleParamString(std::mutex* mutex, const std::string& name, std::string defaultValue,
                    std::unique_ptr<ModuleValueRefBase<std::string>> binding, Callback onChange,
                    std::int32_t flags);

  std::shared_ptr<QvNode> makeNode() const override;
  std::string typeName() const override;
  void accept(detail::ModuleParamVisitor& visitor) override;
  // The number as default-formatted text.
  void set(std::int64_t value, bool suppressCallback) override;
  void set(double value, bool suppressCallback) override;
  void set(std::string value, bool suppressCallback);
  void setString(std::string value) { set(std::move(value), false); }

  std::string getString() const { return value_; }

 private:
  std::string value_;
  std::unique_ptr<ModuleValueRefBase<std::string>> binding_;
};

// A result wave of an advisor; always read-only, numeric sets do nothing.
class ModuleParamCoreAdvisorWave : public ModuleParam {
 public:
  ModuleParamCoreAdvisorWave(std::mutex* mutex, const std::string& name, Callback onChange,
                             std::int32_t flags);

  // One chunk holding the wave, its header flagged 0x10.
  std::shared_ptr<QvNode> makeNode() const override;
  std::string typeName() const override;
  void accept(detail::ModuleParamVisitor& visitor) override;
  void set(std::int64_t, bool) override {}
  void set(double, bool) override {}
  // Takes the wave over; a wave of millions of samples is moved, not copied.
  void setWave(CoreAdvisorWave wave);
  // No lock: for the module thread, which alone sets the wave.
  const CoreAdvisorWave& getWave() const { return value_; }

 private:
  CoreAdvisorWave value_;
};

// A vector parameter over double, float, uint64, uint32, uint16 or uint8.
template <class T>
class ModuleParamVector : public ModuleParam {
 public:
  ModuleParamVector(std::mutex* mutex, const std::string& name, std::vector<T> defaultValue,
                    std::unique_ptr<ModuleValueRefBase<std::vector<T>>> binding, Callback onChange,
                    std::int32_t flags);

  std::shared_ptr<QvNode> makeNode() const override;
  std::string typeName() const override;
  void accept(detail::ModuleParamVisitor& visitor) override;
  // Every element takes the number; nothing is marked and no callback runs.
  void set(std::int64_t value, bool suppressCallback) override;
  void set(double value, bool suppressCallback) override;
  // Stores a vector that differs from the current one (element-wise ==, so a
  // NaN always differs and -0.0 equals 0.0).
  void set(std::vector<T> values, bool suppressCallback);

  std::vector<T> getVector() const { return value_; }

 private:
  void fill(T element);

  std::vector<T> value_;
  std::unique_ptr<ModuleValueRefBase<std::vector<T>>> binding_;
};

extern template class ModuleParamVector<double>;
extern template class ModuleParamVector<float>;
extern template class ModuleParamVector<std::uint64_t>;
extern template class ModuleParamVector<std::uint32_t>;
extern template class ModuleParamVector<std::uint16_t>;
extern template class ModuleParamVector<std::uint8_t>;

// What module constructors create their parameters with: each maker builds
// the parameter, registers it (subscribed) in the module's map, replacing a
// parameter of the same name, and returns it. Owns neither map nor mutex.
class ModuleParamFactory {
 public:
  using Callback = ModuleParam::Callback;
  using IntLimits = ModuleParamLimits<std::int64_t>;
  using DoubleLimits = ModuleParamLimits<double>;

  ModuleParamFactory(ModuleParamMap* parameters, std::mutex* parameterMutex)
      : parameters_(parameters), mutex_(parameterMutex) {}

  std::shared_ptr<ModuleParamInt> makeIntParam(
      const std::string& name, IntLimits limits, std::int64_t defaultValue,
      std::unique_ptr<ModuleValueRefBase<std::int64_t>> binding, Callback onChange = {},
      std::int32_t flags = Normal);
  std::shared_ptr<ModuleParamInt> makeUIntParam(
      const std::string& name, IntLimits limits, std::uint32_t defaultValue,
      std::unique_ptr<ModuleValueRefBase<std::int64_t>> binding, Callback onChange = {},
      std::int32_t flags = Normal);
  // Bound to the member; its current value is the default.
  std::shared_ptr<ModuleParamInt> makeUIntParam(const std::string& name, IntLimits limits,
                                                std::uint32_t* member, Callback onChange = {},
                                                std::int32_t flags = Normal);
  std::shared_ptr<ModuleParamInt> makeBoolParam(
      const std::string& name, IntLimits limits, bool defaultValue,
      std::unique_ptr<ModuleValueRefBase<std::int64_t>> binding, Callback onChange = {},
      std::int32_t flags = Normal);
  std::shared_ptr<ModuleParamInt> makeBoolParam(const std::string& name, IntLimits limits,
                                                bool* member, Callback onChange = {},
                                                std::int32_t flags = Normal);
  std::shared_ptr<ModuleParamDouble> makeDoubleParam(
      const std::string& name, DoubleLimits limits, double defaultValue,
      std::unique_ptr<ModuleValueRefBase<double>> binding, Callback onChange = {},
      std::int32_t flags = Normal);
  std::shared_ptr<ModuleParamString> makeStringParam(
      const std::string& name, const std::string& defaultValue,
      std::unique_ptr<ModuleValueRefBase<std::string>> binding, Callback onChange = {},
      std::int32_t flags = Normal);
  std::shared_ptr<ModuleParamString> makeStringParam(const std::string& name, std::string* member,
                                                     Callback onChange = {},
                                                     std::int32_t flags = Normal);
  std::shared_ptr<ModuleParamInt> makeVoidIntParam(const std::string& name, IntLimits limits,
                                                   std::int64_t defaultValue,
                                                   Callback onChange = {},
                                                   std::int32_t flags = Normal);
  std::shared_ptr<ModuleParamDouble> makeVoidDoubleParam(const std::string& name,
                                                         DoubleLimits limits, double defaultValue,
                                                         Callback onChange = {},
                                                         std::int32_t flags = Normal);
  std::shared_ptr<ModuleParamString> makeVoidStringParam(const std::string& name,
                                                         const std::string& defaultValue,
                                                         Callback onChange = {},
                                                         std::int32_t flags = Normal);
  std::shared_ptr<ModuleParamCoreAdvisorWave> makeWaveParam(const std::string& name,
                                                            std::int32_t flags = Normal);
  template <class T>
  std::shared_ptr<ModuleParamVector<T>> makeVectorParam(
      const std::string& name, std::vector<T> defaultValue,
      std::unique_ptr<ModuleValueRefBase<std::vector<T>>> binding, Callback onChange = {},
      std::int32_t flags = Normal) {
    auto param = std::make_shared<ModuleParamVector<T>>(
        mutex_, name, std::move(defaultValue), std::move(binding), std::move(onChange), flags);
    addParam(param);
    return param;
  }

  void addParam(const std::shared_ptr<ModuleParam>& param);

 private:
  ModuleParamMap* parameters_;
  std::mutex* mutex_;
};

}  // namespace qvn
