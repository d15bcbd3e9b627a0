#pragma once

#include <boost/uuid/uuid.hpp>
#include <capnp/blob.h>

namespace qvn::capnp_session {

// 16-byte ids in Data fields: read back only from exactly 16 bytes, otherwise
// Exception "Cannot deserialize UUID from capnp. ...".
boost::uuids::uuid fromCapnp(capnp::Data::Reader data);
// The 16 bytes of the id, for a Data field.
capnp::Data::Reader toCapnp(const boost::uuids::uuid& id);

}  // namespace qvn::capnp_session
