/*
 * Describes API calls as objects that can write themselves to a command log, and decides by a bit
 * mask which calls are selected. Each BasicApiCommandInfo constructor records in payload which
 * fields it set, and write uses that to choose the matching writeCommand overload.
 */
#include "session/api_command_info.hpp"

#include "paths/vector_element_type.hpp"

namespace qvn {
namespace {

// The general case covers VectorParams; a new scalar type needs its own specialization or it would
// be logged as a vector.
template <class T>
constexpr ApiCommandCode kSingleSetCode = LOG_SET_VECTOR;
template <>
constexpr ApiCommandCode kSingleSetCode<double> = LOG_SET_DOUBLE;
template <>
constexpr ApiCommandCode kSingleSetCode<std::int64_t> = LOG_SET_INT;
template <>
constexpr ApiCommandCode kSingleSetCode<std::complex<double>> = LOG_SET_COMPLEX;

}  // namespace

// Copies the top bit into all lower places, then removes all but the top one: 0x2C becomes 0x3F,
// and 0x3F ^ 0x1F is 0x20. Zero stays zero.
std::uint32_t highestSetBit(std::uint32_t code) {
  code |= code >> 1;
  code |= code >> 2;
  code |= code >> 4;
  code |= code >> 8;
  code |= code >> 16;
  return code ^ (code >> 1);
}

bool isCommandSelected(std::uint32_t mask, std::uint32_t code) {
  // Only the highest bit of the code counts: 0x2C is selected by mask 0x20 but not by 0x0C. Code 0
  // passes any mask.
  return code == 0 || (highestSetBit(code) & mask) != 0;
}

std::string makeVectorDummyVar(const VectorParams& params) {
  return "vector_" +
         elementTypeToString(params.elementType, [](std::int64_t) { return "unknown"; }) + "_" +
         std::to_string(params.count);
}

BasicApiCommandInfo::BasicApiCommandInfo(ApiCommandCode code)
    : ApiCommandInfo(code), payload(Payload::none) {}

BasicApiCommandInfo::BasicApiCommandInfo(ApiCommandCode code, std::uint64_t count)
    : ApiCommandInfo(code), payload(Payload::count), count(count) {}

BasicApiCommandInfo::BasicApiCommandInfo(ApiCommandCode code, double number, std::uint64_t count)
    : ApiCommandInfo(code), payload(Payload::numberAndCount), count(count), number(number) {}

BasicApiCommandInfo::BasicApiCommandInfo(ApiCommandCode code, std::string text)
    : ApiCommandInfo(code), payload(Payload::text), text(std::move(text)) {}

void BasicApiCommandInfo::write(ApiCommandLogWriterInterface& writer) const {
  switch (payload) {
    case Payload::none:
      writer.writeCommand(code);
      return;
    case Payload::count:
      writer.writeCommand(code, count);
      return;
    case Payload::numberAndCount:
      writer.writeCommand(code, number, count);
      return;
    case Payload::text:
      writer.writeCommand(code, text);
      return;
  }
}

template <class T>
std::unique_ptr<ApiCommandInfo> NodeValListItem<T>::makeSingleCommand() const {
  return std::make_unique<GenericApiCommandInfo<T>>(kSingleSetCode<T>, path, value);
}

// The member template is defined in this source file, so each type used elsewhere has to be
// instantiated here to link.
template class NodeValListItem<double>;
template class NodeValListItem<std::int64_t>;
template class NodeValListItem<std::complex<double>>;
template class NodeValListItem<VectorParams>;

}  // namespace qvn
