/*
 * Backs the opaque handles of the C interface with holders that own a lazily created session and a
 * last error text. Constructor and destructor keep a process-wide set of live addresses, which
 * fromHandle consults before it touches the memory behind a handle. A mutex in each holder guards
 * its session pointer and error text.
 */
#include "api/c/connection_holder.hpp"

#include <unordered_set>

#include "api/c/c_text.hpp"
#include "foundation/exception.hpp"

namespace qvn::capi {
namespace {

struct LiveHolders {
  std::mutex mutex;
  // Untyped, so a caller's pointer can be looked up without being dereferenced.
  std::unordered_set<const void*> addresses;
};

LiveHolders& liveHolders() {
  // Never destroyed: handles may be destroyed by static destructors of callers.
  static LiveHolders* live = new LiveHolders;
  return *live;
}

}  // namespace

ConnectionHolder::ConnectionHolder() {
  LiveHolders& live = liveHolders();
  std::lock_guard<std::mutex> lock(live.mutex);
  live.addresses.insert(this);
}

ConnectionHolder::~ConnectionHolder() {
  {
    LiveHolders& live = liveHolders();
    std::lock_guard<std::mutex> lock(live.mutex);
    live.addresses.erase(this);
  }
  // Cleared after the address is gone, so the tag no longer matches kValidTag either.
  tag = 0;
}

ConnectionHolder* ConnectionHolder::fromHandle(const void* handle) {
  if (handle == nullptr) {
    return nullptr;
  }
  LiveHolders& live = liveHolders();
  {
    std::lock_guard<std::mutex> lock(live.mutex);
    if (live.addresses.count(handle) == 0) {
      return nullptr;
    }
  }
  auto* holder = static_cast<ConnectionHolder*>(const_cast<void*>(handle));
  // Read only once the address is known to be in the set.
  return holder->tag == kValidTag ? holder : nullptr;
}

// Creating under the lock gives concurrent first callers the same session. After dropSession the
// next call builds a new one, while earlier callers keep theirs alive through their pointers.
std::shared_ptr<ApiSession> ConnectionHolder::session() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!session_) {
    session_ = std::make_shared<ApiSession>();
  }
  return session_;
}

void ConnectionHolder::dropSession() {
  std::shared_ptr<ApiSession> dropped;
  std::lock_guard<std::mutex> lock(mutex_);
  // Destroyed after the unlock: a session's end can wait for its modules.
  dropped = std::move(session_);
}

void ConnectionHolder::setLastError(const std::string& text) {
  std::lock_guard<std::mutex> lock(mutex_);
  try {
    lastError_ = text;
  } catch (...) {
    // No earlier call's text may pass for this call's.
    lastError_.clear();
    throw;
  }
}

std::string ConnectionHolder::lastError() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return lastError_;
}

void ConnectionHolder::getLastError(char* buffer, std::uint32_t bufferSize) const {
  std::lock_guard<std::mutex> lock(mutex_);
  // Equal sizes fail too, since the terminator needs a byte; this also keeps a bufferSize of 0
  // away from copyTerminated.
  if (lastError_.size() >= bufferSize) {
    BOOST_THROW_EXCEPTION(ApiLengthException());
  }
  copyTerminated(lastError_, buffer, bufferSize);
}

}  // namespace qvn::capi
