/*
 * Implements module parameters: typed values that can be mirrored into plain members of a module
 * and are delivered as nodes once they have changed. ModuleParamFactory builds a parameter, whose
 * constructor pushes the default through its binding, and registers it as subscribed. A typical
 * set then runs in a fixed order: compare or clamp, store and mark under the shared mutex, let the
 * binding update the member and perhaps rewrite the stored value, release the mutex, and run the
 * callback if the binding reported a change. Two counters, one for changes and one for reads,
 * decide what readIfChanged delivers.
 */
#include "modules/framework/module_param.hpp"

#include <algorithm>
#include <boost/algorithm/string/case_conv.hpp>
#include <cmath>
#include <limits>
#include <locale>
#include <sstream>
#include <type_traits>
#include <utility>

#include "foundation/exception.hpp"
#include "foundation/logging/log_record.hpp"
#include "foundation/text_escaping.hpp"
#include "modules/framework/detail/element_conversion.hpp"
#include "modules/framework/detail/module_param_visitor.hpp"
#include "nodedata/chunk_header.hpp"
#include "nodedata/qv_data.hpp"

namespace qvn {
namespace {

constexpr const char* kClampFormat = "Module parameter %s clamped from %s to %s";
constexpr std::uint32_t kAdvisorWaveChunkFlag = 0x10;

// Formats with the stream defaults, so a double keeps six significant digits: 1234567.0 becomes
// "1.23457e+06". This affects the clamp warnings and also the text that a string parameter stores
// when it is set from a number.
template <class T>
std::string toText(const T& value) {
  std::ostringstream out;
  out << value;
  return out.str();
}

// Replaces the "%s" placeholders in order; surplus placeholders stay.
std::string formatPositional(const std::string& format, const std::vector<std::string>& args) {
  std::string out;
  std::size_t pos = 0;
  std::size_t next = 0;
  // Ends when either the arguments or the placeholders run out, so surplus arguments are dropped.
  // Only the format is searched, so a "%s" inside an inserted argument is not expanded.
  while (next < args.size()) {
    const std::size_t found = format.find("%s", pos);
    if (found == std::string::npos) {
      break;
    }
    out.append(format, pos, found - pos).append(args[next++]);
    // Skips the two characters of the placeholder. In kClampFormat the first one is found at 17,
    // so the search goes on from 19.
    pos = found + 2;
  }
  return out.append(format, pos, std::string::npos);
}

}  // namespace

template <class T>
bool ModuleValueRef<T>::update(T& value) {
  // Must be determined before the assignment below, which overwrites the old value. The member is
  // assigned even when the difference is too small to count as a change.
  bool changed;
  if constexpr (std::is_same_v<T, double>) {
    changed = doubleValueChanged(*member_, value);
  } else {
    changed = !(*member_ == value);
  }
  *member_ = value;
  return changed;
}

template <class M>
bool ModuleValueIntRef<M>::update(std::int64_t& value) {
  // Without this check, an unlisted type such as a 16-bit integer would fall into one of the
  // branches below and be narrowed there without notice.
  static_assert(std::is_same_v<M, bool> || std::is_same_v<M, std::int64_t> ||
                    std::is_same_v<M, std::int32_t> || std::is_same_v<M, std::uint32_t> ||
                    std::is_same_v<M, std::uint64_t>,
                "no integer binding for this member type");
  // Kept so that the change is judged in the member's own type, after conversion. A bool member
  // that is true stays true when the parameter goes from 1 to 2, so no change is reported and no
  // callback runs.
  const M old = *member_;
  if constexpr (std::is_same_v<M, bool>) {
    *member_ = value != 0;
  } else if constexpr (std::is_same_v<M, std::int32_t>) {
    // The low 32 bits; the parameter keeps what was set.
    *member_ = static_cast<std::int32_t>(static_cast<std::uint32_t>(value));
  } else if constexpr (std::is_unsigned_v<M>) {
    // Both unsigned widths hold 0 to 2^32 - 1, written back.
    value = std::clamp<std::int64_t>(value, 0, std::numeric_limits<std::uint32_t>::max());
    *member_ = static_cast<M>(value);
  } else {
    *member_ = value;
  }
  return old != *member_;
}

// The header only declares update, so these instantiations are the bindings that link. A
// makeValueRef or makeIntValueRef for another member type needs its own line here.
template class ModuleValueRef<std::string>;
template class ModuleValueRef<double>;
template class ModuleValueRef<std::vector<double>>;
template class ModuleValueRef<std::vector<float>>;
template class ModuleValueRef<std::vector<std::uint64_t>>;
template class ModuleValueRef<std::vector<std::uint32_t>>;
template class ModuleValueRef<std::vector<std::uint16_t>>;
template class ModuleValueRef<std::vector<std::uint8_t>>;
template class ModuleValueIntRef<std::int64_t>;
template class ModuleValueIntRef<std::int32_t>;
template class ModuleValueIntRef<std::uint32_t>;
template class ModuleValueIntRef<std::uint64_t>;
template class ModuleValueIntRef<bool>;

std::unique_ptr<ModuleValueRefBase<std::int64_t>> makeBoolValueRef(bool* member) {
  return makeIntValueRef(member);
}

std::unique_ptr<ModuleValueRefBase<std::string>> makeStringValueRef(std::string* member) {
  return makeValueRef(member);
}

// Not the same as passing no binding: storeLocked returns false for a null binding, so the
// callback would never run. This one returns true and lets it run.
std::unique_ptr<ModuleValueRefBase<std::int64_t>> makeVoidValueRef() {
  return std::make_unique<ModuleValueRefVoid<std::int64_t>>();
}

namespace {

// Binding for file and folder names that can undo a set. It needs the last accepted text for that,
// so without a module member it keeps its own copy, which the parameter's constructor fills by
// passing the default through update. member_ may point into the object itself, so a copied or
// moved instance would refer to the old one's text.
class FileNameRef : public ModuleValueRefBase<std::string> {
 public:
  FileNameRef(std::string* member, std::string what)
      : member_(member != nullptr ? member : &accepted_),
        alwaysChanged_(member == nullptr),
        what_(std::move(what)) {}

  bool update(std::string& value) override {
    if (value.find('\0') != std::string::npos) {
      // Restores before refusing, so the parameter's slot, which value refers to, holds the last
      // accepted text again whatever refuseNulInName does. With "/data" held, setting a text with
      // a NUL leaves "/data" in the parameter, and the rejected text is passed on from the local
      // copy.
      const std::string refused = std::exchange(value, *member_);
      refuseNulInName(refused, what_);
    }
    const bool changed = value != *member_;
    *member_ = value;
    return changed || alwaysChanged_;
  }

 private:
  // The comparison and fallback text when the module supplies no member; otherwise it stays empty.
  std::string accepted_;
  std::string* member_;
  bool alwaysChanged_;
  std::string what_;
};

}  // namespace

std::unique_ptr<ModuleValueRefBase<std::string>> makeFileNameRef(std::string* member,
                                                                 std::string what) {
  return std::make_unique<FileNameRef>(member, std::move(what));
}

bool doubleValueChanged(double a, double b) {
  // NaN needs its own test, because the comparison at the end is false for it and a step from NaN
  // to a number would pass as no change.
  if (std::isnan(a) || std::isnan(b)) {
    return std::isnan(a) != std::isnan(b);
  }
  // Infinity needs one too: for a finite a and an infinite b the last line would compare infinity
  // with infinity and report no change.
  if (std::isinf(a) || std::isinf(b)) {
    return std::isinf(a) != std::isinf(b);
  }
  // The tolerance scales with b, which callers pass as the new value: for b = 1000 it is 1e-9. For
  // b = 0 it is zero, so a nonzero a counts as changed, while 0 against 0 does not.
  return std::fabs(a - b) > 1e-12 * std::fabs(b);
}

std::string makeModuleParamPath(const std::string& moduleName, const std::string& path) {
  std::string key = path;
  const std::string prefix = moduleName + "/";
  // Matches the first occurrence anywhere in the path, not just at its start, and with exact case,
  // since lower-casing comes later. For the module "sweep", both "sweep/Device" and
  // "/sweep/Device" give "/device".
  const std::size_t at = key.find(prefix);
  if (at != std::string::npos) {
    key.erase(at, prefix.size());
  }
  // The classic locale keeps the keys independent of the process's global locale; it converts only
  // ASCII letters.
  boost::algorithm::to_lower(key, std::locale::classic());
  // An empty path ends up as "/".
  if (key.empty() || key.front() != '/') {
    key.insert(0, "/");
  }
  return key;
}

// The name keeps its case, while makeModuleParamPath lower-cases its keys, so a parameter that is
// to be found by such a key needs a lower-case name. The mutex is borrowed and must outlive the
// parameter.
ModuleParam::ModuleParam(std::mutex* mutex, const std::string& name, std::int32_t flags,
                         Callback onChange)
    : mutex_(mutex), name_("/" + name), flags_(flags), onChange_(std::move(onChange)) {}

ModuleParam::~ModuleParam() = default;

// The derived kinds repeat this body because *this has another static type in each of them, and
// the call to visit is resolved on that type.
void ModuleParam::accept(detail::ModuleParamVisitor& visitor) { visitor.visit(*this); }

void ModuleParam::setInt(std::int64_t value) {
  warnIfDeprecated();
  set(value, false);
}

void ModuleParam::setDouble(double value) {
  warnIfDeprecated();
  set(value, false);
}

// A parameter counts as changed while changeSeq_ >= readSeq_. Both start at 0, so the first read
// delivers the default, stamped 1, and moves readSeq_ to 1. Further reads deliver nothing until a
// set copies the current readSeq_ into changeSeq_. The caller holds the parameter mutex, so no set
// can fall between the test and the increment.
void ModuleParam::readIfChanged(PathNodeMap& tree) {
  // Returns without counting the read, so a change made while unsubscribed stays pending and is
  // delivered by the first read after subscribing again.
  if (!subscribed_) {
    return;
  }
  if (isChanged()) {
    std::shared_ptr<QvNode> node = makeNode();
    node->setLastTimestamp(readSeq_ + 1);
    tree[name_] = std::move(node);
  }
  // Comes after the node is built, since the test and the timestamp both use the old count.
  ++readSeq_;
}

void ModuleParam::warnIfDeprecated() const {
  if ((flags_ & Deprecated) != 0) {
    logging::LogRecord(logging::warning)
        << "Module parameter " << name_ << " is deprecated. "
        << "See the Orvion Programming Manual for more information.";
  }
}

// Call it only after storeLocked has returned: the mutex is not recursive, so a callback that sets
// another parameter of the module would deadlock if it were still held. The test of onChange_
// matters because calling an empty std::function throws.
void ModuleParam::notifyChange(bool memberChanged, bool suppressCallback) const {
  if (memberChanged && !suppressCallback && onChange_) {
    onChange_();
  }
}

void ModuleParam::warnClamped(const std::string& requested, const std::string& limit,
                              const char* format) const {
  logging::LogRecord(logging::warning)
      << formatPositional(format != nullptr ? format : kClampFormat, {name_, requested, limit});
}

ModuleParamInt::ModuleParamInt(std::mutex* mutex, const std::string& name,
                               ModuleParamLimits<std::int64_t> limits, std::int64_t defaultValue,
                               std::unique_ptr<ModuleValueRefBase<std::int64_t>> binding,
                               Callback onChange, std::int32_t flags)
    : ModuleParam(mutex, name, flags, std::move(onChange)),
      value_(defaultValue),
      limits_(limits),
      binding_(std::move(binding)) {
  // Gives the member the default at once, without callback or lock. The binding may adjust the
  // default, as the unsigned ones do, but the limits are not applied to it.
  if (binding_) {
    binding_->update(value_);
  }
}

std::shared_ptr<QvNode> ModuleParamInt::makeNode() const {
  return std::make_shared<qvData<CoreInteger>>(false, CoreInteger(value_));
}

std::string ModuleParamInt::typeName() const { return "Integer (64 bit)"; }

void ModuleParamInt::accept(detail::ModuleParamVisitor& visitor) { visitor.visit(*this); }

void ModuleParamInt::set(std::int64_t value, bool suppressCallback) {
  // Setting the stored value again ends here, with no change mark and no callback. The comparison
  // uses the requested value before clamping, so with a maximum of 10 already stored, a request
  // for 20 warns again and marks the parameter changed.
  if (value == value_) {
    return;
  }
  std::int64_t clamped = value;
  if (value < limits_.min) {
    warnClamped(toText(value), toText(limits_.min), limits_.lowWarning);
    clamped = limits_.min;
  } else if (value > limits_.max) {
    warnClamped(toText(value), toText(limits_.max), limits_.highWarning);
    clamped = limits_.max;
  }
  store(clamped, suppressCallback);
}

void ModuleParamInt::set(double value, bool suppressCallback) {
  // Must come first: NaN fails both the range test and value < 0, and would otherwise end up
  // stored as the upper limit.
  if (std::isnan(value)) {
    BOOST_THROW_EXCEPTION(QVAPIException("Cannot set the value 'nan' to the " + typeName() +
                                         " module parameter for the node " + name() + "."));
  }
  // 2^63: the first double that no int64 holds.
  constexpr double kBeyond = 9223372036854775808.0;
  // The range is half-open because -2^63 is a valid int64 and 2^63 is not. Casting a double
  // outside it would be undefined behaviour.
  if (value >= -kBeyond && value < kBeyond) {
    set(static_cast<std::int64_t>(value), suppressCallback);
  } else if (value < 0) {
    // Stores the limit directly, since the value has no int64 form to hand to the integer
    // overload. The warning therefore shows the double, such as 1e+20.
    warnClamped(toText(value), toText(limits_.min), limits_.lowWarning);
    store(limits_.min, suppressCallback);
  } else {
    warnClamped(toText(value), toText(limits_.max), limits_.highWarning);
    store(limits_.max, suppressCallback);
  }
}

void ModuleParamInt::store(std::int64_t value, bool suppressCallback) {
  // The binding works on value_ itself, so the parameter may end up different from the value
  // passed in: with limits that allow -5, an unsigned member turns it into 0 in both places.
  const bool memberChanged = storeLocked(value_, value, binding_.get());
  notifyChange(memberChanged, suppressCallback);
}

void ModuleParamInt::setInternal(std::int64_t value) {
  // The template argument is spelled out because V cannot be deduced from a nullptr binding.
  storeLocked<std::int64_t>(value_, value, nullptr);
}

ModuleParamDouble::ModuleParamDouble(std::mutex* mutex, const std::string& name,
                                     ModuleParamLimits<double> limits, double defaultValue,
                                     std::unique_ptr<ModuleValueRefBase<double>> binding,
                                     Callback onChange, std::int32_t flags)
    : ModuleParam(mutex, name, flags, std::move(onChange)),
      value_(defaultValue),
      limits_(limits),
      binding_(std::move(binding)) {
  if (binding_) {
    binding_->update(value_);
  }
}

std::shared_ptr<QvNode> ModuleParamDouble::makeNode() const {
  return std::make_shared<qvData<CoreDouble>>(false, CoreDouble(0, value_));
}

std::string ModuleParamDouble::typeName() const { return "Double"; }

void ModuleParamDouble::accept(detail::ModuleParamVisitor& visitor) { visitor.visit(*this); }

void ModuleParamDouble::set(std::int64_t value, bool suppressCallback) {
  set(static_cast<double>(value), suppressCallback);
}

// NaN compares false with both limits and passes through without clamping.
void ModuleParamDouble::set(double value, bool suppressCallback) {
  double clamped = value;
  if (value < limits_.min) {
    warnClamped(toText(value), toText(limits_.min), limits_.lowWarning);
    clamped = limits_.min;
  } else if (value > limits_.max) {
    warnClamped(toText(value), toText(limits_.max), limits_.highWarning);
    clamped = limits_.max;
  }
  // Compares with the requested value, not the clamped one, and before the store overwrites
  // value_. With a maximum of 10 already stored, a request for 20 is marked as a change, but a
  // bound member that already holds 10 reports none, so the callback stays quiet.
  const bool changed = doubleValueChanged(value_, value);
  // A difference within the tolerance is still stored in value_, but it is not marked for readers,
  // and passing no binding leaves the module's member as it was.
  const bool memberChanged =
      storeLocked(value_, clamped, changed ? binding_.get() : nullptr, changed);
  if (!changed) {
    return;
  }
  notifyChange(memberChanged, suppressCallback);
}

ModuleParamString::ModuleParamString(std::mutex* mutex, const std::string& name,
                                     std::string defaultValue,
                                     std::unique_ptr<ModuleValueRefBase<std::string>> binding,
                                     Callback onChange, std::int32_t flags)
    : ModuleParam(mutex, name, flags, std::move(onChange)),
      value_(std::move(defaultValue)),
      binding_(std::move(binding)) {
  if (binding_) {
    binding_->update(value_);
  }
}

std::shared_ptr<QvNode> ModuleParamString::makeNode() const {
  return std::make_shared<qvData<std::string>>(false, value_);
}

std::string ModuleParamString::typeName() const { return "String"; }

void ModuleParamString::accept(detail::ModuleParamVisitor& visitor) { visitor.visit(*this); }

void ModuleParamString::set(std::int64_t value, bool suppressCallback) {
  set(toText(value), suppressCallback);
}

void ModuleParamString::set(double value, bool suppressCallback) {
  set(toText(value), suppressCallback);
}

// replaceValue logs the deprecation warning, ignores an equal text, and otherwise stores, mirrors
// and notifies. The numeric overloads arrive here too, with their number as text.
void ModuleParamString::set(std::string value, bool suppressCallback) {
  replaceValue(value_, std::move(value), binding_.get(), suppressCallback);
}

ModuleParamCoreAdvisorWave::ModuleParamCoreAdvisorWave(std::mutex* mutex, const std::string& name,
                                                       Callback onChange, std::int32_t flags)
    : ModuleParam(mutex, name, flags, std::move(onChange)) {
  // Added to whatever flags the caller passed, so Normal (1) becomes 3 and isReadOnly holds.
  addFlags(ReadOnly);
}

std::shared_ptr<QvNode> ModuleParamCoreAdvisorWave::makeNode() const {
  auto node = std::make_shared<qvData<CoreAdvisorWave>>(false, value_);
  node->lastChunkHeader()->setFlag(kAdvisorWaveChunkFlag, true);
  return node;
}

std::string ModuleParamCoreAdvisorWave::typeName() const { return "QVAdvisorWave"; }

void ModuleParamCoreAdvisorWave::accept(detail::ModuleParamVisitor& visitor) {
  visitor.visit(*this);
}

// The waves are not compared, so each call marks the parameter changed and an identical wave is
// delivered again. There is no binding, and onChange is not run.
void ModuleParamCoreAdvisorWave::setWave(CoreAdvisorWave wave) {
  warnIfDeprecated();
  storeLocked<CoreAdvisorWave>(value_, std::move(wave), nullptr);
}

template <class T>
ModuleParamVector<T>::ModuleParamVector(std::mutex* mutex, const std::string& name,
                                        std::vector<T> defaultValue,
                                        std::unique_ptr<ModuleValueRefBase<std::vector<T>>> binding,
                                        Callback onChange, std::int32_t flags)
    : ModuleParam(mutex, name, flags, std::move(onChange)),
      value_(std::move(defaultValue)),
      binding_(std::move(binding)) {
  if (binding_) {
    binding_->update(value_);
  }
}

template <class T>
std::shared_ptr<QvNode> ModuleParamVector<T>::makeNode() const {
  return std::make_shared<qvData<CoreVectorData>>(false, CoreVectorData(value_));
}

// The same text for all element types, so it does not tell a vector of double from one of uint8.
template <class T>
std::string ModuleParamVector<T>::typeName() const {
  return "QVVectorData";
}

template <class T>
void ModuleParamVector<T>::accept(detail::ModuleParamVisitor& visitor) {
  visitor.visit(*this);
}

// Keeps the length, so an empty vector stays empty. It writes the elements in place under the lock
// and does not go through storeLocked, so the binding is not called either.
template <class T>
void ModuleParamVector<T>::fill(T element) {
  std::lock_guard<std::mutex> lock(mutex());
  std::fill(value_.begin(), value_.end(), element);
}

template <class T>
void ModuleParamVector<T>::set(std::int64_t value, bool) {
  // For unsigned element types the cast wraps modulo their range: in a uint8 vector 300 becomes 44
  // and -1 becomes 255.
  fill(static_cast<T>(value));
}

template <class T>
void ModuleParamVector<T>::set(double value, bool) {
  // A plain cast, as in the integer overload, would be undefined for a double outside the range of
  // an integer element type.
  fill(detail::convertElement<T>(value));
}

template <class T>
void ModuleParamVector<T>::set(std::vector<T> values, bool suppressCallback) {
  replaceValue(value_, std::move(values), binding_.get(), suppressCallback);
}

// These match the extern template declarations in the header, which keep other translation units
// from instantiating the class. A new element type needs a line in both places.
template class ModuleParamVector<double>;
template class ModuleParamVector<float>;
template class ModuleParamVector<std::uint64_t>;
template class ModuleParamVector<std::uint32_t>;
template class ModuleParamVector<std::uint16_t>;
template class ModuleParamVector<std::uint8_t>;

// The other integer, bool and void integer makers end here, so construction and registration of
// integer parameters happen in one place.
std::shared_ptr<ModuleParamInt> ModuleParamFactory::makeIntParam(
    const std::string& name, IntLimits limits, std::int64_t defaultValue,
    std::unique_ptr<ModuleValueRefBase<std::int64_t>> binding, Callback onChange,
    std::int32_t flags) {
  auto param = std::make_shared<ModuleParamInt>(mutex_, name, limits, defaultValue,
                                                std::move(binding), std::move(onChange), flags);
  addParam(param);
  return param;
}

std::shared_ptr<ModuleParamInt> ModuleParamFactory::makeUIntParam(
    const std::string& name, IntLimits limits, std::uint32_t defaultValue,
    std::unique_ptr<ModuleValueRefBase<std::int64_t>> binding, Callback onChange,
    std::int32_t flags) {
  return makeIntParam(name, limits, defaultValue, std::move(binding), std::move(onChange), flags);
}

std::shared_ptr<ModuleParamInt> ModuleParamFactory::makeUIntParam(const std::string& name,
                                                                  IntLimits limits,
                                                                  std::uint32_t* member,
                                                                  Callback onChange,
                                                                  std::int32_t flags) {
  // The member is read at once for the default, so it must not be null. The binding keeps the
  // pointer and writes through it on later sets, so the member must live as long as the parameter,
  // which the returned shared_ptr may prolong.
  return makeIntParam(name, limits, *member, makeIntValueRef(member), std::move(onChange), flags);
}

std::shared_ptr<ModuleParamInt> ModuleParamFactory::makeBoolParam(
    const std::string& name, IntLimits limits, bool defaultValue,
    std::unique_ptr<ModuleValueRefBase<std::int64_t>> binding, Callback onChange,
    std::int32_t flags) {
  // Bool parameters are integer parameters, and their limits apply before the conversion to bool:
  // with limits 0 to 1, setting 5 warns and stores 1.
  return makeIntParam(name, limits, defaultValue ? 1 : 0, std::move(binding), std::move(onChange),
                      flags);
}

std::shared_ptr<ModuleParamInt> ModuleParamFactory::makeBoolParam(const std::string& name,
                                                                  IntLimits limits, bool* member,
                                                                  Callback onChange,
                                                                  std::int32_t flags) {
  return makeBoolParam(name, limits, *member, makeBoolValueRef(member), std::move(onChange), flags);
}

std::shared_ptr<ModuleParamDouble> ModuleParamFactory::makeDoubleParam(
    const std::string& name, DoubleLimits limits, double defaultValue,
    std::unique_ptr<ModuleValueRefBase<double>> binding, Callback onChange, std::int32_t flags) {
  auto param = std::make_shared<ModuleParamDouble>(mutex_, name, limits, defaultValue,
                                                   std::move(binding), std::move(onChange), flags);
  addParam(param);
  return param;
}

std::shared_ptr<ModuleParamString> ModuleParamFactory::makeStringParam(
    const std::string& name, const std::string& defaultValue,
    std::unique_ptr<ModuleValueRefBase<std::string>> binding, Callback onChange,
    std::int32_t flags) {
  auto param = std::make_shared<ModuleParamString>(mutex_, name, defaultValue, std::move(binding),
                                                   std::move(onChange), flags);
  addParam(param);
  return param;
}

std::shared_ptr<ModuleParamString> ModuleParamFactory::makeStringParam(const std::string& name,
                                                                       std::string* member,
                                                                       Callback onChange,
                                                                       std::int32_t flags) {
  return makeStringParam(name, *member, makeStringValueRef(member), std::move(onChange), flags);
}

std::shared_ptr<ModuleParamInt> ModuleParamFactory::makeVoidIntParam(const std::string& name,
                                                                     IntLimits limits,
                                                                     std::int64_t defaultValue,
                                                                     Callback onChange,
                                                                     std::int32_t flags) {
  // The void binding reports a change even when clamping leaves the value as it was: with 10
  // stored at a maximum of 10, a request for 20 runs the callback again.
  return makeIntParam(name, limits, defaultValue, makeVoidValueRef(), std::move(onChange), flags);
}

std::shared_ptr<ModuleParamDouble> ModuleParamFactory::makeVoidDoubleParam(const std::string& name,
                                                                           DoubleLimits limits,
                                                                           double defaultValue,
                                                                           Callback onChange,
                                                                           std::int32_t flags) {
  // Sets within the tolerance of doubleValueChanged still run no callback, because
  // ModuleParamDouble::set then leaves the binding out.
  return makeDoubleParam(name, limits, defaultValue, std::make_unique<ModuleValueRefVoid<double>>(),
                         std::move(onChange), flags);
}

std::shared_ptr<ModuleParamString> ModuleParamFactory::makeVoidStringParam(
    const std::string& name, const std::string& defaultValue, Callback onChange,
    std::int32_t flags) {
  return makeStringParam(name, defaultValue, std::make_unique<ModuleValueRefVoid<std::string>>(),
                         std::move(onChange), flags);
}

std::shared_ptr<ModuleParamCoreAdvisorWave> ModuleParamFactory::makeWaveParam(
    const std::string& name, std::int32_t flags) {
  // No callback is taken, since setWave would not run one.
  auto param = std::make_shared<ModuleParamCoreAdvisorWave>(mutex_, name, nullptr, flags);
  addParam(param);
  return param;
}

// Subscribes before the parameter enters the map, so the first read already delivers its default.
// The map is changed without a lock, so parameters must be added while no other thread uses it.
void ModuleParamFactory::addParam(const std::shared_ptr<ModuleParam>& param) {
  param->subscribe();
  (*parameters_)[param->name()] = param;
}

}  // namespace qvn
