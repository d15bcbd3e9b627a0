/*
 * Carries Python values to node sets in two stages. collectSetOperations reads each pair, has
 * classifyValue pick the kind and operationValue convert it, and ends with operations that hold no
 * Python object. The visitors then hand each operation to the session call that fits its type,
 * either plainly or inside the transaction that applyInTransaction opens and ends.
 * pythonToQvVector only points into the Python object, so data needed for longer goes through
 * ownedQvVector. refuseDeviceResetNodes is a separate pass over the same kind of list that looks
 * only at the paths.
 */
#include "python/py_set_values.hpp"

#include <algorithm>
#include <cstring>
#include <exception>
#include <iterator>

#include <pybind11/complex.h>
#include <pybind11/numpy.h>

#include "api/api_session.hpp"
#include "foundation/exception.hpp"
#include "foundation/exception_text.hpp"
#include "foundation/unicode.hpp"
#include "paths/path_helpers.hpp"
#include "paths/vector_element_type.hpp"

namespace qvn::python {

namespace {

// Signed and unsigned integers of one width share one element type; the
// bits are passed unchanged.
struct ArrayElementType {
  char kind;
  // In bytes for the whole element: a complex of two 4-byte floats has 8.
  py::ssize_t size;
  QVVectorElementType_enum type;
};
// A dtype without an entry is refused, for example bool (kind b) or the 2-byte half float.
constexpr ArrayElementType kArrayElementTypes[] = {
    {'i', 1, QV_VECTOR_ELEMENT_TYPE_UINT8},          {'u', 1, QV_VECTOR_ELEMENT_TYPE_UINT8},
    {'i', 2, QV_VECTOR_ELEMENT_TYPE_UINT16},         {'u', 2, QV_VECTOR_ELEMENT_TYPE_UINT16},
    {'i', 4, QV_VECTOR_ELEMENT_TYPE_UINT32},         {'u', 4, QV_VECTOR_ELEMENT_TYPE_UINT32},
    {'i', 8, QV_VECTOR_ELEMENT_TYPE_UINT64},         {'u', 8, QV_VECTOR_ELEMENT_TYPE_UINT64},
    {'f', 4, QV_VECTOR_ELEMENT_TYPE_FLOAT},          {'f', 8, QV_VECTOR_ELEMENT_TYPE_DOUBLE},
    {'c', 8, QV_VECTOR_ELEMENT_TYPE_COMPLEX_FLOAT},  {'c', 16, QV_VECTOR_ELEMENT_TYPE_COMPLEX_DOUBLE},
};

constexpr const char* kDeviceResetNodes[] = {"/SYSTEM/SHUTDOWN", "/RAW/SYSTEM/RESTART"};

// An array of one or more dimensions; a NumPy scalar has ndim 0.
bool hasDimensions(py::handle value) {
  return py::hasattr(value, "ndim") && py::bool_(value.attr("ndim"));
}

VectorValue arrayVector(const py::array& array) {
  const py::dtype dtype = array.dtype();
  const auto* found =
      std::find_if(std::begin(kArrayElementTypes), std::end(kArrayElementTypes),
                   [&](const ArrayElementType& t) { return t.kind == dtype.kind() && t.size == dtype.itemsize(); });
  if (found == std::end(kArrayElementTypes)) {
    BOOST_THROW_EXCEPTION(Exception("Illegal numpy array type"));
  }
  // The count below comes from shape(0) alone, so a 2 by 3 array would go out as 2 elements
  // instead of 6.
  if (array.ndim() != 1) {
    BOOST_THROW_EXCEPTION(Exception("Illegal number of dimensions in array (ndim != 1)"));
  }
  // The vector is a bare pointer and a count, with no stride. A slice like a[::2] skips elements
  // in memory and is refused, while a[1:4] of a contiguous array passes.
  constexpr int kContiguousAndAligned =
      py::detail::npy_api::NPY_ARRAY_C_CONTIGUOUS_ | py::detail::npy_api::NPY_ARRAY_ALIGNED_;
  if ((array.flags() & kContiguousAndAligned) != kContiguousAndAligned) {
    BOOST_THROW_EXCEPTION(Exception("Numpy array must be contiguous in memory"));
  }
  // The server reads little-endian elements; swapped bytes would be other numbers.
  if (!dtype.attr("isnative").cast<bool>()) {
    BOOST_THROW_EXCEPTION(Exception("Numpy array must be in native byte order, not '" +
                                    dtype.attr("str").cast<std::string>() + "'"));
  }
  // The null owner marks a view into the array. The last field keeps the sign that the shared
  // element type loses; moduleVectorValue needs it.
  return {array.data(), found->type, static_cast<std::uint64_t>(array.shape(0)), nullptr,
          dtype.kind() == 'i'};
}

// The signed elements as doubles, in bytes.
template <class Signed>
std::shared_ptr<std::vector<std::uint8_t>> signedAsDoubles(const void* data, std::uint64_t count) {
  auto out = std::make_shared<std::vector<std::uint8_t>>(count * sizeof(double));
  const auto* in = static_cast<const std::uint8_t*>(data);
  for (std::uint64_t i = 0; i < count; ++i) {
    Signed element;
    // Copying the bytes puts no alignment demand on the data. The int16 bytes FF FF become -1 and
    // then -1.0, where an unsigned reading would give 65535.
    std::memcpy(&element, in + i * sizeof(Signed), sizeof(Signed));
    // Exact for integers up to 2^53 in magnitude; larger 64-bit values may be rounded.
    const auto value = static_cast<double>(element);
    std::memcpy(out->data() + i * sizeof(double), &value, sizeof(double));
  }
  return out;
}

// The str's UTF-16 code units up to the first NUL, as UTF-8. Surrogates
// that Python keeps unpaired are left out: strict UTF-8 cannot hold them.
std::string utf8UpToNul(py::handle text) {
  // With surrogatepass a lone surrogate is encoded instead of raising, and the last step drops it.
  // The -le form writes no byte order mark, so the first unit is already text.
  const auto units = py::reinterpret_steal<py::object>(
      PyUnicode_AsEncodedString(text.ptr(), "utf-16-le", "surrogatepass"));
  if (!units) {
    throw py::error_already_set();
  }
  std::u16string wide(static_cast<std::size_t>(PyBytes_GET_SIZE(units.ptr())) / 2, u'\0');
  std::memcpy(wide.data(), PyBytes_AS_STRING(units.ptr()), wide.size() * 2);
  // Without a NUL, find returns npos, the largest size, and min keeps the whole text. With "a\0b"
  // the 3 units are cut to 1.
  wide.resize(std::min(wide.size(), wide.find(u'\0')));
  return utf16ToUtf8SkippingUnpaired(wide);
}

// Joining on an empty string returns a str unchanged and also accepts a sequence of them: ("/a",
// "/b") gives "/a/b". An element that is not a str raises TypeError.
std::string joinedPath(py::handle path) { return py::str("").attr("join")(path).cast<std::string>(); }

std::string typeName(py::handle object) { return Py_TYPE(object.ptr())->tp_name; }

// A NumPy complex scalar converts to float by dropping its imaginary part.
bool isComplexOnly(py::handle value, const py::module_& numbers) {
  // Python's Real numbers also count as Complex, so the second test is what keeps floats out.
  return py::isinstance(value, numbers.attr("Complex")) && !py::isinstance(value, numbers.attr("Real"));
}

template <class T>
std::optional<T> tryCast(py::handle value) {
  py::detail::make_caster<T> caster;
  if (!caster.load(value, true)) {
    // A failed conversion only means that the next kind is tried, so no Python error may stay
    // pending.
    PyErr_Clear();
    return std::nullopt;
  }
  return static_cast<T>(caster);
}

std::vector<std::uint8_t> bytesOf(const std::string& text) { return {text.begin(), text.end()}; }

}  // namespace

// Needs the interpreter lock, because text and vector data are copied out of their Python objects
// here.
SetOperation::Value operationValue(const ClassifiedValue& value) {
  return std::visit(Overloaded{[](std::int64_t v) -> SetOperation::Value { return v; },
                               [](double v) -> SetOperation::Value { return v; },
                               [](std::complex<double> v) -> SetOperation::Value { return v; },
                               [](const py::str& v) -> SetOperation::Value { return utf8UpToNul(v); },
                               [](const VectorCandidate& v) -> SetOperation::Value {
                                 return ownedQvVector(v.object);
                               }},
                    value);
}

namespace {

void checkPair(py::handle item) {
  if (py::len(item) != 2) {
    BOOST_THROW_EXCEPTION(Exception("Path and value must form a pair in the list."));
  }
}

}  // namespace

VectorValue pythonToQvVector(py::handle value) {
  // Runs before the type tests, so an object without a length, a zero-dimensional array included,
  // raises Python's own error here.
  const auto count = static_cast<std::uint64_t>(py::len(value));
  if (py::isinstance<py::array>(value)) {
    return arrayVector(py::reinterpret_borrow<py::array>(value));
  }
  if (py::isinstance<py::bytes>(value)) {
    return {PyBytes_AS_STRING(value.ptr()), QV_VECTOR_ELEMENT_TYPE_UINT8, count, nullptr};
  }
  if (py::isinstance<py::str>(value)) {
    // The UTF-8 length, so that text beyond ASCII is never cut.
    Py_ssize_t size = 0;
    // The buffer is cached inside the str and lives as long as it does. A lone surrogate makes the
    // call fail.
    const char* data = PyUnicode_AsUTF8AndSize(value.ptr(), &size);
    if (data == nullptr) {
      throw py::error_already_set();
    }
    return {data, QV_VECTOR_ELEMENT_TYPE_ASCIIZ, static_cast<std::uint64_t>(size), nullptr};
  }
  BOOST_THROW_EXCEPTION(Exception("Illegal type"));
}

VectorValue ownedQvVector(py::handle value) {
  VectorValue vector = pythonToQvVector(value);
  const auto* bytes = static_cast<const std::uint8_t*>(vector.data);
  // count is in elements, so it is scaled by the element size to get the bytes to copy.
  auto owner = std::make_shared<std::vector<std::uint8_t>>(
      bytes, bytes + vector.count * elementTypeSize(vector.elementType));
  vector.data = owner->data();
  // Moving the shared_ptr does not move the buffer, so the data pointer set above stays valid.
  vector.owner = std::move(owner);
  return vector;
}

VectorValue moduleVectorValue(const VectorValue& vector) {
  if (!vector.isSigned) {
    return vector;
  }
  std::shared_ptr<std::vector<std::uint8_t>> owner;
  switch (vector.elementType) {
    case QV_VECTOR_ELEMENT_TYPE_UINT8:
      owner = signedAsDoubles<std::int8_t>(vector.data, vector.count);
      break;
    case QV_VECTOR_ELEMENT_TYPE_UINT16:
      owner = signedAsDoubles<std::int16_t>(vector.data, vector.count);
      break;
    case QV_VECTOR_ELEMENT_TYPE_UINT32:
      owner = signedAsDoubles<std::int32_t>(vector.data, vector.count);
      break;
    // Signed vectors come only from the four integer widths in the table, which leaves the 8-byte
    // one here.
    default:
      owner = signedAsDoubles<std::int64_t>(vector.data, vector.count);
      break;
  }
  // Braced initializers are evaluated left to right, so data() is read before owner is moved from.
  // isSigned stays false, so converting the result again changes nothing.
  return {owner->data(), QV_VECTOR_ELEMENT_TYPE_DOUBLE, vector.count, std::move(owner)};
}

ClassifiedValue classifyValue(py::handle value) {
  const py::module_ numbers = py::module_::import("numbers");
  // Tried first so that integers do not become doubles. A bool is Integral too, so True gives 1.
  // An integer beyond 64 signed bits makes the cast throw.
  if (py::isinstance(value, numbers.attr("Integral"))) {
    return value.cast<std::int64_t>();
  }
  // Must precede the numeric casts: NumPy can convert a one-element array to a float, which would
  // turn a vector into a scalar.
  if (hasDimensions(value)) {
    return VectorCandidate{value};
  }
  if (!isComplexOnly(value, numbers)) {
    if (auto real = tryCast<double>(value)) {
      return *real;
    }
  }
  if (auto complex = tryCast<std::complex<double>>(value)) {
    return *complex;
  }
  // A str has no numeric conversion, so "1.5" fails both casts above and stays text.
  if (py::isinstance<py::str>(value)) {
    return py::reinterpret_borrow<py::str>(value);
  }
  // Nothing is refused here; an unsupported object fails later, in pythonToQvVector.
  return VectorCandidate{value};
}

std::vector<SetOperation> collectSetOperations(py::handle items) {
  const std::size_t count = py::len(items);
  std::vector<SetOperation> operations;
  operations.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    const py::object item = items[py::int_(i)];
    // Tested before the length, so an item such as 5 gets an error naming its type, 'int'.
    if (!py::isinstance<py::iterable>(item)) {
      throw py::type_error("Object of type '" + typeName(item) + "' is not an instance of 'iterable'");
    }
    checkPair(item);
    std::string path = joinedPath(item[py::int_(0)]);
    operations.push_back({std::move(path), operationValue(classifyValue(item[py::int_(1)]))});
  }
  return operations;
}

void refuseDeviceResetNodes(py::handle items) {
  const std::size_t count = py::len(items);
  for (std::size_t i = 0; i < count; ++i) {
    const py::object item = items[py::int_(i)];
    checkPair(item);
    const std::string path = normalizePath(joinedPath(item[py::int_(0)]));
    // Drops the first level and one slash: with /DEV1/RAW/SYSTEM/RESTART and first level DEV1, 5
    // characters go and /RAW/SYSTEM/RESTART is compared. min keeps the offset within the path,
    // since substr throws beyond its end.
    const std::string rest = path.substr(std::min(path.size(), firstPathLevel(path).size() + 1));
    if (std::find(std::begin(kDeviceResetNodes), std::end(kDeviceResetNodes), rest) !=
        std::end(kDeviceResetNodes)) {
      throw py::value_error("Nodes that trigger a device reset may not be set within a transaction. ");
    }
  }
}

// Text goes out as a byte array. A signed vector is passed under its unsigned element type, as
// isSigned is not consulted.
void PlainSetVisitor::operator()(const std::string& path, const SetOperation::Value& value) const {
  std::visit(Overloaded{[&](const std::string& v) { session.setByteArray(path, bytesOf(v)); },
                        [&](double v) { session.setDouble(path, v); },
                        [&](const std::complex<double>& v) { session.setComplex(path, v); },
                        [&](std::int64_t v) { session.setInt(path, v); },
                        [&](const VectorValue& v) { session.setVector(path, v.data, v.elementType, v.count); }},
             value);
}

void TransactionalSetVisitor::operator()(const std::string& path, const SetOperation::Value& value) const {
  std::visit(Overloaded{[&](const std::string& v) { session.transactionalSetBytes(path, bytesOf(v)); },
                        [&](double v) { session.transactionalSetDouble(path, v); },
                        [&](const std::complex<double>& v) { session.transactionalSetComplex(path, v); },
                        [&](std::int64_t v) { session.transactionalSetInt(path, v); },
                        [&](const VectorValue& v) {
                          session.transactionalSetVector(path, v.data, v.elementType, v.count);
                        }},
             value);
}

void applyInTransaction(ApiSession& session, const std::vector<SetOperation>& operations) {
  // Outside the try: if the begin fails, the caller gets that failure and no end is attempted.
  session.beginTransaction();
  try {
    applySetOperations(operations, TransactionalSetVisitor{session});
  } catch (...) {
    // Has its own try because an exception escaping here would replace the failure of the set.
    try {
      session.endTransaction();
    } catch (...) {
      logException(std::current_exception(), "Ending a transaction after a failed set");
    }
    throw;
  }
  // Also outside the try, so a failing end is not attempted twice and its failure reaches the
  // caller.
  session.endTransaction();
}

std::optional<std::string> pathText(py::handle object) {
  // A numpy.str_ is a str whose ndim is 0, so it still counts as a path.
  if ((!py::isinstance<py::str>(object) && !py::isinstance<py::bytes>(object)) || hasDimensions(object)) {
    return std::nullopt;
  }
  return object.cast<std::string>();
}

}  // namespace qvn::python
