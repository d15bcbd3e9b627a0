#pragma once

#include <complex>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <pybind11/pybind11.h>

#include "qvn/qv_types.h"

// Python values on their way to node sets: which kind of node value an
// object is, typed vectors from NumPy arrays, bytes and str, and lists of
// path/value pairs collected into operations that are applied later without
// the interpreter lock. Everything here that takes a Python object runs on
// the caller's thread with the interpreter lock held.

namespace qvn {
class ApiSession;
}

namespace qvn::python {

namespace py = pybind11;

// One visitor of a variant from one lambda per alternative.
template <class... Calls>
struct Overloaded : Calls... {
  using Calls::operator()...;
};
template <class... Calls>
Overloaded(Calls...) -> Overloaded<Calls...>;

// A typed vector. The data belong to owner when it is set; otherwise to the
// Python object the vector was made from, which must outlive its use.
struct VectorValue {
  const void* data = nullptr;
  QVVectorElementType_enum elementType = QV_VECTOR_ELEMENT_TYPE_UINT8;
  std::uint64_t count = 0;
  std::shared_ptr<const std::vector<std::uint8_t>> owner;
  // Integer elements from a signed NumPy array, passed in the unsigned
  // element type of their width.
  bool isSigned = false;
};

// The vector as a module's vector parameter should take it: signed integer
// elements as the doubles they stand for (their bits would read as unsigned
// numbers there), any other vector as it is. No Python object is touched.
VectorValue moduleVectorValue(const VectorValue& vector);

// The data in place: element types follow a NumPy array's kind and element
// size, bytes are uint8, a str is asciiz over its UTF-8 bytes. Throws
// Exception "Illegal type", "Illegal numpy array type", "Illegal number of
// dimensions in array (ndim != 1)" or "Numpy array must be contiguous in
// memory"; an object without a length raises the Python error.
VectorValue pythonToQvVector(py::handle value);

// The same with the data copied into owner.
VectorValue ownedQvVector(py::handle value);

// The kind of node value a Python object stands for, in the order the
// rules are tried: integer, double, complex, text (the str itself), and
// anything else a vector still to be converted.
struct VectorCandidate {
  py::handle object;
};
using ClassifiedValue =
    std::variant<std::int64_t, double, std::complex<double>, py::str, VectorCandidate>;
ClassifiedValue classifyValue(py::handle value);

// One collected write: the path as UTF-8 text and one value. The text is a
// str's UTF-8 bytes up to its first NUL character, unpaired surrogates left
// out.
struct SetOperation {
  using Value = std::variant<std::string, double, std::complex<double>, std::int64_t, VectorValue>;
  std::string path;
  Value value;
};

// The value of one operation, vector data copied.
SetOperation::Value operationValue(const ClassifiedValue& value);

// Reads and converts every pair of items (anything with a length and items
// by index), owning copies of all it needs. Nothing is set: a failure here
// leaves every node as it was.
std::vector<SetOperation> collectSetOperations(py::handle items);

// Raises ValueError when the path of a pair names a node that resets a
// device. Checks every item's pair form first ("Path and value must form a
// pair in the list.").
void refuseDeviceResetNodes(py::handle items);

// Applies one operation to the server's session with plain or with
// transactional sets; a module target brings an applier of its own.
struct PlainSetVisitor {
  ApiSession& session;
  void operator()(const std::string& path, const SetOperation::Value& value) const;
};
struct TransactionalSetVisitor {
  ApiSession& session;
  void operator()(const std::string& path, const SetOperation::Value& value) const;
};

// In list order; the first failure ends the loop and the operations before
// it stay applied. No Python object is touched.
template <class Applier>
void applySetOperations(const std::vector<SetOperation>& operations, const Applier& applier) {
  for (const SetOperation& operation : operations) {
    applier(operation.path, operation.value);
  }
}

// One transaction around the operations that is always ended: when a set
// fails, the transaction is still ended (a failure of that end is only
// logged) and the set's failure reaches the caller.
void applyInTransaction(ApiSession& session, const std::vector<SetOperation>& operations);

// A path argument of subscribe and unsubscribe as UTF-8 text: a str, or
// bytes as they are, but never an array of one or more dimensions. Empty
// for any other object.
std::optional<std::string> pathText(py::handle object);

}  // namespace qvn::python
