#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "foundation/transfer_callbacks.hpp"

namespace qvn {

class ModuleParamDouble;

namespace awg {

// Steady-clock nanoseconds; injected by tests.
using SteadyNanos = std::function<std::int64_t()>;
std::int64_t steadyNanos();

// The clock and limits of the AWG module's callbacks.
struct AwgCallbackTiming {
  SteadyNanos clock = steadyNanos;
  // A cancel check later than this after the previous one is logged.
  std::chrono::nanoseconds cancelLogAfter = std::chrono::milliseconds(500);
  // Progress reports closer together than this are dropped.
  std::chrono::nanoseconds progressInterval = std::chrono::milliseconds(100);
};

// Asked by a compile or an upload whether to stop: false while the module
// runs, QVInterruptException once its interrupt flag is set; never true.
// The flag belongs to the module, which outlives the callback.
class ModuleCancelCallback : public CancelCallback {
 public:
  bool isCancelled() override;

 protected:
  ModuleCancelCallback(const std::atomic<bool>& interruptFlag, AwgCallbackTiming timing,
                       const char* name, const char* message);
  // Called once the flag is seen, before the throw.
  virtual void onInterrupted() {}

 private:
  const std::atomic<bool>& interruptFlag_;
  AwgCallbackTiming timing_;
  const char* name_;
  const char* message_;
  std::int64_t lastCallTime_;
};

class CompilerCancelCallback final : public ModuleCancelCallback {
 public:
  explicit CompilerCancelCallback(const std::atomic<bool>& interruptFlag,
                                  AwgCallbackTiming timing = {});

 private:
  void onInterrupted() override;
};

class ElfUploadCancelCallback final : public ModuleCancelCallback {
 public:
  explicit ElfUploadCancelCallback(const std::atomic<bool>& interruptFlag,
                                   AwgCallbackTiming timing = {});
};

// Turns the transfer fraction of core `position` of `cores` into the
// module's "progress": the transfer takes the first fifth of each core's
// share, and the value stays within 0 to 0.98 until the upload is done.
class ElfUploadProgressCallback final : public ProgressCallback {
 public:
  ElfUploadProgressCallback(std::shared_ptr<ModuleParamDouble> progress, std::uint64_t cores,
                            std::uint64_t position, AwgCallbackTiming timing = {});
  void onProgress(double fraction) override;

 private:
  std::shared_ptr<ModuleParamDouble> progress_;
  AwgCallbackTiming timing_;
  std::int64_t lastCallTime_;
  std::uint64_t cores_;
  std::uint64_t position_;
};

}  // namespace awg
}  // namespace qvn
