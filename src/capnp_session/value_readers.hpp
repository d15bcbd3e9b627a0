#pragma once

#include <complex>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <capnp/capability.h>

#include "qvn/qv_types.h"
#include "qvn/session/session_protocol.capnp.h"

namespace qvn::capnp_session {

// Reading the values and replies of the session protocol into plain results.
// Which Value member may stand for which requested type is fixed: int64 for an
// integer; int64 or double for a double; complex for a complex; string for
// bytes. Every other pairing throws ApiInternalException "Cannot get the value
// at path '...' as a <requested> because it is of type <received> ...". A
// union alternative this schema does not know throws Exception.

using SetOutcome = std::optional<std::variant<std::int64_t, double, std::complex<double>>>;

std::int64_t valueToInt64(qvn_capnp::Value::Reader value, const std::string& path);
double valueToDouble(qvn_capnp::Value::Reader value, const std::string& path);
std::complex<double> valueToComplex(qvn_capnp::Value::Reader value, const std::string& path);
// The bytes of a string without its terminating NUL.
std::vector<std::uint8_t> valueToBytes(qvn_capnp::Value::Reader value, const std::string& path);
// The acknowledged number of a set; empty for members that are not numbers.
SetOutcome valueToSetOutcome(qvn_capnp::Value::Reader value);

// Replies. An absent or empty result is an empty reply (ApiInternalException
// "Received non-conformant response from server.", after a warning in the
// log); an err result is ApiServerException with the server's code and text.
// The readers of whole responses take them by value and release them before
// they return.
using GetValuesResponse = capnp::Response<qvn_capnp::Session::GetValuesResults>;
using SetValueResponse = capnp::Response<qvn_capnp::Session::SetValueResults>;

// The first entry of result; entries after it are not looked at.
qvn_capnp::AnnotatedValue::Reader readFirstResult(
    qvn_capnp::Session::GetValuesResults::Reader reply);
qvn_capnp::AnnotatedValue::Reader readSetValueResult(
    qvn_capnp::Session::SetValueResults::Reader reply);

QVIntegerDataTS toIntegerData(GetValuesResponse reply);
QVDoubleDataTS toDoubleData(GetValuesResponse reply);
std::complex<double> toComplexData(GetValuesResponse reply);
std::vector<std::uint8_t> toBinaryData(GetValuesResponse reply);
SetOutcome toSetOutcome(SetValueResponse reply);
// For the Result(Void, Error) replies; only an err with an Error fails.
void checkVoidResult(capnp::Response<qvn_capnp::Session::SubscribeResults> reply);
void checkVoidResult(capnp::Response<qvn_capnp::Session::DeprecatedSetValueResults> reply);
std::vector<std::string> toNodePaths(capnp::Response<qvn_capnp::Session::ListNodesResults> reply);
std::string toNodeProps(capnp::Response<qvn_capnp::Session::ListNodesJsonResults> reply);

// The errors of the readers and writers; each throws.
[[noreturn]] void rethrowServerError(qvn_capnp::Error::Reader error);
[[noreturn]] void throwEmptyResponse();
[[noreturn]] void throwInvalidElementType(std::uint8_t elementType);
[[noreturn]] void throwMessageTooLong(std::uint64_t length);
[[noreturn]] void throwPathTooLong(const std::string& path);
[[noreturn]] void throwUnknownAlternative();

// The member of the value; throws for an alternative this schema does not know.
qvn_capnp::Value::Which checkedWhich(qvn_capnp::Value::Reader value);

}  // namespace qvn::capnp_session
