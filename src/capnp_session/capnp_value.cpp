/*
 * Fills the Value of an outgoing set from C++ types, one overload per kind. The byte-vector and
 * raw-pointer overloads meet in setVector, which stores an element type code beside the bytes.
 */
#include "capnp_session/capnp_value.hpp"

#include <cstring>

#include "capnp_session/value_readers.hpp"
#include "paths/vector_element_type.hpp"

namespace qvn::capnp_session {
namespace {

// The size is in bytes, not elements, and setData copies them into the message, so the caller's
// buffer may go afterwards.
void setVector(const void* data, std::uint8_t elementType, std::size_t bytes,
               qvn_capnp::Value::Builder builder) {
  auto vector = builder.initVectorData();
  vector.setVectorElementType(elementType);
  vector.setData(kj::arrayPtr(static_cast<const kj::byte*>(data), bytes));
}

}  // namespace

void toCapnpValue(std::int64_t value, qvn_capnp::Value::Builder builder) {
  builder.setInt64(value);
}

void toCapnpValue(double value, qvn_capnp::Value::Builder builder) { builder.setDouble(value); }

void toCapnpValue(const std::complex<double>& value, qvn_capnp::Value::Builder builder) {
  auto complex = builder.initComplex();
  complex.setReal(value.real());
  complex.setImag(value.imag());
}

void toCapnpValue(const std::string& value, qvn_capnp::Value::Builder builder) {
  // The explicit size keeps text after an embedded NUL.
  builder.setString(capnp::Text::Reader(value.data(), value.size()));
}

void toCapnpValue(const std::vector<std::uint8_t>& value, qvn_capnp::Value::Builder builder) {
  setVector(value.data(), QV_VECTOR_ELEMENT_TYPE_UINT8, value.size(), builder);
}

void toCapnpValue(const void* data, std::uint8_t elementType, std::size_t count,
                  qvn_capnp::Value::Builder builder) {
  // A code without a known size goes out with its code and no bytes.
  const std::size_t elementSize = elementTypeSize(elementType);
  // A count of 0 skips the search and leaves data unread. For "abc", a NUL and four more
  // characters, count drops from 8 to 3.
  if (elementType == QV_VECTOR_ELEMENT_TYPE_ASCIIZ && count > 0) {
    const void* nul = std::memchr(data, 0, count);
    if (nul != nullptr) {
      count = static_cast<std::size_t>(static_cast<const char*>(nul) - static_cast<const char*>(data));
    }
  }
  setVector(data, elementType, count * elementSize, builder);
}

}  // namespace qvn::capnp_session
