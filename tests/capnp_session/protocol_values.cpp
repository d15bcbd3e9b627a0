/*
 * Builds the sample messages that tests feed to the code reading streamed values. The payloads are
 * fixed, and tests compare against these exact numbers, so a change here has to be matched there.
 */
#include "capnp_session/protocol_values.hpp"

namespace qvn::capnp_session::test {

void setMember(qvn_capnp::Value::Builder value, Member member) {
  switch (member) {
    case Member::int64:
      value.setInt64(-3);
      break;
    case Member::double_:
      value.setDouble(2.5);
      break;
    case Member::complex: {
      auto complex = value.initComplex();
      complex.setReal(1);
      complex.setImag(-2);
      break;
    }
    case Member::string:
      value.setString("ab");
      break;
    case Member::vectorData: {
      auto vector = value.initVectorData();
      vector.setValueType(67);
      vector.setVectorElementType(1);
      // Two little-endian uint16 elements, 1 and 2.
      const kj::byte bytes[4] = {1, 0, 2, 0};
      vector.setData(kj::arrayPtr(bytes, sizeof(bytes)));
      break;
    }
    case Member::cntSample: {
      auto sample = value.initCntSample();
      sample.setTimestamp(11);
      sample.setCounter(-4);
      sample.setTrigger(5);
      break;
    }
    case Member::triggerSample: {
      auto sample = value.initTriggerSample();
      sample.setTimestamp(21);
      sample.setSampleTick(22);
      sample.setTrigger(23);
      sample.setMissedTriggers(24);
      sample.setAwgTrigger(25);
      sample.setDio(26);
      sample.setSequenceIndex(27);
      break;
    }
    case Member::none:
      value.initNone();
      break;
    case Member::unknown:
      // Setting the integer also writes the discriminant, so the overwrite must come second; it
      // leaves a valid payload under the unknown alternative 8.
      value.setInt64(1);
      setDiscriminant(value, 8, 8);
      break;
  }
}

// The root points into the message, which is declared first in the class and therefore constructed
// before it.
AnnotatedMessage::AnnotatedMessage(const std::string& path, std::uint64_t timestamp)
    : root_(message_.initRoot<qvn_capnp::AnnotatedValue>()) {
  auto metadata = root_.initMetadata();
  metadata.setPath(path);
  metadata.setTimestamp(timestamp);
}

}  // namespace qvn::capnp_session::test
