#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "binmsg/scope_frame.hpp"
#include "binmsg/session_raw_sequence.hpp"
#include "foundation/time/time_tracker.hpp"
#include "foundation/time/timeout.hpp"
#include "qvn/qv_types.h"

namespace qvn::binmsg {

// Collects the scope frames of one node path from the receive queue and
// emits each shot, or each part of a shot that does not fit into one event,
// as a scope wave record in the form of the API level: level 1 the
// single-channel form (value type 4), level 4 the short form (35), any other
// level the extended form (36). Missing frames and samples the device did not
// return become zeros and mark the record incomplete. Frames stay in their
// received messages until the shot is emitted; the assembler only marks the
// messages it has taken as seen. Used by the thread that polls.
class SequenceAssembler {
 public:
  static constexpr std::chrono::seconds kContinuationTimeout{10};

  SequenceAssembler(SequenceQueue& queue, std::shared_ptr<TimeTracker> tracker, std::string path,
                    std::int32_t apiLevel,
                    std::chrono::nanoseconds continuationTimeout = kContinuationTimeout);

  // Takes the scope message just passed by the consumer's cursor; true when
  // the event was filled. May step the cursor back by one, so that the
  // message is examined again after the event is handed out.
  bool processSequence(QVEvent& event, SequenceCursor& cursor);
  // Emits what was collected when no continuation arrived in time, or at
  // once for shots of single frames; true when the event was filled.
  bool checkContinuationTimeout(QVEvent& event);

 private:
  enum class Taken { pending, emit, rejected };

  Taken takeMessage(const ScopePacketPrefix& p, SequenceCursor& cursor);
  bool rejectUnusable(const ScopePacketPrefix& p);
  bool startShot(const ScopeFrameHeader& f, const ScopePacketPrefix& p);
  Taken startMissingFrames(const ScopeFrameHeader& f, SequenceCursor& cursor);
  Taken collect(const ScopePacketPrefix& p, const ScopeFrameHeader& f, SequenceCursor& cursor);
  Taken endShot(SequenceCursor& cursor);
  Taken emitBefore(SequenceCursor& cursor);
  Taken emitWith(SequenceCursor& cursor);
  Taken taken(SequenceCursor& cursor);
  bool frameMatchesShot(const ScopeFrameHeader& header) const;
  void decodeBlock(const SessionRawSequence& sequence);
  void decodeFrame(const ScopeFrameHeader& header);
  void appendZeros(std::uint64_t count);
  bool emitShot(QVEvent& event);
  bool emitAndRestart(QVEvent& event);
  bool writeScopeRecordV1(QVEvent& event);
  bool writeScopeRecord(QVEvent& event);
  std::uint32_t sampleLimitOf(std::uint32_t encoding) const;
  bool isMultiFrame() const { return shotHeader_.isMultiFrame(); }
  std::size_t sampleSize() const { return isWideScopeEncoding(encoding_) ? 4 : 2; }

  SequenceQueue& queue_;
  std::shared_ptr<TimeTracker> tracker_;
  std::string path_;
  std::int32_t apiLevel_;
  std::int32_t state_ = 0;
  std::chrono::nanoseconds continuationDuration_;
  Timeout continuationTimeout_;
  SequenceCursor endCursor_;
  SequenceCursor startCursor_;
  ScopeFrameHeader shotHeader_;
  bool shotStarted_ = false;
  std::uint16_t frameSize_ = 0;
  std::uint16_t frameDataSize_ = 0;
  std::uint32_t encoding_ = 0;
  std::uint64_t samplesTaken_ = 0;
  std::uint32_t lastDecodedFrame_ = 0xFFFFFFFF;
  std::uint64_t lastTimestamp_ = 0;
  std::uint64_t prePadding_ = 0;
  std::uint64_t skip_ = 0;
  std::uint64_t excess_ = 0;
  double clockBase_ = 0;
  std::string shotPath_;
  std::uint32_t sampleLimit_ = 0;
  bool continuity_ = true;
  bool complete_ = true;
  std::uint32_t blockCounter_ = 0;
  std::uint64_t samplesInEvent_ = 0;
  std::uint64_t messageSamples_ = 0;
  std::uint64_t skipRemaining_ = 0;
  // The sample area of the event being emitted.
  std::uint8_t* samples_ = nullptr;
};

}  // namespace qvn::binmsg
