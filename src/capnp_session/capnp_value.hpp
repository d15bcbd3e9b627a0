#pragma once

#include <complex>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "qvn/session/session_protocol.capnp.h"

namespace qvn::capnp_session {

// Writes one member of the Value that a set sends.
void toCapnpValue(std::int64_t value, qvn_capnp::Value::Builder builder);
void toCapnpValue(double value, qvn_capnp::Value::Builder builder);
void toCapnpValue(const std::complex<double>& value, qvn_capnp::Value::Builder builder);
// As string.
void toCapnpValue(const std::string& value, qvn_capnp::Value::Builder builder);
// As a uint8 vector.
void toCapnpValue(const std::vector<std::uint8_t>& value, qvn_capnp::Value::Builder builder);
// As a vector of count elements of the type (QVVectorElementType_enum); an
// asciiz vector ends at its first NUL. A type outside 0-8 throws
// ApiInternalException naming it, before anything is written.
void toCapnpValue(const void* data, std::uint8_t elementType, std::size_t count,
                  qvn_capnp::Value::Builder builder);

}  // namespace qvn::capnp_session
