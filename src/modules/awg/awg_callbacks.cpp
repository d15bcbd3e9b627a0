/*
 * Connects a running compile or upload to the module that started it. Polling isCancelled turns
 * the module's interrupt flag into an exception, while onProgress scales a transfer fraction and
 * writes it to a module parameter. Both measure time with the injected clock from construction on,
 * so even a first call has an earlier moment to be compared with.
 */
#include "modules/awg/awg_callbacks.hpp"

#include <algorithm>

#include "foundation/exception.hpp"
#include "foundation/logging/log_record.hpp"
#include "modules/framework/module_param.hpp"

namespace qvn::awg {

std::int64_t steadyNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// timing_ must stay declared before lastCallTime_: the clock is called through the member, because
// the parameter has been moved from by then.
ModuleCancelCallback::ModuleCancelCallback(const std::atomic<bool>& interruptFlag,
                                           AwgCallbackTiming timing, const char* name,
                                           const char* message)
    : interruptFlag_(interruptFlag),
      timing_(std::move(timing)),
      name_(name),
      message_(message),
      lastCallTime_(timing_.clock()) {}

bool ModuleCancelCallback::isCancelled() {
  const std::int64_t now = timing_.clock();
  const std::int64_t since = now - lastCallTime_;
  if (since > timing_.cancelLogAfter.count()) {
    logging::LogRecord(logging::debug)
        << name_ << " was not called for " << since / 1000000 << " ms.";
  }
  // Stored before the flag is tested, so the time is up to date even when this call ends in the
  // throw.
  lastCallTime_ = now;
  if (!interruptFlag_) return false;
  onInterrupted();
  BOOST_THROW_EXCEPTION(QVInterruptException(message_));
}

CompilerCancelCallback::CompilerCancelCallback(const std::atomic<bool>& interruptFlag,
                                               AwgCallbackTiming timing)
    : ModuleCancelCallback(interruptFlag, std::move(timing), "CompilerCancelCallback",
                           "Compiler interrupted.") {}

void CompilerCancelCallback::onInterrupted() {
  logging::LogRecord(logging::status) << "Compiler interrupted";
}

ElfUploadCancelCallback::ElfUploadCancelCallback(const std::atomic<bool>& interruptFlag,
                                                 AwgCallbackTiming timing)
    : ModuleCancelCallback(interruptFlag, std::move(timing), "ElfUploadCancelCallback",
                           "File upload interrupted.") {}

ElfUploadProgressCallback::ElfUploadProgressCallback(std::shared_ptr<ModuleParamDouble> progress,
                                                     std::uint64_t cores, std::uint64_t position,
                                                     AwgCallbackTiming timing)
    : progress_(std::move(progress)),
      timing_(std::move(timing)),
      lastCallTime_(timing_.clock()),
      cores_(cores),
      position_(position) {}

void ElfUploadProgressCallback::onProgress(double fraction) {
  const std::int64_t now = timing_.clock();
  // A dropped report leaves lastCallTime_ alone, so the interval runs from the last report
  // written: with the default 100 ms, reports arriving every 60 ms get through every second time.
  if (now - lastCallTime_ <= timing_.progressInterval.count()) return;
  const double transfer = 0.2 * fraction;
  // Position 1 of 2 cores at fraction 0.5 gives transfer 0.1 and share (1 + 0.1) / 2 = 0.55. A
  // core count of 0 counts as 1, which avoids a division by zero.
  const double share = (static_cast<double>(position_) + transfer) /
                       static_cast<double>(std::max<std::uint64_t>(cores_, 1));
  double value = share < 0.98 ? share : 0.98;
  value = value > 0 ? value : 0;
  progress_->setDouble(value);
  logging::LogRecord(logging::debug)
      << "Progress : " << fraction << ", " << transfer << ", " << share;
  lastCallTime_ = now;
}

}  // namespace qvn::awg
