#pragma once

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <streambuf>
#include <string>
#include <vector>

// The element model of MATLAB level-5 files: every data element is a MATBase
// with an 8-byte tag and its sub-elements as children. Trees are built
// completely, counted once with updateByteCounts, then written; elements are
// shared, so one element may stand in several cells or fields. Not thread-safe:
// a tree is built, counted and written by one thread.

namespace qvn {

class MATInput;

// Data type codes of element tags.
namespace mat {
constexpr std::uint32_t miINT8 = 1;
constexpr std::uint32_t miUINT8 = 2;
constexpr std::uint32_t miINT16 = 3;
constexpr std::uint32_t miUINT16 = 4;
constexpr std::uint32_t miINT32 = 5;
constexpr std::uint32_t miUINT32 = 6;
constexpr std::uint32_t miSINGLE = 7;
constexpr std::uint32_t miDOUBLE = 9;
constexpr std::uint32_t miINT64 = 12;
constexpr std::uint32_t miUINT64 = 13;
constexpr std::uint32_t miMATRIX = 14;
constexpr std::uint32_t miCOMPRESSED = 15;
constexpr std::uint32_t miUTF8 = 16;
constexpr std::uint32_t miUTF16 = 17;
constexpr std::uint32_t miUTF32 = 18;

// Array class codes (low byte of the array flags) and flag bits.
constexpr std::uint32_t mxCELL_CLASS = 1;
constexpr std::uint32_t mxSTRUCT_CLASS = 2;
constexpr std::uint32_t mxOBJECT_CLASS = 3;
constexpr std::uint32_t mxCHAR_CLASS = 4;
constexpr std::uint32_t mxSPARSE_CLASS = 5;
constexpr std::uint32_t mxDOUBLE_CLASS = 6;
constexpr std::uint32_t mxSINGLE_CLASS = 7;
constexpr std::uint32_t mxINT8_CLASS = 8;
constexpr std::uint32_t mxUINT8_CLASS = 9;
constexpr std::uint32_t mxINT16_CLASS = 10;
constexpr std::uint32_t mxUINT16_CLASS = 11;
constexpr std::uint32_t mxINT32_CLASS = 12;
constexpr std::uint32_t mxUINT32_CLASS = 13;
constexpr std::uint32_t mxINT64_CLASS = 14;
constexpr std::uint32_t mxUINT64_CLASS = 15;
constexpr std::uint32_t complexFlag = 0x800;
constexpr std::uint32_t globalFlag = 0x400;
constexpr std::uint32_t logicalFlag = 0x200;

// The largest byte count a tag holds and the largest row or column count.
constexpr std::uint64_t maxElementBytes = 0xFFFFFFFFu;
constexpr std::uint64_t maxDimension = 0x7FFFFFFFu;

// Zero bytes that pad n data bytes to the next multiple of 8.
constexpr std::size_t padding(std::uint64_t n) { return static_cast<std::size_t>((8 - n % 8) % 8); }
}  // namespace mat

// One element tag. A tag the writer makes in the small data element form
// holds the whole first word (count << 16 | type) in `type` and the four data
// bytes in `bytes`; writing a tag writes `type` and `bytes` as held. A tag the
// reader finds in that form is split up: `type` and `bytes` (the count) from
// the first word, the data bytes in `smallData`, and `compressed` set.
struct MATTag {
  std::uint32_t type = 0;
  std::uint32_t bytes = 0;
  bool compressed = false;
  std::uint32_t smallData = 0;

  // Bytes of one value of the tag's type; throws Exception for a type that is
  // no numeric one.
  std::uint32_t valueSize() const;
  // Reads 8 bytes; throws QVAPIException when they are not there or a small
  // form claims more than 4 bytes.
  void deserialize(MATInput& in);
};

class MATBase {
 public:
  explicit MATBase(MATTag tag) : tag(tag) {}
  MATBase(const MATBase&) = default;
  MATBase& operator=(const MATBase&) = delete;

  // Bytes written after the tag and after all children, the element's own
  // closing padding not counted.
  virtual std::size_t byteSize() const = 0;
  virtual ~MATBase() = default;
  // Writes tag, children and payload; stream errors are the caller's to check.
  virtual void serialize(std::ostream& out) const = 0;
  // Reads the element's body from its tag on (matrices: after their array
  // flags); elements that cannot be read throw Exception.
  virtual void deserialize(MATInput& in);
  // Writes the element as the content of a file.
  virtual void serializeTopLevel(std::ostream& out) const { serialize(out); }
  // Renames the element: matrices rename their name child, a MATName itself;
  // other elements ignore it.
  virtual void updateName(const std::string& name);

  MATTag tag;
  std::vector<std::shared_ptr<MATBase>> children;
};

using MATElement = std::shared_ptr<MATBase>;

// Values of several matrices that stand in the same records (the columns of
// one chunk), read in one pass over the records instead of one per matrix.
class MATRecordGather {
 public:
  virtual ~MATRecordGather() = default;
  // Number of value slots (a complex column has two).
  virtual std::size_t slots() const = 0;
  // Values [first, first + count) of every slot whose output is not null.
  // The outputs are written around the caches: they are meant for the file,
  // not to be read again soon.
  virtual void gatherSlots(std::size_t first, std::size_t count, char* const* out) const = 0;
};

// Values that a matrix reads from elsewhere (records of a node) while the
// file is written, instead of holding them.
class MATValueSource {
 public:
  virtual ~MATValueSource() = default;
  // Bytes of one value.
  virtual std::size_t valueBytes() const = 0;
  // Values [first, first + count) of the real or imaginary part, column by
  // column, into `out`.
  virtual void gatherValues(bool imag, std::size_t first, std::size_t count, void* out) const = 0;
  // The gatherer that also reads this source's values, and the slot of its
  // real or imaginary part there; null when there is none.
  virtual const MATRecordGather* recordGather() const { return nullptr; }
  virtual std::size_t gatherSlot(bool /*imag*/) const { return 0; }
};

// A file sink that can leave a run of values to be filled once the rest of
// the file is written. It fills all runs in one pass over their positions, so
// that columns read from the same records read them from memory once. Every
// source must outlive the sink's finishing.
class MATDeferringSink : public std::streambuf {
 public:
  // Skips count * source.valueBytes() bytes at the current position, or
  // returns false for a run short enough to be written at once.
  virtual bool deferValues(const MATValueSource& source, bool imag, std::size_t count) = 0;
};

// Bytes the element occupies when written, tag and padding included.
std::uint64_t totalSize(const MATBase& element);

// Sets the tag byte count of the element and of every element below it, and
// returns the element's count. A count above 4294967295 cannot be written:
// throws QVAPIException naming the element's place in the tree, and the tree
// must not be written.
std::uint64_t updateByteCounts(MATBase& element);

// Writes an element tag (8 bytes as held) and runs of zero bytes.
void writeTag(std::ostream& out, const MATTag& tag);
void writeZeros(std::ostream& out, std::uint64_t count);
void writeBytes(std::ostream& out, const void* data, std::uint64_t count);

}  // namespace qvn
