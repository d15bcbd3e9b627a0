/*
 * Implements the change signals through which the sweep's components hear of each other's values,
 * and the per-device cache of time base and type. A set compares with the held value, stores the
 * new one and then runs the callbacks synchronously; a subscription keeps its callback connected
 * for as long as it lives.
 */
#include "modules/sweeper/wmb_sweeper_parameters.hpp"

#include <boost/signals2/signal.hpp>

#include "foundation/time/float_compare.hpp"
#include "session/client_session.hpp"

namespace qvn {

// Holding the connection behind a pointer keeps Boost out of the header. The special members are
// defaulted below for that reason: they need this type complete.
struct ScopedSubscription::Connection {
  boost::signals2::scoped_connection connection;
};

ScopedSubscription::ScopedSubscription() = default;
ScopedSubscription::ScopedSubscription(std::unique_ptr<Connection> connection)
    : connection_(std::move(connection)) {}
ScopedSubscription::ScopedSubscription(ScopedSubscription&&) noexcept = default;
ScopedSubscription& ScopedSubscription::operator=(ScopedSubscription&&) noexcept = default;
ScopedSubscription::~ScopedSubscription() = default;

bool sameDemodulatorProperties(const DemodulatorPropertiesMap& a,
                               const DemodulatorPropertiesMap& b) {
  if (a.size() != b.size()) {
    return false;
  }
  // Walking both maps in step is valid because the sizes are equal and both are sorted by the same
  // key.
  for (auto i = a.begin(), j = b.begin(); i != a.end(); ++i, ++j) {
    if (i->first != j->first || !almostEqual(i->second.timeConstant, j->second.timeConstant) ||
        !almostEqual(i->second.bandwidth, j->second.bandwidth) ||
        i->second.order != j->second.order) {
      return false;
    }
  }
  return true;
}

namespace {

template <class T>
bool observedEqual(const T& a, const T& b) {
  return a == b;
}

// Preferred over the template for the map, so that rounding differences in recomputed filters do
// not set off the callbacks.
bool observedEqual(const DemodulatorPropertiesMap& a, const DemodulatorPropertiesMap& b) {
  return sameDemodulatorProperties(a, b);
}

}  // namespace

template <class T>
struct ObservedValue<T>::Signal {
  boost::signals2::signal<void(const T&), boost::signals2::optional_last_value<void>, int> signal;
};

template <class T>
ObservedValue<T>::ObservedValue() : signal_(std::make_unique<Signal>()) {}

template <class T>
ObservedValue<T>::~ObservedValue() = default;

template <class T>
void ObservedValue<T>::set(const T& value) {
  if (value_ && observedEqual(*value_, value)) {
    return;
  }
  value_ = value;
  // A callback may set the value again; each call gets the value it was for.
  const T emitted = *value_;
  signal_->signal(emitted);
}

template <class T>
ScopedSubscription ObservedValue<T>::subscribe(Callback callback, int group) {
  auto connection = std::make_unique<ScopedSubscription::Connection>();
  connection->connection = signal_->signal.connect(group, std::move(callback));
  return ScopedSubscription(std::move(connection));
}

// The member definitions are visible only here, so a further value type needs its own line here.
template class ObservedValue<std::uint64_t>;
template class ObservedValue<double>;
template class ObservedValue<DemodulatorPropertiesMap>;

double DeviceInfoCache::timeBase(const DeviceSerial& serial) const {
  // An entry is stored only after the session has answered; if the call throws, the next request
  // asks again.
  auto found = timeBases_.find(serial);
  if (found == timeBases_.end()) {
    // The session reads the device's "system/properties/timebase" and refuses
    // values that cannot serve as one.
    const double value = session_.getTimeBase("/" + serial.toLowercaseString() + "/");
    found = timeBases_.emplace(serial, value).first;
  }
  return found->second;
}

const DeviceType& DeviceInfoCache::deviceType(const DeviceSerial& serial) const {
  auto found = types_.find(serial);
  if (found == types_.end()) {
    found = types_.emplace(serial, getDeviceType(session_, serial.toLowercaseString())).first;
  }
  // References into an unordered_map survive rehashing, so this one stays valid while other
  // devices are added.
  return found->second;
}

}  // namespace qvn
