#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "simserver/mds_nodes.hpp"

namespace qvn::simserver {

// The multi-device sync groups /qv/mds/groups/<n> for n = 0 to 9: a write of
// 1 to KEEPALIVE claims a free group for its connection, and LOCKED reads 1
// for everybody once the claim delay has passed. The holder's 0 to LOCKED,
// its disconnect or its silence beyond the keep-alive limit free the group;
// STATUS and DEVICES keep their values throughout.
// Every call is made with the model's lock held.
class MdsGroups {
 public:
  static constexpr int kGroups = 10;
  static bool isGroupNode(const std::string& path);

  // Ticks per second of the server clock that nodes.now() reads.
  explicit MdsGroups(double clockbase);

  // Seconds from a claim to LOCKED reading 1; negative: claims never take.
  // Seconds without a keep-alive after which the holder loses the group.
  void setTiming(double claimDelay, double keepAliveLimit);
  // The connection holding the group; none while it is free.
  std::optional<ClientId> holder(int group) const;

  void written(MdsNodes& nodes, const std::string& path, const NodeValue& value, ClientId client);
  void clientGone(MdsNodes& nodes, ClientId client);
  // Locks that have come due, keep-alives that have run out.
  void advance(MdsNodes& nodes);

 private:
  struct Group {
    std::optional<ClientId> holder;
    std::uint64_t lockAt = 0;
    std::uint64_t lastKeepAlive = 0;
  };
  void release(MdsNodes& nodes, int group);
  void show(MdsNodes& nodes, int group);

  double clockbase_;
  std::int64_t claimDelay_ = 0;        // server ticks; negative: never
  std::uint64_t keepAliveLimit_;       // server ticks; 10 s unless set
  std::array<Group, kGroups> groups_{};
};

}  // namespace qvn::simserver
