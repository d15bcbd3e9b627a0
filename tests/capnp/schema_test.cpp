/*
 * Pins the binary layout of the Cap'n Proto schemas by reading it back from the schema data in the
 * generated code, so an edit that moves a listed field or resizes a listed struct fails here. The
 * placement test uses placeOf to turn a field's schema offset into the text its table expects. The
 * remaining tests look at a built message's raw bytes, at schema constants and display names, at
 * the errors of a server that implements no method, and at the decoding of a hello text. They
 * share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include <capnp/any.h>
#include <capnp/capability.h>
#include <capnp/message.h>
#include <capnp/schema.h>
#include <kj/async.h>

#include <string>
#include <vector>

#include "capnp/hello_msg.hpp"
#include "qvn/common/hello_msg.capnp.h"
#include "qvn/orchestrator/orchestrator.capnp.h"
#include "qvn/session/session_protocol.capnp.h"

namespace qvn {
namespace {

using ::capnp::StructSchema;
using namespace qvn_capnp;

// One row of the size table. The data section is counted in 64-bit words and the pointer section
// in pointers, which are 64 bits each, so {5, 0} means 40 bytes of data and no pointers.
struct Size {
  StructSchema schema;
  std::uint16_t dataWords;
  std::uint16_t pointers;
};

// Fields of a struct share words where they fit, so a new field need not change its size; the
// placement test below covers moves within a word. The Params and Results structs are the implicit
// ones of interface methods, so changing a method's arguments can show up here too.
TEST(SchemaTest, StructSizesAreTheWireContract) {
  const std::vector<Size> sizes{
      {::capnp::Schema::from<Session::ListNodesParams>(), 1, 2},
      {::capnp::Schema::from<Session::GetValuesParams>(), 0, 2},
      {::capnp::Schema::from<Session::DeprecatedSetValueParams>(), 1, 2},
      {::capnp::Schema::from<Session::SubscribeParams>(), 0, 1},
      {::capnp::Schema::from<Session::DisconnectDeviceParams>(), 0, 0},
      {::capnp::Schema::from<Session::ListNodesJsonParams>(), 1, 2},
      {::capnp::Schema::from<Session::UnsubscribeParams>(), 0, 2},
      {::capnp::Schema::from<Session::SetValueParams>(), 1, 3},
      {::capnp::Schema::from<Session::SetValueResults>(), 0, 1},
      {::capnp::Schema::from<StreamingHandle::SendValuesParams>(), 0, 1},
      {::capnp::Schema::from<Orchestrator::GetKernelInfoParams>(), 0, 2},
      {::capnp::Schema::from<Subscription>(), 0, 3},
      {::capnp::Schema::from<Error>(), 1, 1},
      {::capnp::Schema::from<Value>(), 2, 1},
      {::capnp::Schema::from<Complex>(), 2, 0},
      {::capnp::Schema::from<VectorData>(), 1, 1},
      {::capnp::Schema::from<CntSample>(), 2, 0},
      {::capnp::Schema::from<TriggerSample>(), 5, 0},
      {::capnp::Schema::from<AnnotatedValue>(), 0, 2},
      {::capnp::Schema::from<AnnotatedValue::Metadata>(), 1, 1},
      {::capnp::Schema::from<Orchestrator::Error>(), 1, 1},
      {::capnp::Schema::from<DeviceConnectionSettings>(), 1, 0},
      {::capnp::Schema::from<KernelDescriptor>(), 1, 2},
      {::capnp::Schema::from<HelloMsg>(), 1, 2},
  };
  for (const Size& size : sizes) {
    // Names the struct in a failure, since the expectations below compare bare numbers.
    SCOPED_TRACE(size.schema.getProto().getDisplayName().cStr());
    auto layout = size.schema.getProto().getStruct();
    EXPECT_EQ(layout.getDataWordCount(), size.dataWords);
    EXPECT_EQ(layout.getPointerCount(), size.pointers);
  }
}

// Where a field lies: its first bit in the data section, or its pointer.
std::string placeOf(StructSchema schema, const char* field) {
  // Throws if the struct has no field of that name, so a renamed field fails the test instead of
  // being skipped.
  auto found = schema.getFieldByName(field);
  // The schema counts a slot's offset in units of the field's own size, so the cases below scale
  // it to bytes. A 16-bit field at offset 1 is at byte 2, and a 32-bit field at offset 3 is at
  // byte 12. Bools keep their bit number.
  const auto offset = found.getProto().getSlot().getOffset();
  switch (found.getType().which()) {
    case ::capnp::schema::Type::BOOL:
      return "bit " + std::to_string(offset);
    case ::capnp::schema::Type::UINT8:
      return "byte " + std::to_string(offset);
    case ::capnp::schema::Type::UINT16:
    case ::capnp::schema::Type::ENUM:
      return "byte " + std::to_string(offset * 2);
    case ::capnp::schema::Type::UINT32:
    case ::capnp::schema::Type::INT32:
      return "byte " + std::to_string(offset * 4);
    case ::capnp::schema::Type::UINT64:
    case ::capnp::schema::Type::INT64:
    case ::capnp::schema::Type::FLOAT64:
      return "byte " + std::to_string(offset * 8);
    // Text, lists, structs and capabilities end here, and their offset counts pointers. A scalar
    // type without a case above would be labelled a pointer as well, so give it a case before
    // listing such a field.
    default:
      return "pointer " + std::to_string(offset);
  }
}

// Bits and bytes count from the start of the data section. In DeviceConnectionSettings, bit 16 is
// the first bit of byte 2, just before apiLevel at byte 3; in KernelDescriptor, bit 48 is the
// first bit of byte 6, within its single data word.
TEST(SchemaTest, FieldsLieWhereTheWireContractPutsThem) {
  struct Place {
    StructSchema schema;
    const char* field;
    std::string place;
  };
  const std::vector<Place> places{
      {::capnp::Schema::from<Session::SetValueParams>(), "completeWhen", "byte 0"},
      {::capnp::Schema::from<Session::SetValueParams>(), "client", "pointer 2"},
      {::capnp::Schema::from<Session::ListNodesParams>(), "flags", "byte 0"},
      {::capnp::Schema::from<Session::ListNodesParams>(), "client", "pointer 1"},
      {::capnp::Schema::from<Session::UnsubscribeParams>(), "paths", "pointer 1"},
      {::capnp::Schema::from<VectorData>(), "vectorElementType", "byte 2"},
      {::capnp::Schema::from<VectorData>(), "extraHeaderInfo", "byte 4"},
      {::capnp::Schema::from<CntSample>(), "trigger", "byte 12"},
      {::capnp::Schema::from<TriggerSample>(), "sequenceIndex", "byte 32"},
      {::capnp::Schema::from<Value>(), "double", "byte 0"},
      {::capnp::Schema::from<Value>(), "none", "pointer 0"},
      {::capnp::Schema::from<DeviceConnectionSettings>(), "disableKernelAutoLaunch", "bit 16"},
      {::capnp::Schema::from<DeviceConnectionSettings>(), "apiLevel", "byte 3"},
      {::capnp::Schema::from<KernelDescriptor>(), "protocol", "byte 2"},
      {::capnp::Schema::from<KernelDescriptor>(), "sessionProtocolVersion", "byte 4"},
      {::capnp::Schema::from<KernelDescriptor>(), "isRemote", "bit 48"},
      {::capnp::Schema::from<KernelDescriptor>(), "uid", "pointer 1"},
      {::capnp::Schema::from<HelloMsg>(), "protocol", "byte 2"},
      {::capnp::Schema::from<HelloMsg>(), "orvionVer", "pointer 1"},
  };
  for (const Place& p : places) {
    SCOPED_TRACE(std::string(p.schema.getProto().getDisplayName().cStr()) + "." + p.field);
    EXPECT_EQ(placeOf(p.schema, p.field), p.place);
  }
  // Discriminants, counted in 16-bit units.
  EXPECT_EQ(::capnp::Schema::from<Value>().getProto().getStruct().getDiscriminantOffset(), 4u);
  using VoidResult = Result<Void, Error>;
  // Offset 0 puts this union's tag in the first two bytes of the data section. The 4 expected for
  // Value is byte 8, the start of its second word, which leaves the first word to members such as
  // double.
  EXPECT_EQ(::capnp::Schema::from<VoidResult>().getProto().getStruct().getDiscriminantOffset(),
            0u);
}

// Cap'n Proto stores a scalar XORed with its default, so an untouched field is zero on the wire
// and reads back as the default.
TEST(SchemaTest, DefaultsAreStoredAgainstTheirDefault) {
  ::capnp::MallocMessageBuilder message;
  auto params = message.initRoot<Session::SetValueParams>();
  EXPECT_EQ(params.getCompleteWhen(), ReturnFromSetWhen::DEVICE_ACK);
  params.setCompleteWhen(ReturnFromSetWhen::ASAP);
  auto raw = ::capnp::AnyStruct::Reader(params.asReader()).getDataSection();
  // completeWhen starts at byte 0, so this is its low byte. It holds the number of ASAP XORed with
  // that of DEVICE_ACK, not the number of ASAP itself; 1 means the two differ in the lowest bit.
  EXPECT_EQ(raw[0], 1);

  // A further initRoot replaces the message's root, so params and raw must not be used from here
  // on.
  EXPECT_EQ(message.initRoot<DeviceConnectionSettings>().getApiLevel(), 6);

  auto value = message.initRoot<Value>();
  value.initNone();
  EXPECT_EQ(static_cast<int>(value.which()), 7);

  EXPECT_EQ(Session::CAPABILITY_VERSION.get(), "1.4.0");
  EXPECT_EQ(HelloMsg::FIXED_LENGTH, 256);
}

// The part before the colon is the schema's path as the schema compiler was given it, so moving a
// schema or changing its source prefix changes these names. The next test looks for the first of
// them in an error text.
TEST(SchemaTest, DisplayNamesCarryTheSchemaPaths) {
  EXPECT_EQ(std::string(
                ::capnp::Schema::from<StreamingHandle>().getProto().getDisplayName().cStr()),
            "qvn/session/session_protocol.capnp:StreamingHandle");
  EXPECT_EQ(std::string(::capnp::Schema::from<Orchestrator>().getProto().getDisplayName().cStr()),
            "qvn/orchestrator/orchestrator.capnp:Orchestrator");
}

TEST(SchemaTest, TheStreamingHandleRefusesWhatItDoesNotServe) {
  // The capability lives in this process, yet its calls still run on an event loop, and wait()
  // needs the scope. Both are declared before handle so that they outlive it.
  kj::EventLoop loop;
  kj::WaitScope waitScope(loop);
  StreamingHandle::Client handle = kj::heap<StreamingHandle::Server>();
  const std::uint64_t id = ::capnp::typeId<StreamingHandle>();
  for (std::uint16_t method : {0, 1}) {
    SCOPED_TRACE(method);
    try {
      // Addressing the method by number skips the typed request, so ordinals can be tried without
      // naming a method. The refusal comes back through the promise, and wait() throws it.
      handle.typelessRequest(id, method, nullptr).send().wait(waitScope);
      ADD_FAILURE() << "served";
    } catch (const kj::Exception& e) {
      const std::string text = e.getDescription().cStr();
      EXPECT_EQ(e.getType(), kj::Exception::Type::UNIMPLEMENTED);
      EXPECT_NE(text.find("qvn/session/session_protocol.capnp:StreamingHandle"),
                std::string::npos)
          << text;
      // The method name is checked for ordinal 0 alone; for ordinal 1 the interface name is
      // enough.
      if (method == 0) {
        EXPECT_NE(text.find("sendValues"), std::string::npos) << text;
      }
    }
  }
}

TEST(HelloMsgTest, DecodesTheTextUpToTheFirstNul) {
  // Built from std::string pieces because a plain literal would be cut at its first NUL. The text
  // after that NUL is invalid JSON, so decoding succeeds only if it is ignored.
  const std::string frame = std::string(R"({"schema":"1.2.3"})") + '\0' + "not json" + '\0';
  auto hello = decodeHelloMsg(kj::arrayPtr(frame.data(), frame.size()));
  // The JSON sets schema alone, so kind and protocol show their defaults and orvionVer stays
  // unset.
  EXPECT_EQ(hello->getKind(), HelloMsg::Kind::UNKNOWN);
  EXPECT_EQ(hello->getProtocol(), HelloMsg::Protocol::CAPNP);
  EXPECT_EQ(std::string(hello->getSchema().cStr()), "1.2.3");
  EXPECT_FALSE(hello->hasOrvionVer());

  // Cut off after the colon and without any NUL, so the parser gets an incomplete object.
  const std::string broken = "{\"kind\":";
  EXPECT_THROW(decodeHelloMsg(kj::arrayPtr(broken.data(), broken.size())), kj::Exception);
}

}  // namespace
}  // namespace qvn
