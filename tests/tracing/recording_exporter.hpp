/*
 * An exporter that stores copies of spans in memory for tests. The exporter belongs to the
 * processor, so its results live in a separately shared log that the test can read even after the
 * exporter is gone. One mutex guards the log, and one condition variable serves both exports that
 * are held back and tests that wait for spans.
 */
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "tracing/span_exporter.hpp"

namespace qvn::tracing::test {

// Keeps what it is given, batch by batch, in a log that the test holds a
// share of; an export can be held back until release() to stand for a slow
// collector.
class RecordingExporter : public SpanExporter {
 public:
  struct Log {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::vector<SpanData>> batches;
    bool holding = false;
    bool shutDown = false;

    std::size_t spanCount() {
      std::lock_guard<std::mutex> lock(mutex);
      std::size_t count = 0;
      for (const auto& batch : batches) {
        count += batch.size();
      }
      return count;
    }
    // Counts spans over all batches since the start, so it does not matter how they were split or
    // whether they arrived before the call.
    bool waitForSpans(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
      std::unique_lock<std::mutex> lock(mutex);
      return changed.wait_for(lock, timeout, [&] {
        std::size_t total = 0;
        for (const auto& batch : batches) {
          total += batch.size();
        }
        return total >= count;
      });
    }
    std::vector<std::size_t> batchSizes() {
      std::lock_guard<std::mutex> lock(mutex);
      std::vector<std::size_t> sizes;
      for (const auto& batch : batches) {
        sizes.push_back(batch.size());
      }
      return sizes;
    }
    // Flattens the batches in the order of export and returns copies, so the caller needs no lock
    // to read them.
    std::vector<SpanData> spans() {
      std::lock_guard<std::mutex> lock(mutex);
      std::vector<SpanData> all;
      for (const auto& batch : batches) {
        all.insert(all.end(), batch.begin(), batch.end());
      }
      return all;
    }
    void hold() {
      std::lock_guard<std::mutex> lock(mutex);
      holding = true;
    }
    void release() {
      std::lock_guard<std::mutex> lock(mutex);
      holding = false;
      // Wakes everyone, because exports and waiting tests share this condition variable.
      changed.notify_all();
    }
  };

  explicit RecordingExporter(std::shared_ptr<Log> log) : log_(std::move(log)) {}

  ExportResult exportSpans(SpanBatch& batch) override {
    std::unique_lock<std::mutex> lock(log_->mutex);
    // The wait gives up the mutex, so the log stays readable while an export is held. It has no
    // timeout: only release() lets a held export continue.
    log_->changed.wait(lock, [&] { return !log_->holding; });
    std::vector<SpanData> copies;
    for (const auto& span : batch) {
      copies.push_back(*span);
    }
    // The spans are copied by value first, since clearing the batch destroys the originals.
    batch.clear();
    log_->batches.push_back(std::move(copies));
    log_->changed.notify_all();
    return ExportResult::success;
  }
  void shutdown() override {
    std::lock_guard<std::mutex> lock(log_->mutex);
    // Only sets a flag for the test to see; it neither refuses later exports nor frees a held one.
    log_->shutDown = true;
  }

 private:
  std::shared_ptr<Log> log_;
};

}  // namespace qvn::tracing::test
