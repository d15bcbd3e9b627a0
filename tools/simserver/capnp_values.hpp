#pragma once

#include <cstdint>
#include <string>

#include "qvn/qv_types.h"
#include "qvn/session/session_protocol.capnp.h"
#include "simserver/demod_vector.hpp"
#include "simserver/device_model.hpp"

// The values of the node tree as members of the session protocol's Value.

namespace qvn::simserver {

void toCapnpValue(const NodeValue& value, qvn_capnp::Value::Builder out);
// The value a set request carries; ModelError for members no node takes.
NodeValue fromCapnpValue(qvn_capnp::Value::Reader value, const std::string& path);

// Demodulator samples as one vector of complex values behind the extra
// header; spacing is the header's, in maximum-rate samples
// (demodVectorSpacing).
void toDemodVector(const QVDemodSample* samples, std::size_t count, std::uint32_t spacing,
                   qvn_capnp::Value::Builder out);
void toCapnpValue(const QVCounterSample& sample, qvn_capnp::Value::Builder out);
void toCapnpValue(const QVTriggerSample& sample, qvn_capnp::Value::Builder out);

}  // namespace qvn::simserver
