/*
 * Carries UUIDs over Cap'n Proto Data fields, copying the bytes on the way in and lending them on
 * the way out.
 */
#include "capnp_session/capnp_id.hpp"

#include <algorithm>

#include <string>

#include "foundation/exception.hpp"

namespace qvn::capnp_session {

boost::uuids::uuid fromCapnp(capnp::Data::Reader data) {
  boost::uuids::uuid id{};
  if (data.size() != id.size()) {
    BOOST_THROW_EXCEPTION(Exception("Cannot deserialize UUID from capnp. The capnp data is " +
                                    std::to_string(data.size()) + " bytes instead of " +
                                    std::to_string(id.size())));
  }
  std::copy(data.begin(), data.end(), id.begin());
  return id;
}

// The reader points into id and owns nothing, so id must outlive it; a temporary would leave it
// dangling.
capnp::Data::Reader toCapnp(const boost::uuids::uuid& id) {
  return capnp::Data::Reader(id.data, id.size());
}

}  // namespace qvn::capnp_session
