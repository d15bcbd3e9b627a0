/*
 * Builds the MAT structs that describe a chunk and chooses the matrix shape for its samples.
 * headerToMAT is driven by a table that pairs each field name with a function making its value
 * from the header, while chunkStatusToMAT fills its fields one by one and logs losses. Both make
 * their values with the small builders at the end.
 */
#include "save/mat/mat_chunk_pieces.hpp"

#include <array>
#include <cstdint>

#include "foundation/logging/log_record.hpp"
#include "foundation/text_escaping.hpp"

namespace qvn {
namespace {

// `make` is a plain function pointer, so the lambdas in the table cannot capture anything and take
// their value from the header alone.
struct HeaderField {
  const char* name;
  MATElement (*make)(const ChunkHeader&);
};

// The member's name also becomes the field name in the file. An entry whose two names differ, such
// as moduleFlags, or whose value needs work first, is written out by hand.
#define QVN_HEADER_FIELD(builder, field) \
  { #field, [](const ChunkHeader& h) { return builder(h.field); } }

// The order here is the field order of the struct. The size must match the number of entries: with
// a larger one, the extra entries would have a null `make`, which headerToMAT would call.
const std::array<HeaderField, 25> headerFields{{
    QVN_HEADER_FIELD(uint64ToMAT, systemtime),
    QVN_HEADER_FIELD(uint64ToMAT, createdtimestamp),
    QVN_HEADER_FIELD(uint64ToMAT, changedtimestamp),
    QVN_HEADER_FIELD(uint32ToMAT, flags),
    {"moduleFlags", [](const ChunkHeader& h) { return uint32ToMAT(h.moduleflags); }},
    QVN_HEADER_FIELD(uint64ToMAT, chunksizebytes),
    {"name",
     [](const ChunkHeader& h) {
       // A copy, because the header is const and the decoder changes its argument in place.
       std::string name = h.name;
       decodeNumericCharacterReferences(name);
       return stringToMAT(name);
     }},
    QVN_HEADER_FIELD(uint32ToMAT, status),
    QVN_HEADER_FIELD(uint32ToMAT, groupindex),
    QVN_HEADER_FIELD(uint32ToMAT, color),
    QVN_HEADER_FIELD(uint32ToMAT, activerow),
    QVN_HEADER_FIELD(uint64ToMAT, triggernumber),
    QVN_HEADER_FIELD(uint32ToMAT, gridrows),
    QVN_HEADER_FIELD(uint32ToMAT, gridcols),
    QVN_HEADER_FIELD(uint32ToMAT, gridmode),
    QVN_HEADER_FIELD(uint32ToMAT, gridoperation),
    QVN_HEADER_FIELD(uint32ToMAT, griddirection),
    QVN_HEADER_FIELD(uint32ToMAT, gridrepetitions),
    QVN_HEADER_FIELD(doubleToMAT, gridcoldelta),
    QVN_HEADER_FIELD(doubleToMAT, gridcoloffset),
    QVN_HEADER_FIELD(doubleToMAT, gridrowdelta),
    QVN_HEADER_FIELD(doubleToMAT, gridrowoffset),
    QVN_HEADER_FIELD(doubleToMAT, bandwidth),
    QVN_HEADER_FIELD(doubleToMAT, center),
    QVN_HEADER_FIELD(doubleToMAT, nenbw),
}};

#undef QVN_HEADER_FIELD

}  // namespace

// Without a header the values come from a default-constructed one, so the struct has the same
// fields in either case. Names and values are both read from headerFields by position, which keeps
// them matched.
std::shared_ptr<MATStruct> headerToMAT(const ChunkHeader* header) {
  static const ChunkHeader zeroHeader;
  const ChunkHeader& h = header != nullptr ? *header : zeroHeader;
  std::vector<std::string> names;
  for (const HeaderField& field : headerFields) {
    names.emplace_back(field.name);
  }
  auto s = std::make_shared<MATStruct>("", 1, 1, std::move(names));
  for (std::size_t k = 0; k < headerFields.size(); ++k) {
    s->setField(0, 0, k, headerFields[k].make(h));
  }
  return s;
}

// The third argument of setField is the position in the list of names, so a new name in the middle
// shifts the numbers after it. Data loss and invalid timestamps are also logged, once for each
// chunk converted.
std::shared_ptr<MATStruct> chunkStatusToMAT(const ChunkStatus& chunk) {
  auto s = std::make_shared<MATStruct>(
      "", 1, 1,
      std::vector<std::string>{"trigger", "dataloss", "blockloss", "ratechange", "invalidtimestamp",
                               "mindelta"});
  s->setField(0, 0, 0, uint64ToMAT(chunk.trigger));
  s->setField(0, 0, 1, logicalToMAT(chunk.dataloss));
  s->setField(0, 0, 2, logicalToMAT(chunk.blockloss));
  s->setField(0, 0, 3, logicalToMAT(chunk.ratechange));
  s->setField(0, 0, 4, logicalToMAT(chunk.invalidtimestamp));
  s->setField(0, 0, 5, uint64ToMAT(chunk.mindelta));
  if (chunk.dataloss) {
    logging::LogRecord(logging::warning) << "Data loss detected. Check data loss indicators.";
  }
  if (chunk.invalidtimestamp) {
    logging::LogRecord(logging::warning) << "Timestamp delta detected. Timestamp data may be invalid.";
  }
  return s;
}

// A header of 4 rows and 256 columns gives 4 x 256 for 1024 samples, but 1 x 1000 for 1000, as the
// grid must match exactly. The cast widens the product to 64 bits, so that 65536 x 65536 does not
// wrap to 0. A grid with one zero side matches 0 samples and keeps its other side, for example 5 x
// 0.
MATGridShape gridShape(std::uint64_t samples, const ChunkHeader* header) {
  if (header != nullptr && (header->gridrows != 0 || header->gridcols != 0) &&
      static_cast<std::uint64_t>(header->gridrows) * header->gridcols == samples) {
    return {header->gridrows, header->gridcols};
  }
  return samples == 0 ? MATGridShape{0, 0} : MATGridShape{1, samples};
}

// The element's own name stays empty in these builders; inside a struct the field name identifies
// the value.
MATElement uint8ToMAT(std::uint8_t value) { return std::make_shared<MATArray<std::uint8_t>>("", value); }

MATElement uint32ToMAT(std::uint32_t value) {
  return std::make_shared<MATArray<std::uint32_t>>("", value);
}

MATElement uint64ToMAT(std::uint64_t value) { return matrixToMAT<std::uint64_t>(1, 1, {value}); }

MATElement doubleToMAT(double value) { return matrixToMAT<double>(1, 1, {value}); }

MATElement logicalToMAT(bool value) { return std::make_shared<MATLogicArray<bool>>("", value); }

MATElement stringToMAT(const std::string& text) { return std::make_shared<MATString>("", text); }

}  // namespace qvn
