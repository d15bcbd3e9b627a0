#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "api/api_session.hpp"
#include "discovery/core_default_device_connectivity.hpp"

namespace qvn::capi {

// What the discovery exports keep for one handle. The texts they hand out by
// pointer live in stringStore, keyed by device id and text name, until the
// next find empties it; a map keeps every stored text in place meanwhile.
// The lock serialises discoveries and guards both members.
struct DiscoveryState {
  std::mutex mutex;
  std::unique_ptr<CoreDefaultDeviceConnectivity> connectivity;
  std::map<std::pair<std::string, std::string>, std::string> stringStore;
};

// The object behind one C handle. Live holders are kept in a process-wide,
// locked set, so that a handle is judged without reading the memory it
// points to: a destroyed or foreign pointer is simply not found. Several
// threads may use a holder at once (never while one destroys it): its
// session pointer and last error are locked, and the session locks itself.
class ConnectionHolder {
 public:
  static constexpr std::uint32_t kValidTag = 0x51564E48;

  ConnectionHolder();
  // Leaves the live set first, then clears the tag.
  ~ConnectionHolder();
  ConnectionHolder(const ConnectionHolder&) = delete;
  ConnectionHolder& operator=(const ConnectionHolder&) = delete;

  // The live holder at that address with a valid tag, else null.
  static ConnectionHolder* fromHandle(const void* handle);

  // The session, made on first use; a caller keeps its copy for the call.
  std::shared_ptr<ApiSession> session();
  // The next call gets a fresh session; calls in progress keep theirs.
  void dropSession();

  DiscoveryState& discovery() { return discovery_; }

  // Leaves the last error empty when the text cannot be copied.
  void setLastError(const std::string& text);
  std::string lastError() const;
  // Throws ApiLengthException unless the text and its 0 fit the buffer.
  void getLastError(char* buffer, std::uint32_t bufferSize) const;

  std::uint32_t tag = kValidTag;

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<ApiSession> session_;
  std::string lastError_;
  DiscoveryState discovery_;
};

}  // namespace qvn::capi
