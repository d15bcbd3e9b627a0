#pragma once

#include <kj/async.h>
#include <kj/function.h>

#include "foundation/kj_asio/hopefully.hpp"
#include "foundation/kj_asio/io_provider.hpp"
#include "foundation/utils/clonable.hpp"

namespace qvn::kj_asio::detail {

// Where and how asynchronous work runs; see the executor kinds.
class TypeErasedExecutor : public utils::Clonable<TypeErasedExecutor> {
 public:
  // Returns once the function has run; its exception reaches the caller.
  virtual void executeSync(kj::Function<void()> function) = 0;
  // The outcome of the function, on the calling thread's loop.
  virtual Hopefully<void> executeAsync(kj::Function<void()> function) = 0;
  // Returns once the promise the function returned has settled; its failure
  // reaches the caller.
  virtual void executeAndWait(kj::Function<kj::Promise<void>()> function) = 0;
  virtual IoProvider& getIoProvider() = 0;
  // Whether executeAsync runs the function before it returns.
  virtual bool runsImmediately() const = 0;
};

}  // namespace qvn::kj_asio::detail
