/*
 * Holds the parts of polling that do not depend on the server class: the limits on poll's
 * arguments, checked before the session is called, and the conversion of a single event, done
 * after it has returned.
 */
#include "python/daq_server_poll.hpp"

#include "foundation/exception.hpp"
#include "python/py_values.hpp"
#include "python/python_visitor.hpp"

namespace qvn::python {

namespace {

// Ten hours; both limits are inclusive, so exactly 36000 still passes.
constexpr double kLongestRecordingS = 36000;
constexpr std::uint32_t kLongestPollTimeoutMs = 100000;

}  // namespace

void checkPollArguments(double recordingTimeS, std::uint32_t timeoutMs) {
  // Written so that NaN fails too.
  if (!(recordingTimeS >= 0 && recordingTimeS <= kLongestRecordingS)) {
    BOOST_THROW_EXCEPTION(Exception("Illegal duration"));
  }
  if (timeoutMs > kLongestPollTimeoutMs) {
    BOOST_THROW_EXCEPTION(Exception("Illegal timeout value"));
  }
}

py::dict pollEventToPython(QvNode& node, bool debug) {
  py::dict result;
  if (!node.empty()) {
    result[nameToPython(node.path())] = PythonVisitor(node, debug).result();
  }
  return result;
}

}  // namespace qvn::python
