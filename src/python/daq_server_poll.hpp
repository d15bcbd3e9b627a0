#pragma once

#include <cstdint>
#include <memory>

#include <pybind11/pybind11.h>

#include "nodedata/path_node_map.hpp"
#include "nodedata/qv_node.hpp"
#include "python/call_spans.hpp"
#include "python/node_collections.hpp"
#include "python/typed_objects.hpp"

// poll, pollEvent and _debug of qvDAQServer. Server is the class behind it:
// Server::run(call) runs call(session) under the session's lock without
// the interpreter lock; Server::debug_ is the flag of _debug. The session
// waits without the interpreter lock; every Python object is made after it
// has been taken back.

namespace qvn::python {

namespace py = pybind11;

// Refuses a recording time outside 0 to 36000 s (NaN included) with
// "Illegal duration", then a time-out above 100000 ms with "Illegal timeout
// value".
void checkPollArguments(double recordingTimeS, std::uint32_t timeoutMs);
// {} when the node is empty, else {path: the node converted}.
py::dict pollEventToPython(QvNode& node, bool debug);

template <class Server>
void addPolling(py::class_<Server>& server) {
  server
      .def(
          "poll",
          [](Server& self, double recordingTimeS, std::uint32_t timeoutMs, std::int32_t flags,
             bool flat) -> TreeDict {
            // Open across the wait, from before the lock is given up.
            CallSpan span = callSpan("qvDAQServer.poll()");
            checkPollArguments(recordingTimeS, timeoutMs);
            const bool debug = self.debug_;
            const PathNodeMap nodes = self.run(
                [&](auto& session) { return session.poll(recordingTimeS, timeoutMs, flags); });
            return nodeMapToPython(nodes, flat, debug);
          },
          py::arg("recording_time_s"), py::arg("timeout_ms"), py::arg("flags") = 0,
          py::arg("flat") = false,
          "All events of the subscribed nodes within the recording time (the call blocks that "
          "long); flags DEFAULT 0x0000, FILL 0x0001 (fill holes), THROW 0x0004 (raise on detected "
          "sample loss, only with DETECT), DETECT 0x0008 (detect data-loss holes); flat as for "
          "get; an empty dict when nothing arrived.")
      .def(
          "pollEvent",
          [](Server& self, std::uint32_t timeoutMs) -> TreeDict {
            const std::shared_ptr<QvNode> node =
                self.run([&](auto& session) { return session.pollEventNode(timeoutMs); });
            // The flag as it stands once the event is in, unlike poll's.
            return pollEventToPython(*node, self.debug_);
          },
          py::arg("timeout_ms"),
          "The next single event of one subscribed node; an empty dict when none came within the "
          "timeout (500 ms recommended).")
      .def_property(
          "_debug", [](const Server& self) { return self.debug_; },
          [](Server& self, bool debug) { self.debug_ = debug; },
          "Nodes return additional debug information if enabled.");
}

}  // namespace qvn::python
