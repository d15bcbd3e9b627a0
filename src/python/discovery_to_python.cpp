/*
 * Converts the record of one discovered device to a new Python dict, field by field: numbers and
 * flags directly, texts through nameToPython and lists of texts through textListToPython. An
 * exception from one conversion ends the call, and the partly filled dict is dropped.
 */
#include "python/discovery_to_python.hpp"

#include "python/py_values.hpp"

namespace qvn::python {

py::dict discoveryPropertiesToPython(const DiscoveredDeviceProperties& p) {
  // Python dicts keep insertion order, so the order of these assignments is what callers see when
  // iterating.
  py::dict dict;
  dict["timestamp"] = py::int_(p.timestamp);
  dict["deviceid"] = nameToPython(p.deviceid);
  dict["devicetype"] = nameToPython(p.devicetype);
  dict["serveraddress"] = nameToPython(p.serveraddress);
  dict["serverport"] = py::int_(p.serverport);
  dict["apilevel"] = py::int_(p.apilevel);
  dict["serverversion"] = nameToPython(p.serverversion);
  dict["minclientrev"] = py::int_(p.minclientrev);
  dict["discoverable"] = py::bool_(p.discoverable);
  dict["interfaces"] = textListToPython(p.interfaces);
  dict["connected"] = nameToPython(p.connected);
  dict["available"] = py::bool_(p.available);
  dict["owner"] = nameToPython(p.owner);
  dict["status"] = nameToPython(p.status);
  dict["statusflags"] = py::int_(p.statusflags);
  dict["options"] = textListToPython(p.options);
  dict["firmwarerev"] = py::int_(p.firmwarerev);
  dict["minserverrev"] = py::int_(p.minserverrev);
  return dict;
}

}  // namespace qvn::python
