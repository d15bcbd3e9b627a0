/*
 * Turns replies and values of the session protocol into plain C++ results or exceptions. For a get
 * or set, the response reader first picks out the annotated value, raising a server error if the
 * reply holds one, and a valueTo function then checks the union member before reading it. Cap'n
 * Proto readers only point into their message, so the functions that take a whole response copy
 * what they return before the response is released. The throwing helpers at the end keep the error
 * texts in one place.
 */
#include "capnp_session/value_readers.hpp"

#include <array>

#include <boost/format.hpp>

#include "foundation/exception.hpp"
#include "foundation/logging/log_record.hpp"

namespace qvn::capnp_session {
namespace {

using qvn_capnp::Value;
using Which = Value::Which;

// Upper end of the range that throwInvalidElementType prints, "0-8".
constexpr std::uint8_t kLastElementType = 8;
constexpr std::uint64_t kEventDataSize = QV_EVENT_DATA_SIZE;
constexpr std::size_t kMaxPathLength = 255;
// A path that is too long is quoted by its first 50 bytes only, which keeps the message short.
constexpr std::size_t kQuotedPathLength = 50;

// The received member's type name, by discriminant.
constexpr std::array<const char*, 8> kReceivedNames = {
    "int64_t",
    "double",
    "class qvn_capnp::Complex::Reader",
    "class capnp::Text::Reader",
    "class qvn_capnp::VectorData::Reader",
    "class qvn_capnp::CntSample::Reader",
    "class qvn_capnp::TriggerSample::Reader",
    "class qvn_capnp::Void::Reader",
};

constexpr const char* kInt64Name = "int64_t";
constexpr const char* kDoubleName = "struct QVDoubleDataTS";
constexpr const char* kComplexName = "class std::complex<double>";
constexpr const char* kBytesName =
    "class std::vector<unsigned char,class std::allocator<unsigned char> >";

// The discriminant is used as an index into kReceivedNames without a check, so received must have
// passed checkedWhich, and the table must follow the order of the union.
[[noreturn]] void throwUnexpectedType(const char* requested, Which received,
                                      const std::string& path) {
  BOOST_THROW_EXCEPTION(ApiInternalException(
      (boost::format("Cannot get the value at path '%1%' as a %2% because it is of type %3% and "
                     "the two types are incompatible") %
       path % requested % kReceivedNames[static_cast<std::size_t>(received)])
          .str()));
}

using ValueResult = qvn_capnp::Result<qvn_capnp::AnnotatedValue, qvn_capnp::Error>;

// The reader returned still points into the reply, which must outlive it.
qvn_capnp::AnnotatedValue::Reader readResult(ValueResult::Reader result) {
  switch (result.which()) {
    case ValueResult::OK:
      return result.getOk();
    case ValueResult::ERR:
      rethrowServerError(result.getErr());
  }
  // Reached only for a discriminant other than ok and err, which Cap'n Proto hands on as received;
  // the ERR case does not fall through, because rethrowServerError never returns.
  BOOST_THROW_EXCEPTION(Exception("Result::Reader contains an unknown union alternative"));
}

// The first result's value with the path it belongs to.
struct FirstValue {
  std::uint64_t timestamp;
  // A copy that serves the error text of a type mismatch, whereas value still reads from the
  // reply's memory.
  std::string path;
  Value::Reader value;
};

FirstValue firstValue(qvn_capnp::Session::GetValuesResults::Reader reply) {
  const auto annotated = readFirstResult(reply);
  const auto metadata = annotated.getMetadata();
  return {metadata.getTimestamp(), metadata.getPath().cStr(), annotated.getValue()};
}

// One body for the reply types of both checkVoidResult overloads, which are unrelated C++ types
// with the same accessors.
template <class Response>
void checkVoid(const Response& reply) {
  if (!reply.hasResult()) {
    throwEmptyResponse();
  }
  const auto result = reply.getResult();
  // Without hasErr, an err whose pointer is null would be raised with the schema's default code
  // and text.
  if (result.isErr() && result.hasErr()) {
    rethrowServerError(result.getErr());
  }
}

}  // namespace

Which checkedWhich(Value::Reader value) {
  const Which which = value.which();
  // Relies on NONE having the highest discriminant known here. A member added to the union after
  // it is rejected until this bound is moved.
  if (static_cast<std::uint16_t>(which) > static_cast<std::uint16_t>(Which::NONE)) {
    throwUnknownAlternative();
  }
  return which;
}

std::int64_t valueToInt64(Value::Reader value, const std::string& path) {
  const Which which = checkedWhich(value);
  if (which != Which::INT64) {
    throwUnexpectedType(kInt64Name, which, path);
  }
  return value.getInt64();
}

double valueToDouble(Value::Reader value, const std::string& path) {
  const Which which = checkedWhich(value);
  if (which == Which::INT64) {
    // An integer is accepted for a double, but not the reverse. Beyond 2^53 the result is rounded:
    // 9007199254740993 becomes 9007199254740992.
    return static_cast<double>(value.getInt64());
  }
  if (which != Which::DOUBLE) {
    throwUnexpectedType(kDoubleName, which, path);
  }
  return value.getDouble();
}

std::complex<double> valueToComplex(Value::Reader value, const std::string& path) {
  const Which which = checkedWhich(value);
  if (which != Which::COMPLEX) {
    throwUnexpectedType(kComplexName, which, path);
  }
  const auto complex = value.getComplex();
  return {complex.getReal(), complex.getImag()};
}

std::vector<std::uint8_t> valueToBytes(Value::Reader value, const std::string& path) {
  const Which which = checkedWhich(value);
  if (which != Which::STRING) {
    throwUnexpectedType(kBytesName, which, path);
  }
  const auto text = value.getString();
  // Copying by range and not as a C string keeps bytes that follow a NUL inside the data.
  return std::vector<std::uint8_t>(text.begin(), text.end());
}

// Keeps the member's own type: an INT64 stays an integer in the variant and is not widened as in
// valueToDouble.
SetOutcome valueToSetOutcome(Value::Reader value) {
  switch (checkedWhich(value)) {
    case Which::INT64:
      return value.getInt64();
    case Which::DOUBLE:
      return value.getDouble();
    case Which::COMPLEX:
      return std::complex<double>(value.getComplex().getReal(), value.getComplex().getImag());
    // Known members that are not numbers, such as STRING, end here; unknown ones have already
    // thrown in checkedWhich.
    default:
      return std::nullopt;
  }
}

qvn_capnp::AnnotatedValue::Reader readFirstResult(
    qvn_capnp::Session::GetValuesResults::Reader reply) {
  // An empty list has to be caught as well, since index 0 below would be out of range.
  if (!reply.hasResult() || reply.getResult().size() == 0) {
    throwEmptyResponse();
  }
  return readResult(reply.getResult()[0]);
}

qvn_capnp::AnnotatedValue::Reader readSetValueResult(
    qvn_capnp::Session::SetValueResults::Reader reply) {
  // An absent struct reads as one filled with defaults in Cap'n Proto, so it could pass for a real
  // result if it were not caught here.
  if (!reply.hasResult()) {
    throwEmptyResponse();
  }
  return readResult(reply.getResult());
}

QVIntegerDataTS toIntegerData(GetValuesResponse reply) {
  // The value in first reads from reply, which as a by-value parameter lives until the number has
  // been copied out.
  const FirstValue first = firstValue(reply);
  return {first.timestamp, valueToInt64(first.value, first.path)};
}

QVDoubleDataTS toDoubleData(GetValuesResponse reply) {
  const FirstValue first = firstValue(reply);
  return {first.timestamp, valueToDouble(first.value, first.path)};
}

std::complex<double> toComplexData(GetValuesResponse reply) {
  const FirstValue first = firstValue(reply);
  return valueToComplex(first.value, first.path);
}

std::vector<std::uint8_t> toBinaryData(GetValuesResponse reply) {
  const FirstValue first = firstValue(reply);
  return valueToBytes(first.value, first.path);
}

// Needs no path, because valueToSetOutcome answers a member that is not a number with an empty
// outcome and not with a type error.
SetOutcome toSetOutcome(SetValueResponse reply) {
  return valueToSetOutcome(readSetValueResult(reply).getValue());
}

void checkVoidResult(capnp::Response<qvn_capnp::Session::SubscribeResults> reply) {
  checkVoid(reply);
}

void checkVoidResult(capnp::Response<qvn_capnp::Session::DeprecatedSetValueResults> reply) {
  checkVoid(reply);
}

std::vector<std::string> toNodePaths(capnp::Response<qvn_capnp::Session::ListNodesResults> reply) {
  // Only an absent list is an error; a list that is present but empty gives an empty vector, which
  // callers may treat as "no such node".
  if (!reply.hasPaths()) {
    throwEmptyResponse();
  }
  std::vector<std::string> paths;
  for (const auto path : reply.getPaths()) {
    paths.emplace_back(path.cStr(), path.size());
  }
  return paths;
}

std::string toNodeProps(capnp::Response<qvn_capnp::Session::ListNodesJsonResults> reply) {
  if (!reply.hasNodeProps()) {
    throwEmptyResponse();
  }
  const auto text = reply.getNodeProps();
  return std::string(text.cStr(), text.size());
}

void rethrowServerError(qvn_capnp::Error::Reader error) {
  BOOST_THROW_EXCEPTION(
      ApiServerException(static_cast<QVResult_enum>(error.getCode()), error.getMessage().cStr()));
}

void throwEmptyResponse() {
  logging::LogRecord(logging::warning)
      << "Server returned an empty response, which is not allowed";
  BOOST_THROW_EXCEPTION(ApiInternalException("Received non-conformant response from server."));
}

// The numbers are widened to unsigned because boost::format would print a uint8_t as a character.
void throwInvalidElementType(std::uint8_t elementType) {
  BOOST_THROW_EXCEPTION(ApiInternalException(
      (boost::format("Received vector data with type indentifier '%d', which is not a valid "
                     "identifier (expected a value in the range %d-%d).") %
       static_cast<unsigned>(elementType) % 0 % static_cast<unsigned>(kLastElementType))
          .str()));
}

// Makes no comparison itself: the caller decides that the length is too great, and the limit
// appears here only in the text.
void throwMessageTooLong(std::uint64_t length) {
  BOOST_THROW_EXCEPTION(ApiLengthException(
      (boost::format("Received a message containing %1% bytes of data. Currently reception of "
                     "messages longer than %2% bytes is not supported.") %
       length % kEventDataSize)
          .str()));
}

// A path of 300 bytes gives its first 50 bytes, then "..." and "(300 bytes, max allowed is 255
// bytes)". The caller has to check the length.
void throwPathTooLong(const std::string& path) {
  BOOST_THROW_EXCEPTION(ApiLengthException(
      (boost::format("The node path '%1%...' is too long (%2% bytes, max allowed is %3% bytes)") %
       path.substr(0, kQuotedPathLength) % path.size() % kMaxPathLength)
          .str()));
}

void throwUnknownAlternative() {
  BOOST_THROW_EXCEPTION(Exception("Value::Reader contains an unknown union alternative"));
}

}  // namespace qvn::capnp_session
