/*
 * Turns the rows of trigger frames into spectra on a thread of their own. Frames enter the
 * processing queue, which drops its oldest entries when full; FFTCalc::run takes one,
 * transformFrame fills its FFT entries in place, and the frame moves to the ready queue, where it
 * is fetched without waiting. Each queue guards its frames with its own mutex, and no lock is held
 * during a transform. The plans and windows in RawFFT are kept per signal name between frames.
 * Stopping the processing queue is final and is what releases a waiting thread.
 */
#include "modules/daq/daq_fft.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "dsp/demod_filter_response.hpp"
#include "foundation/logging/log_record.hpp"

namespace qvn {
namespace {

constexpr double kTwoPi = 2.0 * 3.14159265358979323846;

// The lower limit of 1 keeps the length valid for RawFFT::compute when a row has no columns or
// nothing filled yet.
std::uint64_t powerOfTwoAtLeastOne(std::uint64_t n) {
  return std::max<std::uint64_t>(1, powerOfTwoFloor(n));
}

}  // namespace

// 10 rows, 2 repetitions, a history of 100 and a load of 0.5 give 1000 frames; a history of 0
// gives a product of 0 and so the minimum of 5.
std::uint64_t processingQueueBound(std::uint64_t rows, std::uint64_t repetitions,
                                   std::int64_t historyLength, double loadFactor) {
  // In floating point: the product passes 2^64 for large settings.
  const double frames = std::max<double>(1, static_cast<double>(rows)) *
                        std::max<double>(1, static_cast<double>(repetitions)) *
                        static_cast<double>(std::max<std::int64_t>(historyLength, 0)) * loadFactor;
  constexpr double kLimit = 18446744073709549568.0;  // the largest double below 2^64
  // Written as a negation so that a product that is no number saturates too; converting either to
  // an integer would be undefined.
  if (!(frames < kLimit)) {
    return std::numeric_limits<std::uint64_t>::max();
  }
  return std::max<std::uint64_t>(5, static_cast<std::uint64_t>(frames));
}

void MetaDataProcessingQueue::push(TriggerFrame frame, std::uint64_t maxFrames) {
  bool dropped = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // With a bound of 5 and 5 frames waiting one is dropped; after the bound has shrunk several
    // may go. The test for empty ends the loop when the bound is 0, and the new frame is still
    // queued.
    while (!frames_.empty() && frames_.size() >= maxFrames) {
      frames_.pop_front();
      dropped = true;
    }
    frames_.push_back(std::move(frame));
  }
  // Notified after the lock is released, so the woken thread does not run straight into a held
  // mutex.
  condition_.notify_one();
  if (dropped) {
    logging::ThrottledLogRecord(logging::warning, 5)
        << "Too many triggers accumulated on processing queue. Excessive triggers dropped.";
  }
}

bool MetaDataProcessingQueue::waitPop(TriggerFrame& frame) {
  std::unique_lock<std::mutex> lock(mutex_);
  condition_.wait(lock, [this] { return stopped_ || !frames_.empty(); });
  // Stopping wins over waiting frames, so nothing queued later is handed out.
  if (stopped_) {
    return true;
  }
  frame = std::move(frames_.front());
  frames_.pop_front();
  return false;
}

void MetaDataProcessingQueue::stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    frames_.clear();
    // Set under the mutex: otherwise a waiter could test the flag, miss the change and then sleep
    // through the notification.
    stopped_ = true;
  }
  condition_.notify_all();
}

void MetaDataProcessingQueue::clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  frames_.clear();
}

std::size_t MetaDataProcessingQueue::size() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return frames_.size();
}

void MetaDataReadyQueue::push(TriggerFrame frame) {
  std::lock_guard<std::mutex> lock(mutex_);
  frames_.push_back(std::move(frame));
}

TriggerFrame MetaDataReadyQueue::tryPop() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (frames_.empty()) {
    return nullptr;
  }
  TriggerFrame frame = std::move(frames_.front());
  frames_.pop_front();
  return frame;
}

void MetaDataReadyQueue::clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  frames_.clear();
}

// Both inputs must hold at least n values; `imag` is read only for a complex transform. The bins
// are returned unscaled, with the factor beside them for whoever reads them.
RawFFT::Result RawFFT::compute(std::uint64_t n, const std::vector<double>& source,
                               const std::vector<double>& imag, bool complex, bool unwrap,
                               std::int32_t window, std::vector<std::complex<double>>& bins) {
  const std::shared_ptr<FftWindow> w = windows_.getWindow(window, n);
  Result result;
  // Undoes the window's gain and the transform's sum: a gain of 0.5 over 1024 points gives 1/512.
  result.scale = 1.0 / (w->coherentGain() * static_cast<double>(n));
  result.enbw = w->equivalentNoiseBandwidth();
  if (complex) {
    complex_.resize(n);
    for (std::uint64_t k = 0; k < n; ++k) {
      complex_.setInput(k, w->coefficient(k) * source[k], w->coefficient(k) * imag[k]);
    }
    complex_.execute();
    // Copied out because the workspace is used again by the next frame.
    bins.assign(complex_.output().begin(), complex_.output().begin() + n);
    return result;
  }
  real_.resize(n);
  if (!unwrap) {
    for (std::uint64_t k = 0; k < n; ++k) {
      real_.setInput(k, w->coefficient(k) * source[k]);
    }
  } else {
    std::vector<double> input(n);
    double offset = 0.0;
    double previous = source[0];
    for (std::uint64_t k = 0; k < n; ++k) {
      // Compares raw neighbours, not corrected ones: from 3.1 to -3.1 the step is -6.2, below -pi,
      // so 2 pi is added from there on and the value becomes about 3.18.
      const double delta = source[k] - previous;
      if (delta < -kTwoPi / 2) {
        offset += kTwoPi;
      } else if (delta > kTwoPi / 2) {
        offset -= kTwoPi;
      }
      previous = source[k];
      input[k] = source[k] + offset;
    }
    // Needs the last unwrapped point, hence the second pass. A single point has no slope, and the
    // test avoids 0 / 0.
    const double slope = n > 1 ? (input[n - 1] - input[0]) / static_cast<double>(n - 1) : 0.0;
    for (std::uint64_t k = 0; k < n; ++k) {
      real_.setInput(k, (input[k] - static_cast<double>(k) * slope - input[0]) * w->coefficient(k));
    }
  }
  real_.execute();
  bins.assign(real_.output().begin(), real_.output().begin() + (n / 2 + 1));
  return result;
}

void transformFrame(TriggerMetaData& frame, std::map<std::string, std::shared_ptr<RawFFT>>& work) {
  for (auto& node : frame.nodes) {
    NodeTrigMetaData& row = *node.second;
    for (auto& named : row.ffts) {
      FftEntry& entry = named.second;
      std::shared_ptr<RawFFT>& fft = work[named.first];
      if (!fft) {
        fft = std::make_shared<RawFFT>();
      }
      const std::uint64_t a = powerOfTwoAtLeastOne(row.columns());
      std::uint64_t b = a;
      // A preview transforms only what is filled: with 1024 columns and 300 filled, a is 1024, b
      // is 256 and the entry has 4 segments.
      if (row.preview) {
        b = powerOfTwoAtLeastOne(row.filledCount);
        entry.segments = a / b;
      }
      entry.fftLength = b;
      // Derived from the full length even for a preview, so the grid keeps its width while a row
      // fills. The complex case has one bin less because the bin at half the length is not shown.
      entry.bins = entry.mode == 1 ? a - 1 : a / 2 + 1;
      if (entry.source >= row.values.size() || entry.imagSource >= row.values.size() ||
          b > row.columns()) {
        logging::LogRecord(logging::error)
            << "Source signal index out of bounds. Skipped FFT calculation.";
        continue;
      }
      const RawFFT::Result result =
          fft->compute(b, row.values[entry.source], row.values[entry.imagSource], entry.mode == 1,
                       entry.mode == 2 || entry.mode == 3, entry.window, entry.output);
      entry.scale = result.scale;
      entry.enbw = result.enbw;
    }
  }
}

FFTCalc::FFTCalc(threading::ExceptionCarrier& carrier, std::shared_ptr<MetaDataQueues> queues)
    : threading::Runnable("FFTCalc", carrier, 10000), queues_(std::move(queues)) {}

void FFTCalc::requestStop() {
  threading::Runnable::requestStop();
  // Wakes the thread when it is blocked on an empty queue; the base class's request alone would
  // not reach it there.
  queues_->processing.stop();
}

void FFTCalc::join() {
  // Without the stop request, joining a thread that waits for a frame could block forever.
  requestStop();
  threading::Runnable::join();
}

void FFTCalc::run() {
  TriggerFrame frame;
  if (queues_->processing.waitPop(frame)) {
    return;
  }
  transformFrame(*frame, work_);
  queues_->ready.push(std::move(frame));
}

}  // namespace qvn
