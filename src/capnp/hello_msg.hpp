#pragma once

#include <kj/array.h>
#include <kj/common.h>

#include "qvn/common/hello_msg.capnp.h"

namespace qvn {

// Decodes the JSON text of a hello frame into a new HelloMsg; the text ends at
// the first NUL byte. The reader stays valid as long as the returned object.
// A JSON or schema error throws the codec's kj::Exception.
kj::Own<qvn_capnp::HelloMsg::Reader> decodeHelloMsg(kj::ArrayPtr<const char> frame);

}  // namespace qvn
