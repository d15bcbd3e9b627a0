/*
 * Measures the payload of pushed values and copies a value out of its message. isExhausted
 * compares the bytes delivered with payloadSize, so both must count in the same unit.
 */
#include "connection/stream_value.hpp"

#include <cstring>

#include <capnp/message.h>

#include "foundation/exception.hpp"

namespace qvn {
namespace {

constexpr std::uint64_t kBytesPerWord = sizeof(capnp::word);

template <class Reader>
std::uint64_t structBytes(Reader reader) {
  return reader.totalSize().wordCount * kBytesPerWord;
}

}  // namespace

bool StreamValue::isExhausted() const {
  // An empty payload, such as NONE or an empty string, is exhausted from the start, as 0 >= 0.
  return discarded_ || !value().hasValue() || delivered_ >= payloadSize(value().getValue());
}

std::uint64_t payloadSize(qvn_capnp::Value::Reader value) {
  using Which = qvn_capnp::Value::Which;
  switch (value.which()) {
    case Which::INT64:
    case Which::DOUBLE:
      return 8;
    case Which::COMPLEX:
      return 16;
    case Which::STRING:
      // The size leaves out the terminating NUL.
      return value.getString().size();
    case Which::VECTOR_DATA:
      return value.getVectorData().getData().size();
    case Which::CNT_SAMPLE:
      return structBytes(value.getCntSample());
    case Which::TRIGGER_SAMPLE:
      return structBytes(value.getTriggerSample());
    case Which::NONE:
      return 0;
  }
  BOOST_THROW_EXCEPTION(Exception("Value::Reader contains an unknown union alternative"));
}

OwnedStreamValue::OwnedStreamValue(qvn_capnp::AnnotatedValue::Reader value)
    // One word more than the value for the root pointer; zero-filled.
    : words_(kj::heapArray<capnp::word>(value.totalSize().wordCount + 1)) {
  // copyToUnchecked requires memory that is already zero.
  std::memset(words_.begin(), 0, words_.size() * sizeof(capnp::word));
  capnp::copyToUnchecked(value, words_);
  // The reader points into words_, which must therefore live, unchanged, as long as the reader is
  // used.
  reader_ = capnp::readMessageUnchecked<qvn_capnp::AnnotatedValue>(words_.begin());
}

}  // namespace qvn
