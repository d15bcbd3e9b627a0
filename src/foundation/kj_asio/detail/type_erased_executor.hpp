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
  // False where work can never run and is refused: in a child made by fork()
  // for a loop thread of its parent, which does not exist there, and for a
  // loop left behind at the process's end.
  virtual bool acceptsWork() const = 0;
};

}  // namespace qvn::kj_asio::detail
