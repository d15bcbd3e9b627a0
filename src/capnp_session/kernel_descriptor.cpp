/*
 * Translates orchestrator messages into the library's own types and device interfaces back into
 * schema values. Unknown error codes and interfaces fall back to a general value, whereas an
 * unknown wire protocol throws.
 */
#include "capnp_session/kernel_descriptor.hpp"

#include <array>

#include "capnp_session/capnp_id.hpp"
#include "foundation/exception.hpp"

namespace qvn::capnp_session {
namespace {

// By orchestrator error code.
constexpr std::array<QVResult_enum, 11> kResultCodes = {
    0x0000,  // ok
    0x8000,  // unknown
    0x8014,  // kernelNotFound
    0x801F,  // illegalDeviceIdentifier
    0x8014,  // deviceNotFound
    0x800E,  // kernelLaunchFailure
    0x8019,  // firmwareUpdateRequired
    0x8016,  // interfaceMismatch
    0x8018,  // differentInterfaceInUse
    0x8015,  // deviceInUse
    0x801C,  // unsupportedApiLevel
};

}  // namespace

void toKernelDescriptor(qvn_capnp::KernelDescriptor::Reader reader, KernelDescriptor& target) {
  const auto host = reader.getHost();
  target.host.assign(host.cStr(), host.size());
  target.port = reader.getPort();
  // The argument type selects the overload: this one comes from capnp_id.hpp and demands 16 bytes,
  // the next is the protocol check below.
  target.uid = KernelUid(fromCapnp(reader.getUid()));
  target.protocol = fromCapnp(reader.getProtocol());
  target.sessionProtocolVersion = reader.getSessionProtocolVersion();
  target.isRemote = reader.getIsRemote();
}

qvn_capnp::ClientWireProtocol fromCapnp(qvn_capnp::ClientWireProtocol protocol) {
  // A Cap'n Proto enum can arrive with a number outside the schema, which is why control can pass
  // the switch.
  switch (protocol) {
    case qvn_capnp::ClientWireProtocol::BINMSG:
    case qvn_capnp::ClientWireProtocol::CAPNP:
      return protocol;
  }
  BOOST_THROW_EXCEPTION(Exception("Unknown client wire protocol"));
}

QVResult_enum toResultCode(qvn_capnp::Orchestrator::ErrorCode code) {
  const auto index = static_cast<std::size_t>(code);
  // The code is the position in kResultCodes, so the table must keep the enum's order. Code 9
  // gives 0x8015, while 11 and above give result::error.
  return index < kResultCodes.size() ? kResultCodes[index] : result::error;
}

qvn_capnp::DeviceInterface toCapnpInterface(DeviceInterface interface) {
  // Compares the whole number, so combined flags match no case.
  switch (static_cast<std::int32_t>(interface)) {
    case device_interface::none:
      return qvn_capnp::DeviceInterface::NONE;
    case device_interface::usb:
      return qvn_capnp::DeviceInterface::USB;
    case device_interface::gbe1:
      return qvn_capnp::DeviceInterface::IP;
    case device_interface::pcie:
      return qvn_capnp::DeviceInterface::PCIE;
    default:
      return qvn_capnp::DeviceInterface::UNKNOWN;
  }
}

}  // namespace qvn::capnp_session
