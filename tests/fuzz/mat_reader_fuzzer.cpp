// Feeds each input to the MAT reader as the elements after a file header and
// walks what it built. Inflating is bounded well below the run's malloc limit,
// so any allocation the input does not back fails the run.

#include <cstddef>
#include <cstdint>

#include "foundation/exception.hpp"
#include "save/mat/mat_reader.hpp"

namespace {

std::uint64_t walk(const qvn::MATBase& element) {
  std::uint64_t count = 1;
  for (const qvn::MATElement& child : element.children) {
    if (child == nullptr) __builtin_trap();
    count += walk(*child);
  }
  return count;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  qvn::MATInput in(reinterpret_cast<const char*>(data), size, 128);
  in.inflateLimit = std::uint64_t{16} << 20;
  try {
    while (!in.atEnd()) {
      if (const qvn::MATElement element = qvn::readElement(in)) {
        walk(*element);
      }
    }
  } catch (const qvn::Exception&) {
  }
  return 0;
}
