/*
 * Offers device discovery to Python as a class whose calls may block for seconds without stopping
 * other Python threads. The find, findAll and get bindings pass a callable to run, which gives up
 * the interpreter lock, takes the object's mutex and works on the shared connectivity object. What
 * comes back is plain C++ data, converted to Python objects only after run has returned. The debug
 * level goes another way: it uses neither run nor the mutex.
 */
#include "python/py_discovery.hpp"

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "discovery/core_default_device_connectivity.hpp"
#include "foundation/logging/log_level.hpp"
#include "foundation/logging/log_setup.hpp"
#include "python/discovery_to_python.hpp"
#include "python/py_values.hpp"
#include "python/session_holder.hpp"
#include "python/typed_objects.hpp"

namespace qvn::python {
namespace {

// Every call gives up the interpreter lock before it takes the object's own
// lock, so that other Python threads run during a discovery window and two
// threads sharing the object take turns. Ctrl-C ends both waits.
class PyDiscovery {
 public:
  // The locals are destroyed in reverse order: the mutex is released before the interpreter lock
  // is taken back, so no thread waits for the interpreter while it holds the mutex. The `auto`
  // return type yields a value, never a reference into connectivity_. The callable must not touch
  // Python objects.
  template <class Call>
  auto run(Call&& call) {
    InterpreterLockReleased release;
    SignalsEndWaits signals;
    const std::unique_lock<std::timed_mutex> lock = lockInterruptibly(mutex_);
    return call(connectivity_);
  }

  // Sets up logging once per object. If initLogging returns false the flag stays false, so the
  // next setDebugLevel call tries again.
  void startLogging() {
    if (!loggingStarted_) {
      loggingStarted_ = logging::initLogging("qvPythonDiscovery");
    }
  }

 private:
  // Guards connectivity_ only; loggingStarted_ is used outside it, with the interpreter lock held.
  std::timed_mutex mutex_;
  CoreDefaultDeviceConnectivity connectivity_;
  bool loggingStarted_ = false;
};

}  // namespace

void addDiscovery(py::module_& module) {
  py::class_<PyDiscovery>(module, "qvDiscovery",
                          "Class to find devices and get their connectivity properties.")
      // A factory's holder: the binding library registers a constructor's
      // plain object where a failed allocation cannot be raised.
      .def(py::init([] { return std::make_unique<PyDiscovery>(); }))
      .def(
          "findAll",
          [](PyDiscovery& self) -> TextList {
            const std::vector<std::string> ids =
                self.run([](CoreDefaultDeviceConnectivity& c) { return c.findAll(); });
            py::list result;
            for (const std::string& id : ids) {
              result.append(nameToPython(id));
            }
            return result;
          },
          "Returns a list of all discoverable devices. Listens for answers for 2 s.")
      .def(
          "find",
          [](PyDiscovery& self, const std::string& dev) {
            // Capturing `dev` by reference is enough, as the callable runs and ends inside run.
            return nameToPython(self.run([&](CoreDefaultDeviceConnectivity& c) { return c.find(dev); }));
          },
          py::arg("dev"),
          "Returns the device id for a device address: a serial such as 'dev2345', a host name "
          "or an IP address, each with an optional ':port'. A serial without a host is looked "
          "for on the network for 2 s. Raises DeviceNotFoundError for an address that is none of "
          "these.")
      .def(
          "get",
          [](PyDiscovery& self, const std::string& dev) -> TreeDict {
            return discoveryPropertiesToPython(
                self.run([&](CoreDefaultDeviceConnectivity& c) { return c.get(dev); }));
          },
          py::arg("dev"),
          "Returns the device properties for a device id, as a dict, from what earlier find and "
          "findAll calls of this object found; sends nothing. Raises DeviceNotFoundError for an "
          "id they did not find.")
      .def(
          "setDebugLevel",
          [](PyDiscovery& self, int severity) {
            self.startLogging();
            logging::setLogLevel(static_cast<logging::Severity>(severity));
          },
          py::arg("severity"),
          "Sets the debug level. Severity: trace 0, debug 1, info 2, status 3, warning 4, "
          "error 5, fatal 6.");
}

}  // namespace qvn::python
