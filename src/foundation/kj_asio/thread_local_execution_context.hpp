#pragma once

#include <kj/async-io.h>
#include <kj/refcount.h>

#include "foundation/kj_asio/io_provider.hpp"

namespace qvn::kj_asio {

// The kj event loop and asynchronous I/O of the calling thread, made on first
// use and shared by everything on that thread that needs it. References are
// taken and dropped on the owning thread only (the count is not atomic); when
// the last one goes, detached tasks are cancelled and the loop ends.
class ThreadLocalExecutionContext : public kj::Refcounted, public IoProvider {
 public:
  // The calling thread's context, made (with its loop) when there is none.
  static kj::Own<ThreadLocalExecutionContext> getOrCreate();

  explicit ThreadLocalExecutionContext(kj::AsyncIoContext io);
  ~ThreadLocalExecutionContext() noexcept override;

  kj::Network& getNetwork() override;
  kj::Timer& getTimer() override;
  kj::UnixEventPort& getEventPort() override;
  // For waiting on the thread's loop; never from inside one of its callbacks.
  kj::WaitScope& getWaitScope();

 private:
  kj::AsyncIoContext io_;
};

}  // namespace qvn::kj_asio
