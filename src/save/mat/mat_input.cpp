/*
 * Reads MAT data from memory through a cursor that stops at the end of the current element. A
 * Bound narrows that end for nested content, and its finish refuses leftover bytes. For the data
 * parts, checkPartTag compares the tag with the dimensions before readPayload copies the values.
 * Errors go through fail, which reports tagOffset, so that has to point at the element being read.
 */
#include "save/mat/mat_input.hpp"

#include <array>
#include <cstring>

#include "foundation/exception.hpp"
#include "foundation/logging/log_record.hpp"
#include "save/mat/mat_elements.hpp"

namespace qvn {

MATInput::MATInput(const char* data, std::size_t size, std::uint64_t firstOffset,
                   std::string context)
    : data_(data), end_(size), firstOffset_(firstOffset), context_(std::move(context)) {}

// Compares n with what remains instead of adding it to the position, which could wrap. A failed
// read leaves the position unchanged.
void MATInput::read(void* out, std::size_t n) {
  if (n > remaining()) {
    fail("it needs " + std::to_string(n) + " more bytes at offset '" + std::to_string(offset()) +
         "', only " + std::to_string(remaining()) + " remain");
  }
  // An empty input may have a null data pointer, which memcpy must not get even for 0 bytes.
  if (n > 0) {
    std::memcpy(out, data_ + pos_, n);
  }
  pos_ += n;
}

void MATInput::skip(std::size_t n) {
  if (n > remaining()) {
    fail("its padding of " + std::to_string(n) + " bytes is cut off");
  }
  pos_ += n;
}

void MATInput::fail(const std::string& detail) const {
  BOOST_THROW_EXCEPTION(QVAPIException("MAT element at offset '" + std::to_string(tagOffset) + "'" +
                                       context_ + ": " + detail + "."));
}

// With the cursor at 100, a tag of 56 bytes moves the end to 156. The check comes first, so a
// refused element leaves the outer end in place.
MATInput::Bound::Bound(MATInput& in, std::size_t n) : in_(in), outerEnd_(in.end_) {
  if (n > in.remaining()) {
    in.fail("its tag gives " + std::to_string(n) + " bytes, only " +
            std::to_string(in.remaining()) + " remain");
  }
  in.end_ = in.pos_ + n;
}

void MATInput::Bound::finish(std::uint64_t elementOffset) const {
  if (!in_.atEnd()) {
    // Reading nested elements can leave tagOffset at one of them; the message has to name the
    // enclosing element.
    in_.tagOffset = elementOffset;
    in_.fail("its tag gives " + std::to_string(in_.remaining()) +
             " bytes more than its content holds");
  }
}

void requirePayload(MATInput& in, const MATTag& tag) {
  if (tag.compressed) {
    return;
  }
  // Summed in 64 bits, so that padding cannot wrap a byte count near 4 GiB to a small one.
  const std::uint64_t needed = std::uint64_t{tag.bytes} + mat::padding(tag.bytes);
  if (needed > in.remaining()) {
    in.fail("its " + std::string(matTypeName(tag.type)) + " data of " + std::to_string(tag.bytes) +
            " bytes is cut off, only " + std::to_string(in.remaining()) + " bytes remain");
  }
}

void readPayload(MATInput& in, const MATTag& tag, void* out) {
  // In the small form the values sit inside the tag itself, so the cursor does not move and no
  // padding follows.
  if (tag.compressed) {
    std::memcpy(out, &tag.smallData, tag.bytes);
    return;
  }
  in.read(out, tag.bytes);
  in.skip(mat::padding(tag.bytes));
}

// Indexed by type code; the unassigned codes 0, 8, 10 and 11 share the text for codes past the
// table.
const char* matTypeName(std::uint32_t type) {
  static constexpr std::array<const char*, 19> names{
      "Illegal type", "miINT8",  "miUINT8",  "miINT16",  "miUINT16",     "miINT32",
      "miUINT32",     "miSINGLE", "Illegal type", "miDOUBLE", "Illegal type", "Illegal type",
      "miINT64",      "miUINT64", "miMATRIX", "miCOMPRESSED", "miUTF8",   "miUTF16",
      "miUTF32"};
  return type < names.size() ? names[type] : "Illegal type";
}

std::uint64_t readMatrixHeader(MATBase& matrix, MATInput& in) {
  auto dimensions = std::make_shared<MATDimension>(0, 0);
  dimensions->deserialize(in);
  auto name = std::make_shared<MATName>("");
  name->deserialize(in);
  matrix.children.push_back(dimensions);
  matrix.children.push_back(name);
  // Widened before multiplying: 65536 x 65536 does not fit in 32 bits.
  return static_cast<std::uint64_t>(dimensions->rows) * static_cast<std::uint64_t>(dimensions->cols);
}

void checkPartTag(MATInput& in, const MATTag& tag, std::uint32_t type, std::uint32_t size,
                  std::uint64_t count) {
  if (tag.type != type) {
    in.fail(std::string("its data is of type '") + matTypeName(tag.type) + "', its class needs " +
            matTypeName(type));
  }
  // Divides the bytes instead of multiplying the count, which could overflow. For 8-byte values,
  // 24 bytes match a 1 x 3 array but not a 2 x 2 one.
  if (tag.bytes % size != 0 || tag.bytes / size != count) {
    in.fail("its data of " + std::to_string(tag.bytes) + " bytes does not hold the " +
            std::to_string(count) + " values of its dimensions");
  }
  requirePayload(in, tag);
}

namespace {

template <class S>
void convertToDouble(const char* bytes, std::uint64_t count, std::vector<double>& out) {
  out.resize(count);
  for (std::uint64_t i = 0; i < count; ++i) {
    S value;
    std::memcpy(&value, bytes + i * sizeof(S), sizeof(S));
    out[i] = static_cast<double>(value);
  }
}

}  // namespace

// Doubles may be stored as a smaller integer type to save space: three whole numbers can arrive as
// 3 bytes of miUINT8 and are widened here.
void readDoublePart(MATInput& in, const MATTag& tag, std::uint64_t count, std::vector<double>& out) {
  using Convert = void (*)(const char*, std::uint64_t, std::vector<double>&);
  struct StoredType {
    std::uint32_t type;
    Convert convert;
  };
  static constexpr std::array<StoredType, 5> storedTypes{{
      {mat::miUINT8, convertToDouble<std::uint8_t>},
      {mat::miINT16, convertToDouble<std::int16_t>},
      {mat::miUINT16, convertToDouble<std::uint16_t>},
      {mat::miINT32, convertToDouble<std::int32_t>},
      {mat::miDOUBLE, convertToDouble<double>},
  }};
  const StoredType* stored = nullptr;
  for (const StoredType& s : storedTypes) {
    if (s.type == tag.type) {
      stored = &s;
    }
  }
  if (stored == nullptr) {
    BOOST_THROW_EXCEPTION(QVAPIException("Unsupported compression method of double values."));
  }
  // The type was matched above, so this checks the size and that the data is present, before
  // either buffer is allocated.
  checkPartTag(in, tag, tag.type, tag.valueSize(), count);
  // Doubles need no conversion and go straight into the result; their table entry only marks the
  // type as supported.
  if (tag.type == mat::miDOUBLE) {
    out.resize(count);
    readPayload(in, tag, out.data());
    return;
  }
  std::vector<char> bytes(tag.bytes);
  readPayload(in, tag, bytes.data());
  stored->convert(bytes.data(), count, out);
}

}  // namespace qvn
