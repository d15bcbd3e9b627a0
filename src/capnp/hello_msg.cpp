/*
 * Parses the JSON in a NUL-terminated or completely filled frame into a self-contained message
 * reader.
 */
#include "capnp/hello_msg.hpp"

#include <algorithm>

#include <capnp/compat/json.h>
#include <capnp/message.h>

namespace qvn {

kj::Own<qvn_capnp::HelloMsg::Reader> decodeHelloMsg(kj::ArrayPtr<const char> frame) {
  const char* end = std::find(frame.begin(), frame.end(), '\0');
  auto message = kj::heap<::capnp::MallocMessageBuilder>();
  auto root = message->initRoot<qvn_capnp::HelloMsg>();
  ::capnp::JsonCodec().decode(kj::arrayPtr(frame.begin(), end), root);
  // The reader points into the message builder, so the builder is attached to it.
  return kj::heap<qvn_capnp::HelloMsg::Reader>(root.asReader()).attach(kj::mv(message));
}

}  // namespace qvn
