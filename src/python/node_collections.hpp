#pragma once

#include <memory>
#include <vector>

#include <pybind11/pybind11.h>

#include "nodedata/mattree.hpp"
#include "nodedata/path_node_map.hpp"

// Collections of node data as one Python object: flat (keyed by full path)
// or nested (dictionaries along the path levels, keys in natural order).
// Caller's thread, interpreter lock held.

namespace qvn::python {

namespace py = pybind11;

// Nodes in the order a session returned them, named by their own paths:
// flat an OrderedDict in that order (a repeated path keeps its first place
// and its last value), nested a dict. The nodes are used up.
py::object nodesToPython(std::vector<std::unique_ptr<QvNode>> nodes, bool flat, bool debug);

// Nodes keyed by path: flat a dict in path order, nested a dict.
py::object nodeMapToPython(const PathNodeMap& nodes, bool flat, bool debug);

// A tree node as nested dictionaries; a leaf gives the conversion of its
// node data, or {} when it holds none or no chunk. A field of several cells
// gives a dict keyed by the cell index.
py::object mattreeToDict(Mattree<std::shared_ptr<QvNode>>& node, bool debug);
py::object mattreeToDict(Mattree<std::unique_ptr<QvNode>>& node, bool debug);

}  // namespace qvn::python
