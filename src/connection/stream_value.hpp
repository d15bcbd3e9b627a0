#pragma once

#include <cstdint>

#include <capnp/common.h>
#include <kj/array.h>

#include "qvn/session/session_protocol.capnp.h"

namespace qvn {

// One value that a Cap'n Proto server pushed, on its way to the caller. A
// value larger than one event is handed out over several polls, so the bytes
// already delivered are counted. Lives on the event-loop thread of the
// connection that received it.
class StreamValue {
 public:
  // Valid as long as this stream value.
  virtual const qvn_capnp::AnnotatedValue::Reader& value() const = 0;
  virtual ~StreamValue() = default;

  // Counts payload bytes handed out, measured as payloadSize measures them.
  void advance(std::uint64_t bytes) { delivered_ += bytes; }
  std::uint64_t delivered() const { return delivered_; }
  // True when there is no value, all of its payload has been delivered, or
  // it was discarded.
  bool isExhausted() const;
  // Marks a value that can never be delivered, so that it is dropped instead
  // of holding up the values behind it.
  void discard() { discarded_ = true; }
  bool isDiscarded() const { return discarded_; }

 private:
  std::uint64_t delivered_ = 0;
  bool discarded_ = false;
};

// The payload bytes of one value; throws Exception for a union alternative
// this schema does not know.
std::uint64_t payloadSize(qvn_capnp::Value::Reader value);

// A copy of the value in one allocation of its own, independent of the RPC
// message it came in.
class OwnedStreamValue final : public StreamValue {
 public:
  explicit OwnedStreamValue(qvn_capnp::AnnotatedValue::Reader value);
  const qvn_capnp::AnnotatedValue::Reader& value() const override { return reader_; }

 private:
  kj::Array<capnp::word> words_;
  qvn_capnp::AnnotatedValue::Reader reader_;
};

// The value where it lies; the caller keeps its message alive meanwhile.
class StreamValueView final : public StreamValue {
 public:
  explicit StreamValueView(qvn_capnp::AnnotatedValue::Reader value) : reader_(value) {}
  const qvn_capnp::AnnotatedValue::Reader& value() const override { return reader_; }

 private:
  qvn_capnp::AnnotatedValue::Reader reader_;
};

}  // namespace qvn
