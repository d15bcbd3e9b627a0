#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "dsp/fft_window_cache.hpp"
#include "dsp/fftw_plan.hpp"
#include "foundation/threading/exception_carrier.hpp"
#include "foundation/threading/runnable.hpp"
#include "modules/daq/trigger_metadata.hpp"

// The spectra of the data acquisition module: frames travel from the module
// thread to the FFT thread and back through two queues.

namespace qvn {

using TriggerFrame = std::shared_ptr<TriggerMetaData>;

// The frames (and complete triggers) kept at once: max(5, rows x
// repetitions x history length x load factor), each factor at least 1 but
// the load; saturates instead of wrapping.
std::uint64_t processingQueueBound(std::uint64_t rows, std::uint64_t repetitions,
                                   std::int64_t historyLength, double loadFactor);

// Frames waiting for the FFT thread.
class MetaDataProcessingQueue {
 public:
  // Appends the frame; while maxFrames or more wait, the oldest are dropped
  // (with a warning at most every 5 s).
  void push(TriggerFrame frame, std::uint64_t maxFrames);
  // The oldest frame (false), or true once stopped; waits while empty.
  bool waitPop(TriggerFrame& frame);
  // Drops what waits and wakes every waiter for good.
  void stop();
  void clear();
  std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable condition_;
  std::deque<TriggerFrame> frames_;
  bool stopped_ = false;
};

// Frames the FFT thread has finished.
class MetaDataReadyQueue {
 public:
  void push(TriggerFrame frame);
  // The oldest frame, or null.
  TriggerFrame tryPop();
  void clear();

 private:
  std::mutex mutex_;
  std::deque<TriggerFrame> frames_;
};

struct MetaDataQueues {
  MetaDataProcessingQueue processing;
  MetaDataReadyQueue ready;
  // Both, the processing queue first.
  void clear() {
    processing.clear();
    ready.clear();
  }
};

// The transform workspace of one signal; plans and windows are kept between
// frames.
class RawFFT {
 public:
  struct Result {
    double scale = 1.0;
    double enbw = 1.0;
  };
  // Transforms the first n values (n > 0) with the window into `bins` (n
  // bins complex, n/2 + 1 real). `unwrap` removes 2 pi jumps and the line
  // through the first and last point before the window.
  Result compute(std::uint64_t n, const std::vector<double>& source,
                 const std::vector<double>& imag, bool complex, bool unwrap, std::int32_t window,
                 std::vector<std::complex<double>>& bins);

 private:
  ComplexToComplexDoubleFft complex_;
  RealToComplexDoubleFft real_;
  FftWindowCache windows_;
};

// Fills every FftEntry of the frame's rows, with one workspace per signal name.
void transformFrame(TriggerMetaData& frame, std::map<std::string, std::shared_ptr<RawFFT>>& work);

// The FFT thread "FFTCalc": transforms every frame of the processing queue
// and hands it to the ready queue. Stopping it stops the processing queue.
class FFTCalc : public threading::Runnable {
 public:
  FFTCalc(threading::ExceptionCarrier& carrier, std::shared_ptr<MetaDataQueues> queues);
  void requestStop() override;
  void join() override;

 protected:
  void run() override;

 private:
  std::shared_ptr<MetaDataQueues> queues_;
  std::map<std::string, std::shared_ptr<RawFFT>> work_;
};

}  // namespace qvn
