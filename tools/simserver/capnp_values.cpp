/*
 * Converts node tree values and sample structs to the protocol's Value union, and set requests
 * back to node values. The toCapnpValue overloads and toDemodVector fill a builder that the caller
 * owns and choose the union member with set or init, so a second call on the same builder replaces
 * the first. fromCapnpValue goes the other way and takes just the five members that a NodeValue
 * can hold. Nothing is kept between calls.
 */
#include "simserver/capnp_values.hpp"

#include <variant>

#include "foundation/result_code.hpp"

namespace qvn::simserver {

void toCapnpValue(const NodeValue& value, qvn_capnp::Value::Builder out) {
  if (const auto* integer = std::get_if<std::int64_t>(&value)) {
    out.setInt64(*integer);
  } else if (const auto* real = std::get_if<double>(&value)) {
    out.setDouble(*real);
  } else if (const auto* complex = std::get_if<std::complex<double>>(&value)) {
    auto member = out.initComplex();
    member.setReal(complex->real());
    member.setImag(complex->imag());
  } else if (const auto* text = std::get_if<std::string>(&value)) {
    out.setString(*text);
  } else {
    // VectorValue is the one alternative left here; std::get would throw std::bad_variant_access
    // if NodeValue gained another kind.
    const auto& vector = std::get<VectorValue>(value);
    auto member = out.initVectorData();
    member.setValueType(QV_VALUE_TYPE_VECTOR_DATA);
    member.setVectorElementType(vector.elementType);
    member.setData(kj::arrayPtr(vector.bytes.data(), vector.bytes.size()));
  }
}

NodeValue fromCapnpValue(qvn_capnp::Value::Reader value, const std::string& path) {
  switch (value.which()) {
    case qvn_capnp::Value::INT64:
      return std::int64_t{value.getInt64()};
    case qvn_capnp::Value::DOUBLE:
      return value.getDouble();
    case qvn_capnp::Value::COMPLEX:
      return std::complex<double>(value.getComplex().getReal(), value.getComplex().getImag());
    case qvn_capnp::Value::STRING:
      // Passing the size keeps text with an embedded NUL whole; cStr() alone would end at the
      // first one.
      return std::string(value.getString().cStr(), value.getString().size());
    case qvn_capnp::Value::VECTOR_DATA: {
      const auto data = value.getVectorData().getData();
      // The bytes are copied because data points into the request message, which the returned
      // value may outlive.
      return VectorValue{value.getVectorData().getVectorElementType(),
                         std::vector<std::uint8_t>(data.begin(), data.end())};
    }
    default:
      throw ModelError(result::invalidArgument,
                       "A value of member '" + std::to_string(value.which()) +
                           "' cannot be written to node '" + path + "'.");
  }
}

void toDemodVector(const QVDemodSample* samples, std::size_t count, std::uint32_t spacing,
                   qvn_capnp::Value::Builder out) {
  auto vector = out.initVectorData();
  vector.setValueType(QV_VALUE_TYPE_WMB_DEMODULATOR_VECTOR);
  vector.setVectorElementType(kDemodElementType);
  vector.setExtraHeaderInfo(kDemodExtraHeaderInfo);
  // The buffer must be exactly as long as what writeDemodVector writes: three samples take 48 + 3
  // * 16 = 96 bytes.
  auto data = vector.initData(demodVectorBytes(count));
  writeDemodVector(samples, count, spacing, data.begin());
}

void toCapnpValue(const QVCounterSample& sample, qvn_capnp::Value::Builder out) {
  auto member = out.initCntSample();
  member.setTimestamp(sample.timestamp);
  member.setCounter(static_cast<std::int32_t>(sample.counter));
  member.setTrigger(sample.trigger);
}

void toCapnpValue(const QVTriggerSample& sample, qvn_capnp::Value::Builder out) {
  auto member = out.initTriggerSample();
  member.setTimestamp(sample.timestamp);
  member.setSampleTick(sample.sampletick);
  member.setTrigger(sample.trigger);
  member.setMissedTriggers(sample.missedtriggers);
  member.setAwgTrigger(sample.awgtrigger);
  member.setDio(sample.dio);
  member.setSequenceIndex(sample.sequenceindex);
}

}  // namespace qvn::simserver
