/*
 * Checks the conversions between the capnp schema types and the client's own: error codes, device
 * interfaces, kernel descriptors and the values of set requests. Messages are built in memory and
 * passed straight to the conversion functions, so no connection is involved. The descriptor test
 * changes one builder step by step, and its later cases depend on what the earlier ones left in
 * it.
 */
#include <gtest/gtest.h>

#include <capnp/message.h>

#include <string>
#include <vector>

#include "capnp_session/capnp_id.hpp"
#include "capnp_session/capnp_value.hpp"
#include "capnp_session/kernel_descriptor.hpp"
#include "capnp_session/protocol_values.hpp"
#include "foundation/exception.hpp"
#include "foundation/result_code.hpp"
#include "qvn/qv_types.h"

namespace qvn::capnp_session {
namespace {

using ErrorCode = qvn_capnp::Orchestrator::ErrorCode;

TEST(KernelDescriptorTest, OrchestratorErrorsBecomeResultCodes) {
  // The mapping cannot be reversed: codes 2 and 4 both become 0x8014, and 1 and 11 both become
  // 0x8000.
  const std::vector<std::pair<std::uint16_t, QVResult_enum>> rows = {
      {0, 0x0000}, {1, 0x8000}, {2, 0x8014}, {3, 0x801F}, {4, 0x8014},  {5, 0x800E},
      {6, 0x8019}, {7, 0x8016}, {8, 0x8018}, {9, 0x8015}, {10, 0x801C}, {11, 0x8000},
  };
  for (const auto& [code, result] : rows) {
    EXPECT_EQ(toResultCode(static_cast<ErrorCode>(code)), result) << code;
  }
  EXPECT_EQ(getErrorText(toResultCode(ErrorCode::DEVICE_NOT_FOUND)),
            "Device is not visible to the server");
}

TEST(KernelDescriptorTest, InterfacesAreSentOneAtATime) {
  using Capnp = qvn_capnp::DeviceInterface;
  // The client's values are single bits, so 3 is USB and IP together; a combination has no
  // counterpart in the schema and becomes UNKNOWN, as do 16 and -1.
  const std::vector<std::pair<std::int32_t, Capnp>> rows = {
      {0, Capnp::NONE}, {1, Capnp::USB},     {2, Capnp::IP},      {8, Capnp::PCIE},
      {3, Capnp::UNKNOWN}, {16, Capnp::UNKNOWN}, {-1, Capnp::UNKNOWN},
  };
  for (const auto& [value, expected] : rows) {
    EXPECT_EQ(toCapnpInterface(static_cast<DeviceInterface>(value)), expected) << value;
  }
}

TEST(KernelDescriptorTest, DescriptorsAreReadFieldByField) {
  capnp::MallocMessageBuilder message;
  auto builder = message.initRoot<qvn_capnp::KernelDescriptor>();
  builder.setHost("kernel.lab");
  builder.setPort(8004);
  builder.setProtocol(qvn_capnp::ClientWireProtocol::CAPNP);
  builder.setSessionProtocolVersion(7);
  builder.setIsRemote(true);
  std::vector<kj::byte> uid(16);
  for (std::size_t i = 0; i < uid.size(); ++i) {
    // The bytes 1 to 16 all differ, so a swapped or reversed order would show in the comparisons
    // below.
    uid[i] = static_cast<kj::byte>(i + 1);
  }
  builder.setUid(kj::arrayPtr(uid.data(), uid.size()));

  KernelDescriptor read;
  toKernelDescriptor(builder.asReader(), read);
  EXPECT_EQ(read.host, "kernel.lab");
  EXPECT_EQ(read.port, 8004);
  EXPECT_EQ(read.protocol, qvn_capnp::ClientWireProtocol::CAPNP);
  EXPECT_EQ(read.sessionProtocolVersion, 7);
  EXPECT_TRUE(read.isRemote);
  EXPECT_TRUE(std::equal(uid.begin(), uid.end(), read.uid.value().begin()));
  EXPECT_EQ(toCapnp(read.uid.value()).size(), 16u);
  EXPECT_TRUE(std::equal(uid.begin(), uid.end(), toCapnp(read.uid.value()).begin()));

  // The cast stores an enumerant without a name here; capnp keeps the raw number, so it is the
  // conversion that has to reject it.
  builder.setProtocol(static_cast<qvn_capnp::ClientWireProtocol>(2));
  KernelDescriptor unknown;
  try {
    toKernelDescriptor(builder.asReader(), unknown);
    ADD_FAILURE() << "no exception";
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "Unknown client wire protocol");
    EXPECT_EQ(e.errorCode(), 0x8000);
  }

  // The protocol in the builder is still the unknown 2, yet the error is about the UUID, so the
  // uid is converted before the protocol is checked. Host and port are read earlier still: a
  // failed conversion leaves the output partly filled.
  builder.setUid(kj::arrayPtr(uid.data(), 15));
  KernelDescriptor shortUid;
  try {
    toKernelDescriptor(builder.asReader(), shortUid);
    ADD_FAILURE() << "no exception";
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(),
                 "Cannot deserialize UUID from capnp. The capnp data is 15 bytes instead of 16");
    EXPECT_EQ(e.errorCode(), 0x8000);
  }
  EXPECT_EQ(shortUid.host, "kernel.lab");
  EXPECT_EQ(shortUid.port, 8004);

  // A record with no data section reads as zeros.
  capnp::MallocMessageBuilder bare;
  // The struct has 0 data words and 2 pointers. The second pointer gets a full 16-byte uid,
  // because a shorter one would make the conversion throw; the first stays null. Numeric fields
  // then lie outside the struct and read as their defaults.
  auto any = bare.initRoot<capnp::AnyPointer>().initAsAnyStruct(0, 2);
  any.getPointerSection()[1].setAs<capnp::Data>(kj::arrayPtr(uid.data(), uid.size()));
  KernelDescriptor zeros;
  toKernelDescriptor(bare.getRoot<capnp::AnyPointer>().getAs<qvn_capnp::KernelDescriptor>(),
                     zeros);
  EXPECT_EQ(zeros.port, 0);
  EXPECT_EQ(zeros.protocol, qvn_capnp::ClientWireProtocol::BINMSG);
  EXPECT_EQ(zeros.sessionProtocolVersion, 0);
  EXPECT_FALSE(zeros.isRemote);
}

TEST(CapnpValueTest, SetValuesTakeOneMember) {
  capnp::MallocMessageBuilder message;
  auto value = message.initRoot<qvn_capnp::Value>();
  // The same builder is used throughout, so each call also has to switch the union away from the
  // member set before.
  toCapnpValue(std::int64_t{-5}, value);
  EXPECT_EQ(value.getInt64(), -5);
  toCapnpValue(1.25, value);
  EXPECT_EQ(value.getDouble(), 1.25);
  toCapnpValue(std::complex<double>(1, 2), value);
  EXPECT_EQ(value.getComplex().getImag(), 2);
  // The explicit length 3 keeps the embedded zero byte, which must not end the string.
  toCapnpValue(std::string("a\0b", 3), value);
  EXPECT_EQ(value.getString().size(), 3u);
  toCapnpValue(std::vector<std::uint8_t>{1, 2, 3}, value);
  EXPECT_EQ(value.getVectorData().getVectorElementType(), 0);
  EXPECT_EQ(value.getVectorData().getData().size(), 3u);

  const double doubles[2] = {1, 2};
  toCapnpValue(doubles, QV_VECTOR_ELEMENT_TYPE_DOUBLE, 2, value);
  EXPECT_EQ(value.getVectorData().getVectorElementType(), QV_VECTOR_ELEMENT_TYPE_DOUBLE);
  EXPECT_EQ(value.getVectorData().getData().size(), 16u);
  EXPECT_EQ(value.getVectorData().getValueType(), 0);
  const char text[6] = {'a', 'b', 0, 'c', 'd', 'e'};
  // Unlike the numeric types, ASCIIZ data stops at the first zero byte: of the 6 characters given,
  // only "ab" is stored.
  toCapnpValue(text, QV_VECTOR_ELEMENT_TYPE_ASCIIZ, 6, value);
  EXPECT_EQ(value.getVectorData().getData().size(), 2u);

  // A code without a known element size: the code, and no bytes.
  toCapnpValue(doubles, 9, 2, value);
  EXPECT_EQ(value.getVectorData().getVectorElementType(), 9);
  EXPECT_EQ(value.getVectorData().getData().size(), 0u);
}

}  // namespace
}  // namespace qvn::capnp_session
