#pragma once

#include <cstdint>
#include <string>

#include <boost/uuid/uuid.hpp>

#include "foundation/result_code.hpp"
#include "foundation/utils/typed_value.hpp"
#include "paths/device_interface.hpp"
#include "qvn/orchestrator/orchestrator.capnp.h"

namespace qvn::capnp_session {

struct KernelUidTag {};
using KernelUid = utils::TypedValue<boost::uuids::uuid, KernelUidTag>;

// One data-server kernel as an orchestrator announces it.
struct KernelDescriptor {
  std::string host;
  std::uint16_t port = 0;
  KernelUid uid;
  qvn_capnp::ClientWireProtocol protocol = qvn_capnp::ClientWireProtocol::BINMSG;
  std::uint16_t sessionProtocolVersion = 0;
  bool isRemote = false;
};

// Fills the target field by field; a failure (a uid that is not 16 bytes, an
// unknown wire protocol) leaves the fields before it set.
void toKernelDescriptor(qvn_capnp::KernelDescriptor::Reader reader, KernelDescriptor& target);
// The protocol when this library knows it; Exception "Unknown client wire
// protocol" otherwise.
qvn_capnp::ClientWireProtocol fromCapnp(qvn_capnp::ClientWireProtocol protocol);
// The result code of an orchestrator error; 0x8000 for codes it does not know.
QVResult_enum toResultCode(qvn_capnp::Orchestrator::ErrorCode code);
// A single known interface; unknown for anything else, combinations included.
qvn_capnp::DeviceInterface toCapnpInterface(DeviceInterface interface);

}  // namespace qvn::capnp_session
