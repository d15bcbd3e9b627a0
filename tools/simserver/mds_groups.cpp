/*
 * Decides which connection holds each sync group and mirrors that into the group's LOCKED node. A
 * node write reaches written, which may claim, refresh or free the group; clientGone and advance
 * free groups whose holder has left or gone quiet. Changes end in show, which derives LOCKED from
 * the holder and lockAt kept in groups_. A delayed lock becomes visible through advance, so that
 * has to be called regularly as the clock moves on.
 */
#include "simserver/mds_groups.hpp"

#include <boost/algorithm/string/predicate.hpp>
#include <cmath>
#include <stdexcept>

namespace qvn::simserver {
namespace {

const std::string kPrefix = "/qv/mds/groups/";

std::string groupPath(int group, const char* leaf) {
  return kPrefix + std::to_string(group) + "/" + leaf;
}

// The group and leaf of a group node's path.
std::pair<int, std::string> groupOf(const std::string& path) {
  // For "/qv/mds/groups/3/locked" the search starts at 15, the length of the prefix, and finds the
  // slash at 16, which gives group 3 and leaf "locked".
  const std::size_t slash = path.find('/', kPrefix.size());
  return {std::stoi(path.substr(kPrefix.size(), slash - kPrefix.size())), path.substr(slash + 1)};
}

bool isNonZero(const NodeValue& value) {
  return std::holds_alternative<std::int64_t>(value) ? std::get<std::int64_t>(value) != 0
         : std::holds_alternative<double>(value)     ? std::get<double>(value) != 0
                                                     : false;
}

std::uint64_t ticksOf(double seconds, double clockbase) {
  return static_cast<std::uint64_t>(std::llround(seconds * clockbase));
}

}  // namespace

bool MdsGroups::isGroupNode(const std::string& path) {
  return boost::algorithm::starts_with(path, kPrefix);
}

MdsGroups::MdsGroups(double clockbase)
    : clockbase_(clockbase), keepAliveLimit_(ticksOf(10, clockbase)) {}

void MdsGroups::setTiming(double claimDelay, double keepAliveLimit) {
  if (!std::isfinite(claimDelay) || !(keepAliveLimit > 0) || !std::isfinite(keepAliveLimit)) {
    throw std::invalid_argument("Group timing needs a finite claim delay and a positive "
                                "keep-alive limit, not '" + std::to_string(claimDelay) +
                                "' and '" + std::to_string(keepAliveLimit) + "'.");
  }
  // ticksOf casts to an unsigned type, so a negative delay is turned into the marker -1 without
  // passing through it.
  claimDelay_ = claimDelay < 0 ? -1 : static_cast<std::int64_t>(ticksOf(claimDelay, clockbase_));
  keepAliveLimit_ = ticksOf(keepAliveLimit, clockbase_);
}

std::optional<ClientId> MdsGroups::holder(int group) const {
  return groups_.at(group).holder;
}

// A group node holds whatever was written to it, except LOCKED, which
// always shows the lock: a release by another connection changes nothing.
void MdsGroups::written(MdsNodes& nodes, const std::string& path, const NodeValue& value,
                        ClientId client) {
  const auto [index, leaf] = groupOf(path);
  Group& group = groups_.at(index);
  const std::uint64_t now = nodes.now();
  if (leaf == "keepalive" && isNonZero(value)) {
    // A holder's further keep-alives skip this, so lockAt stays at the time set by the claim.
    if (!group.holder && claimDelay_ >= 0) {
      group.holder = client;
      group.lockAt = now + static_cast<std::uint64_t>(claimDelay_);
    }
    if (group.holder == client) {
      group.lastKeepAlive = now;
    }
  } else if (leaf == "locked" && !isNonZero(value) && group.holder == client) {
    group.holder.reset();
  }
  // Also runs when the group has not changed hands: it puts LOCKED back to the true state after a
  // write to it.
  show(nodes, index);
}

void MdsGroups::clientGone(MdsNodes& nodes, ClientId client) {
  for (int index = 0; index < kGroups; ++index) {
    if (groups_[index].holder == client) {
      release(nodes, index);
    }
  }
}

void MdsGroups::advance(MdsNodes& nodes) {
  const std::uint64_t now = nodes.now();
  for (int index = 0; index < kGroups; ++index) {
    const Group& group = groups_[index];
    // With a clock base of 1000 the default limit is 10000 ticks: a silence of 10000 keeps the
    // group, 10001 loses it.
    if (group.holder && now - group.lastKeepAlive > keepAliveLimit_) {
      release(nodes, index);
    } else if (group.holder) {
      show(nodes, index);
    }
  }
}

void MdsGroups::release(MdsNodes& nodes, int group) {
  groups_[group].holder.reset();
  show(nodes, group);
}

void MdsGroups::show(MdsNodes& nodes, int index) {
  const Group& group = groups_[index];
  const std::int64_t locked = group.holder && nodes.now() >= group.lockAt ? 1 : 0;
  const std::string path = groupPath(index, "locked");
  if (nodes.integer(path) != locked) {
    nodes.set(path, locked);
  }
}

}  // namespace qvn::simserver
