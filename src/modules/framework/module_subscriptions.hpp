#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace qvn {

// A concrete module's handler of one subscribed signal of a device node.
class ModuleSigInfo {
 public:
  virtual ~ModuleSigInfo() = default;
  // Adds the handler's selector values to the node's list.
  virtual void apply(std::vector<std::uint64_t>& signalSelectors) = 0;
};

// One signal of a subscribed node: state bit 0 is the user's interest, bit 1
// the module's own.
struct SignalSubscription {
  static constexpr int kUser = 1;
  static constexpr int kInternal = 2;

  int state = 0;
  std::string signal;
  std::shared_ptr<ModuleSigInfo> handler;
};

// A device node a module subscribed, with the signals wanted of it.
struct SubscribedNode {
  explicit SubscribedNode(std::string path);

  // Selectors, hasUser and hasInternal anew from the signals still wanted.
  void rebuild();
  bool anySignalWanted() const;

  std::vector<std::uint64_t> signalSelectors;
  bool hasInternal = false;
  bool hasUser = false;
  std::string path;
  // The first level when it names a device ("dev..."), else empty.
  std::string device;
  std::unordered_map<std::string, SignalSubscription> signals;
};

// The state after the side (kUser or kInternal) gains or drops its interest.
int withInterest(int state, int side);
int withoutInterest(int state, int side);

}  // namespace qvn
