#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

#include "api/api_session.hpp"

namespace qvn::capi {

// The object behind one C handle. Live holders are kept in a process-wide,
// locked set, so that a handle is judged without reading the memory it
// points to: a destroyed or foreign pointer is simply not found. One thread
// at a time uses a holder.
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

  void setLastError(const std::string& text);
  // Throws ApiLengthException unless the text and its 0 fit the buffer.
  void getLastError(char* buffer, std::uint32_t bufferSize) const;

  std::uint32_t tag = kValidTag;
  std::unique_ptr<ApiSession> session;
  std::string lastError;
  // Texts handed out as C string pointers, kept alive here.
  std::unordered_map<std::string, std::string> stringStore;
};

}  // namespace qvn::capi
