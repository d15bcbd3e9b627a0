#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "save/mat/mat_base.hpp"

// The bounded input of the MAT reader. Every number in a MAT file is outside
// input: each read is checked against what is left of the range and of the
// element being read, so a malformed file ends in a QVAPIException naming the
// offset, never in an over-read or an allocation the input does not back.

namespace qvn {

namespace mat {
// Inflated bytes allowed per compressed element by default: the largest
// variable a level-5 file holds is 2 GiB.
constexpr std::uint64_t defaultInflateLimit = std::uint64_t{1} << 31;
// Matrices nested deeper than this are refused.
constexpr unsigned maxNesting = 64;
}  // namespace mat

class MATInput {
 public:
  // A view of `size` bytes at `data`, which must outlive the input. Offsets in
  // messages count from `firstOffset` (the file offset of the first byte);
  // `context` follows them, e.g. to say the bytes were inflated.
  MATInput(const char* data, std::size_t size, std::uint64_t firstOffset = 0,
           std::string context = "");

  std::uint64_t offset() const { return firstOffset_ + pos_; }
  // Bytes left before the end of the element being read (or of the input).
  std::size_t remaining() const { return end_ - pos_; }
  bool atEnd() const { return pos_ == end_; }
  std::size_t position() const { return pos_; }

  // Copies n bytes, or throws naming what is truncated.
  void read(void* out, std::size_t n);
  void skip(std::size_t n);

  // Offset of the last tag read, which messages about its element name.
  std::uint64_t tagOffset = 0;
  // Bytes a compressed element may inflate to; nested inputs inherit it.
  std::uint64_t inflateLimit = mat::defaultInflateLimit;
  // Matrices being read around the current position.
  unsigned depth = 0;
  const std::string& context() const { return context_; }

  // Throws QVAPIException "MAT element at offset '<tagOffset>'<context>: <detail>."
  [[noreturn]] void fail(const std::string& detail) const;

  // Limits reading to the next n bytes while it lives (n must remain);
  // `finish` then checks that all of them were read.
  class Bound {
   public:
    Bound(MATInput& in, std::size_t n);
    ~Bound() { in_.end_ = outerEnd_; }
    Bound(const Bound&) = delete;
    Bound& operator=(const Bound&) = delete;
    void finish(std::uint64_t elementOffset) const;

   private:
    MATInput& in_;
    std::size_t outerEnd_;
  };

 private:
  const char* data_;
  std::size_t pos_ = 0;
  std::size_t end_;
  std::uint64_t firstOffset_;
  std::string context_;
};

// The payload of a data element whose tag was just read: refuses a payload
// that does not remain (padding included), then copies its tag.bytes bytes to
// `out` (from the tag in the small form) and skips the padding.
void requirePayload(MATInput& in, const MATTag& tag);
void readPayload(MATInput& in, const MATTag& tag, void* out);

// The name of a data type code for messages and the log ("Illegal type" for
// codes without one).
const char* matTypeName(std::uint32_t type);

// Dimensions and name of a matrix (appended to its children) after its flags;
// returns rows x cols.
std::uint64_t readMatrixHeader(MATBase& matrix, MATInput& in);

// Reads one part of a double matrix stored as any type of the stored-type
// table, converting each value.
void readDoublePart(MATInput& in, const MATTag& tag, std::uint64_t count, std::vector<double>& out);

// Refuses a part whose tag does not hold exactly `count` values of `type`,
// each of `size` bytes.
void checkPartTag(MATInput& in, const MATTag& tag, std::uint32_t type, std::uint32_t size,
                  std::uint64_t count);

}  // namespace qvn
