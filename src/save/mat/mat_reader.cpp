/*
 * Turns the bytes of a MATInput into a tree of MAT elements. readElement reads a tag and picks the
 * path: compressed data is inflated and read again through an inner MATInput, a matrix has its
 * flags read first so that createElement can choose the class whose deserialize reads the rest,
 * and plain numbers go through the numericKinds table. Cells and structs come back to readElement
 * for their values, so reading is recursive and in.depth bounds it. The steps share the input's
 * position and its tagOffset, which marks the tag an error refers to, so parts must be read in
 * file order.
 */
#include "save/mat/mat_reader.hpp"

#include <zlib.h>

#include <array>
#include <cstring>

#include "foundation/exception.hpp"
#include "foundation/logging/log_record.hpp"
#include "foundation/unicode.hpp"

namespace qvn {
namespace {

logging::LogRecord statusLog() { return logging::LogRecord(logging::status); }

// Serves the log text alone. A code past the table gets the same text as code 0, so an unknown
// class can be logged before createElement refuses it.
const char* className(std::uint32_t classCode) {
  static constexpr std::array<const char*, 16> names{
      "Illegal type",   "mxCELL_CLASS",  "mxSTRUCT_CLASS", "mxOBJECT_CLASS",
      "mxCHAR_CLASS",   "mxSPARSE_CLASS", "mxDOUBLE_CLASS", "mxSINGLE_CLASS",
      "mxINT8_CLASS",   "mxUINT8_CLASS", "mxINT16_CLASS",  "mxUINT16_CLASS",
      "mxINT32_CLASS",  "mxUINT32_CLASS", "mxINT64_CLASS",  "mxUINT64_CLASS"};
  return classCode < names.size() ? names[classCode] : "Illegal type";
}

// Takes the four bytes as they lie in the input, with no byte swapping here.
std::uint32_t readWord(MATInput& in) {
  std::uint32_t word = 0;
  in.read(&word, sizeof(word));
  return word;
}

// Refuses a sub-element tag of another type; `types` lists the accepted ones.
void expectType(MATInput& in, const MATTag& tag, std::initializer_list<std::uint32_t> types,
                const char* what) {
  for (std::uint32_t type : types) {
    if (tag.type == type) {
      return;
    }
  }
  in.fail(std::string("its ") + what + " has data type '" + matTypeName(tag.type) + "'");
}

// Each value of a cell or struct takes at least one 8-byte tag, so a count the
// remaining bytes cannot hold is refused before anything is read.
void checkValueCount(MATInput& in, std::uint64_t count, std::uint64_t perElement, const char* what) {
  // Dividing the remaining bytes, rather than multiplying the count, keeps a huge count from
  // overflowing. With 100 bytes left and 3 values per element, 100 / 8 / 3 gives 4, so a count of
  // 5 is refused. A perElement of 0, a struct without fields, is let through because no values
  // will be read.
  if (perElement > 0 && count > in.remaining() / 8 / perElement) {
    in.fail(std::string("its ") + what + " cannot fit in the " + std::to_string(in.remaining()) +
            " bytes that remain");
  }
}

// Reads one value of a cell or struct. The start is noted first because reading moves tagOffset on
// to inner tags, and the error should name the value itself. Null stands for a small data element
// and is refused like any other non-matrix; a compressed element passes if what it holds is a
// matrix.
MATElement readValue(MATInput& in) {
  const std::uint64_t at = in.offset();
  MATElement value = readElement(in);
  if (value == nullptr || value->tag.type != mat::miMATRIX) {
    in.tagOffset = at;
    in.fail("a cell or struct value must be a matrix");
  }
  return value;
}

template <class T>
MATElement makeArray(const MATFlags& flags) {
  return std::make_shared<MATArray<T>>(flags);
}

// Passes on just the data type; readElement stores the full tag, with its byte count, afterwards.
template <class T>
MATElement makeNumeric(const MATTag& tag) {
  return std::make_shared<MATNumeric<T>>(MATTag{tag.type});
}

// The cast is unchecked, so the element must come from makeNumeric with the same T. Taking both
// functions from one NumericKind ensures that.
template <class T>
void readNumeric(MATBase& element, MATInput& in) {
  static_cast<MATNumeric<T>&>(element).readData(in);
}

// Ties a data type code to a make and a read function for one and the same C++ type.
struct NumericKind {
  std::uint32_t type;
  MATElement (*make)(const MATTag&);
  void (*read)(MATBase&, MATInput&);
};

template <class T>
constexpr NumericKind numericKind(std::uint32_t type) {
  return {type, makeNumeric<T>, readNumeric<T>};
}

// A data type without a row here ends in the exception of numericKindOf. Supporting another
// numeric type takes one more row, with the C++ type that matches its width and sign.
constexpr std::array<NumericKind, 10> numericKinds{{
    numericKind<std::int8_t>(mat::miINT8),
    numericKind<std::uint8_t>(mat::miUINT8),
    numericKind<std::int16_t>(mat::miINT16),
    numericKind<std::uint16_t>(mat::miUINT16),
    numericKind<std::int32_t>(mat::miINT32),
    numericKind<std::uint32_t>(mat::miUINT32),
    numericKind<float>(mat::miSINGLE),
    numericKind<double>(mat::miDOUBLE),
    numericKind<std::int64_t>(mat::miINT64),
    numericKind<std::uint64_t>(mat::miUINT64),
}};

const NumericKind& numericKindOf(const MATTag& tag) {
  for (const NumericKind& kind : numericKinds) {
    if (kind.type == tag.type) {
      return kind;
    }
  }
  BOOST_THROW_EXCEPTION(Exception("Not yet implemented."));
}

// Nesting of matrices and compressed elements, bounded so that a file cannot
// exhaust the stack.
class NestingGuard {
 public:
  // The test comes before the increment: when fail throws, the destructor does not run, so the
  // depth must not have been raised yet. Depths 0 to maxNesting - 1 are admitted.
  explicit NestingGuard(MATInput& in) : in_(in) {
    if (in.depth >= mat::maxNesting) {
      in.tagOffset = in.offset();
      in.fail("it is nested deeper than " + std::to_string(mat::maxNesting) + " matrices");
    }
    ++in.depth;
  }
  ~NestingGuard() { --in_.depth; }
  NestingGuard(const NestingGuard&) = delete;
  NestingGuard& operator=(const NestingGuard&) = delete;

 private:
  MATInput& in_;
};

// Inflates the payload of a compressed element and reads what it holds; `at` is the offset of the
// element's tag, used in errors.
MATElement readCompressed(MATInput& in, const MATTag& tag, std::uint64_t at) {
  // The byte count comes from the file, so it is checked before a buffer of that size is
  // allocated.
  if (tag.bytes > in.remaining()) {
    in.fail("its compressed data of " + std::to_string(tag.bytes) + " bytes is cut off, only " +
            std::to_string(in.remaining()) + " bytes remain");
  }
  std::vector<char> compressed(tag.bytes);
  in.read(compressed.data(), tag.bytes);
  // No padding follows: writers start the next element right after the payload.
  std::vector<char> inflated;
  try {
    decompressVector(compressed, inflated, in.inflateLimit);
  } catch (const QVAPIException& e) {
    // zlib's failures pass as they are; only the bound, ours, names the element.
    if (inflated.size() <= in.inflateLimit) {
      throw;
    }
    // The final full stop is dropped because the reasons given to fail elsewhere carry none.
    std::string reason = e.what();
    if (!reason.empty() && reason.back() == '.') {
      reason.pop_back();
    }
    in.tagOffset = at;
    in.fail(reason);
  }
  statusLog() << "Decompressed data from size " << compressed.size() << " to " << inflated.size();
  // The context text names where this element began and appends the outer input's own context, so
  // errors in nested compressed data show the whole chain.
  MATInput inner(inflated.data(), inflated.size(), 0,
                 " of the data inflated from offset '" + std::to_string(at) + "'" + in.context());
  // The inner input starts with the outer depth, so wrapping matrices in further compressed
  // elements does not get round maxNesting. The outer depth needs no update afterwards, since the
  // inner guards count on their own copy.
  inner.inflateLimit = in.inflateLimit;
  inner.depth = in.depth;
  MATElement result;
  // Reads to the end of the inflated data and keeps the last element. Data that inflates to
  // nothing, or that ends with a small data element, leaves the result null.
  while (!inner.atEnd()) {
    result = readElement(inner);
  }
  if (result == nullptr) {
    in.tagOffset = at;
    in.fail("its inflated data holds no matrix");
  }
  return result;
}

// Reads a matrix whose tag has just been consumed. The flags must come first, as their class code
// decides which class gets to read the dimensions, name and data.
MATElement readMatrix(MATInput& in, const MATTag& tag, std::uint64_t at) {
  MATInput::Bound bound(in, tag.bytes);
  MATElement element;
  if (tag.bytes == 0) {
    // Some writers give an empty value as a matrix without content.
    element = std::make_shared<MATArray<double>>(MATFlags(mat::mxDOUBLE_CLASS));
    // Dimensions and then name is the order of children that other matrices have too.
    element->children.push_back(std::make_shared<MATDimension>(0, 0));
    element->children.push_back(std::make_shared<MATName>(""));
  } else {
    MATFlags flags(0);
    flags.deserialize(in);
    element = createElement(flags);
    element->deserialize(in);
  }
  // Just the byte count is taken over; the tag type that readValue tests is the one the element
  // was constructed with.
  element->tag.bytes = tag.bytes;
  bound.finish(at);
  return element;
}

}  // namespace

// Reads the 8 bytes of a tag in either form. A non-zero upper half of the first word marks the
// small form: 0x00040006 means 4 bytes of type 6, with the data in the second word. `compressed`
// stands for this packing and not for zlib, which is the type miCOMPRESSED. The ordinary form
// leaves compressed and smallData as they were, so a fresh tag is expected.
void MATTag::deserialize(MATInput& in) {
  // Set before the read, so that a failure from here on names the start of this tag.
  in.tagOffset = in.offset();
  std::array<std::uint32_t, 2> words{};
  in.read(words.data(), sizeof(words));
  if ((words[0] >> 16) != 0) {
    compressed = true;
    smallData = words[1];
    bytes = words[0] >> 16;
    type = words[0] & 0xFFFFu;
    if (bytes > 4) {
      in.fail("its small data element claims " + std::to_string(bytes) + " bytes, at most 4 fit");
    }
  } else {
    type = words[0];
    bytes = words[1];
  }
  statusLog() << "Deserialized MATTag: Type: " << matTypeName(type) << ", bytes: " << bytes
              << ", compressed: " << (compressed ? 1 : 0)
              << ", zipped: " << (type == mat::miCOMPRESSED ? 1 : 0) << ".";
}

std::shared_ptr<MATBase> readElement(MATInput& in) {
  NestingGuard nesting(in);
  const std::uint64_t at = in.offset();
  MATTag tag;
  tag.deserialize(in);
  if (tag.type == mat::miCOMPRESSED && !tag.compressed) {
    return readCompressed(in, tag, at);
  }
  // The data of a small element came in with its tag, so the input already stands at the next
  // element.
  if (tag.compressed) {
    return nullptr;
  }
  if (tag.type == mat::miMATRIX) {
    return readMatrix(in, tag, at);
  }
  const NumericKind& kind = numericKindOf(tag);
  MATElement element = kind.make(tag);
  // The full tag has to be in place before the data is read, because kind.make knew the type
  // alone.
  element->tag = tag;
  kind.read(*element, in);
  return element;
}

std::shared_ptr<MATBase> createElement(const MATFlags& flags) {
  switch (flags.classCode()) {
    case mat::mxCELL_CLASS:
      return std::make_shared<MATCell>(flags);
    case mat::mxSTRUCT_CLASS:
      return std::make_shared<MATStruct>(flags);
    case mat::mxCHAR_CLASS:
      return std::make_shared<MATString>();
    case mat::mxDOUBLE_CLASS:
      return makeArray<double>(flags);
    case mat::mxSINGLE_CLASS:
      return makeArray<float>(flags);
    case mat::mxINT8_CLASS:
      return makeArray<std::int8_t>(flags);
    case mat::mxUINT8_CLASS:
      return makeArray<std::uint8_t>(flags);
    case mat::mxINT16_CLASS:
      return makeArray<std::int16_t>(flags);
    case mat::mxUINT16_CLASS:
      return makeArray<std::uint16_t>(flags);
    case mat::mxINT32_CLASS:
      return makeArray<std::int32_t>(flags);
    case mat::mxUINT32_CLASS:
      return makeArray<std::uint32_t>(flags);
    case mat::mxINT64_CLASS:
      return makeArray<std::int64_t>(flags);
    case mat::mxUINT64_CLASS:
      return makeArray<std::uint64_t>(flags);
    default:
      BOOST_THROW_EXCEPTION(Exception("Not yet implemented."));
  }
}

std::shared_ptr<MATBase> createElement(const MATTag& tag) { return numericKindOf(tag).make(tag); }

// Grows `out` step by step until zlib reports the end of the stream or the limit is passed. It
// appends, so bytes already in `out` count towards the limit.
void decompressVector(const std::vector<char>& compressed, std::vector<char>& out,
                      std::uint64_t limit) {
  z_stream stream{};
  if (inflateInit(&stream) != Z_OK) {
    BOOST_THROW_EXCEPTION(QVAPIException("InflateInit failed while decompressing."));
  }
  constexpr std::size_t step = 32768;
  // zlib counts in 32-bit units: feed at most 1 GiB per call.
  constexpr std::size_t maxFeed = std::size_t{1} << 30;
  std::size_t fed = 0;
  int answer = Z_OK;
  do {
    // Refills once zlib has used up its input. When truncated data leaves nothing more to feed,
    // inflate can make no progress and answers Z_BUF_ERROR, which ends the loop and is reported
    // below.
    if (stream.avail_in == 0 && fed < compressed.size()) {
      const std::size_t n = std::min(maxFeed, compressed.size() - fed);
      stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed.data() + fed));
      stream.avail_in = static_cast<uInt>(n);
      fed += n;
    }
    // With a limit of 100, the first round offers room for 101 bytes. A stream of exactly 100
    // leaves the size at 100 and passes; a longer one reaches 101 and is refused.
    const std::size_t before = out.size();
    if (before > limit) {
      break;
    }
    // One byte beyond the limit shows that the data goes on past it.
    const auto room = static_cast<std::size_t>(std::min<std::uint64_t>(step, limit + 1 - before));
    out.resize(before + room);
    stream.next_out = reinterpret_cast<Bytef*>(out.data() + before);
    stream.avail_out = static_cast<uInt>(room);
    answer = inflate(&stream, Z_NO_FLUSH);
    // Cuts off the unused part of the room, so that the size of `out` is the number of bytes
    // inflated.
    out.resize(before + room - stream.avail_out);
  } while (answer == Z_OK);
  // readCompressed tells this failure from zlib's own by the size of `out`, so the excess byte
  // must still be there when the exception leaves.
  const bool overLimit = out.size() > limit;
  // The message is copied before inflateEnd releases the stream, and both throws come after it so
  // that neither leaks the stream.
  std::string message = stream.msg != nullptr ? stream.msg : "";
  inflateEnd(&stream);
  if (overLimit) {
    BOOST_THROW_EXCEPTION(QVAPIException("Compressed MAT data inflates to more than the limit of '" +
                                         std::to_string(limit) + "' bytes."));
  }
  if (answer != Z_STREAM_END) {
    BOOST_THROW_EXCEPTION(QVAPIException("Error during zlib decompression: (" +
                                         std::to_string(answer) + ") " + message));
  }
}

// The first word carries the class code together with the flag bits and is kept whole in
// arrayClass; the second is kept as read. Eight bytes cannot be packed into a tag, so a small
// element is refused as well.
void MATFlags::deserialize(MATInput& in) {
  tag.deserialize(in);
  if (tag.compressed || tag.type != mat::miUINT32 || tag.bytes != 8) {
    in.fail("its array flags are not 8 bytes of miUINT32");
  }
  arrayClass = readWord(in);
  reserved = readWord(in);
  complex = (arrayClass & mat::complexFlag) != 0;
  global = (arrayClass & mat::globalFlag) != 0;
  logical = (arrayClass & mat::logicalFlag) != 0;
  statusLog() << "Deserialized MATFlags: Type: " << className(classCode())
              << ", complex: " << (complex ? 1 : 0) << ", global: " << (global ? 1 : 0)
              << ", logical: " << (logical ? 1 : 0) << ".";
}

void MATDimension::deserialize(MATInput& in) {
  statusLog() << "Deserializing MATDimensions.";
  tag.deserialize(in);
  expectType(in, tag, {mat::miINT32}, "dimensions element");
  // Each dimension takes 4 bytes, so 12 bytes are reported as 3 dimensions. A small element holds
  // at most 4 bytes and fails here too, which is why both words can be read straight from the
  // input.
  if (tag.bytes != 8) {
    in.fail("it has " + std::to_string(tag.bytes / 4) +
            " dimensions; only matrices of two dimensions can be read");
  }
  rows = static_cast<std::int32_t>(readWord(in));
  cols = static_cast<std::int32_t>(readWord(in));
  if (rows < 0 || cols < 0) {
    in.fail("its dimensions '" + std::to_string(rows) + " x " + std::to_string(cols) +
            "' are negative");
  }
}

void MATName::deserialize(MATInput& in) {
  statusLog() << "Deserializing MATName.";
  tag.deserialize(in);
  expectType(in, tag, {mat::miINT8, mat::miUINT8}, "name");
  // The length comes from the file, so requirePayload is called before a string of that size is
  // made.
  requirePayload(in, tag);
  name.assign(tag.bytes, '\0');
  readPayload(in, tag, name.data());
  // A packed name lies inside its 8-byte tag and has no padding after it.
  padding = tag.compressed ? 0 : mat::padding(tag.bytes);
}

void MATFieldNameLength::deserialize(MATInput& in) {
  statusLog() << "Deserializing MATNumeric.";
  tag.deserialize(in);
  expectType(in, tag, {mat::miINT32, mat::miUINT32}, "field name length");
  if (tag.bytes != 4) {
    in.fail("its field name length has " + std::to_string(tag.bytes) + " bytes, not 4");
  }
  requirePayload(in, tag);
  readPayload(in, tag, &length);
  // MATFieldNames divides by this length and steps its loop by it, so zero must not get through.
  if (length == 0) {
    in.fail("its field name length is '0'");
  }
  statusLog() << "Deserialized MATFieldNameLength: " << length << ".";
}

// Splits the payload into slots of fieldNameLength bytes, which must be set beforehand from the
// MATFieldNameLength that precedes it in the file. With a length of 32, 96 bytes give three names;
// no bytes give none.
void MATFieldNames::deserialize(MATInput& in) {
  tag.deserialize(in);
  expectType(in, tag, {mat::miINT8, mat::miUINT8}, "field names");
  if (tag.bytes % fieldNameLength != 0) {
    in.fail("its field names of " + std::to_string(tag.bytes) + " bytes are not slots of " +
            std::to_string(fieldNameLength) + " bytes");
  }
  requirePayload(in, tag);
  std::string slots(tag.bytes, '\0');
  readPayload(in, tag, slots.data());
  names.clear();
  for (std::size_t at = 0; at < slots.size(); at += fieldNameLength) {
    const char* slot = slots.data() + at;
    // strnlen stops at the end of the slot, as a name that fills it has no terminating zero.
    names.emplace_back(slot, ::strnlen(slot, fieldNameLength));
  }
  padding = tag.compressed ? 0 : mat::padding(tag.bytes);
  statusLog() << "Deserialized MATFieldNames.";
  for (const std::string& name : names) {
    statusLog() << name;
  }
}

void MATCell::deserialize(MATInput& in) {
  statusLog() << "Deserializing MATCell.";
  const std::uint64_t count = readMatrixHeader(*this, in);
  // The three children before this index are the matrix header; the cell values follow in file
  // order.
  firstElement = 3;
  checkValueCount(in, count, 1, "cells");
  for (std::uint64_t i = 0; i < count; ++i) {
    children.push_back(readValue(in));
  }
}

// After the header come the name length, the names and then the values. The length has to be read
// first because the names cannot be split without it.
void MATStruct::deserialize(MATInput& in) {
  statusLog() << "Deserializing MATStruct.";
  const std::uint64_t count = readMatrixHeader(*this, in);
  auto length = std::make_shared<MATFieldNameLength>(0);
  length->deserialize(in);
  auto names = std::make_shared<MATFieldNames>(length->length, std::vector<std::string>{});
  names->deserialize(in);
  children.push_back(length);
  children.push_back(names);
  // The header's three children plus the length and names just added make 5.
  firstField = 5;
  const std::uint64_t fields = names->names.size();
  checkValueCount(in, count, fields, "field values");
  // The check above also keeps this product from overflowing, as it is bounded by the bytes that
  // remain.
  for (std::uint64_t i = 0; i < count * fields; ++i) {
    children.push_back(readValue(in));
  }
}

// Accepts character data in several encodings and brings each to 16-bit units, checking it against
// the count from the dimensions.
void MATString::deserialize(MATInput& in) {
  statusLog() << "Deserializing MATString.";
  const std::uint64_t count = readMatrixHeader(*this, in);
  MATTag stored;
  stored.deserialize(in);
  expectType(in, stored, {mat::miUINT16, mat::miUTF16, mat::miUTF8, mat::miINT8, mat::miUINT8},
             "character data");
  if (stored.type == mat::miUTF8) {
    requirePayload(in, stored);
    std::string bytes(stored.bytes, '\0');
    readPayload(in, stored, bytes.data());
    const std::u16string units = utf8ToUtf16Lenient(bytes);
    std::uint64_t characters = 0;
    for (char16_t unit : units) {
      // The second half of a surrogate pair is not counted, so a pair makes one character: a
      // letter followed by an emoji is 5 bytes of UTF-8 and 3 units, but 2 characters.
      characters += (unit & 0xFC00u) == 0xDC00u ? 0 : 1;
    }
    if (characters != count) {
      in.fail("its UTF-8 data holds " + std::to_string(characters) + " characters, its dimensions " +
              std::to_string(count));
    }
    data.assign(units.begin(), units.end());
  } else if (stored.type == mat::miUINT16 || stored.type == mat::miUTF16) {
    // Checked before the read, since readPayload gets its size from the tag while the buffer is
    // sized from count; the two must agree.
    checkPartTag(in, stored, stored.type, 2, count);
    data.resize(count);
    readPayload(in, stored, data.data());
  } else {
    checkPartTag(in, stored, stored.type, 1, count);
    std::string bytes(stored.bytes, '\0');
    readPayload(in, stored, bytes.data());
    data.assign(bytes.begin(), bytes.end());
    for (std::uint16_t& unit : data) {
      // Where char is signed, byte 0xE9 was widened to 0xFFE9; the mask brings it back to 0x00E9.
      unit &= 0xFFu;
    }
  }
  // The size and tag describe the units held in memory and not the file's encoding: five one-byte
  // characters become 10 bytes of miUINT16.
  dataBytes = 2 * data.size();
  dataTag = MATTag{mat::miUINT16, static_cast<std::uint32_t>(dataBytes)};
  padding = mat::padding(dataBytes);
}

}  // namespace qvn
