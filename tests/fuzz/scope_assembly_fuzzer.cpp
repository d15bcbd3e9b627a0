// Mutated sequences of scope blocks through the parser of extended scope
// events, the record assembly and the processor of the first byte's mode.
// Input: a mode byte, a settings byte, then blocks, each a 16-bit length
// followed by that many bytes of an event's data area.

#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstring>
#include <exception>
#include <memory>
#include <vector>

#include "modules/scope/scope_block_assembler.hpp"
#include "qvn/qv_types.h"

namespace {

// Blocks above these sizes only measure the allocator.
constexpr std::uint64_t kMaxTotalSamples = 1 << 16;
constexpr std::uint32_t kMaxSegments = 64;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) {
    return 0;
  }
  static const std::int32_t kModes[] = {0, 1, 3};
  qvn::ScopeSettings settings;
  settings.mode = kModes[data[0] % 3];
  settings.averagerWeight = (data[1] & 1) != 0 ? 1 : 10;
  settings.averagerResamplingMode = (data[1] >> 1) & 1;
  settings.lastreplace = (data[1] & 4) != 0;
  settings.historylength = 1 + (data[1] >> 4);
  auto node = std::make_shared<qvn::detail::ScopeNode>(true);
  qvn::detail::ScopeBlockAssembler assembler(
      qvn::detail::makeScopeProcessor(&settings, node, std::make_shared<qvn::ChunkNameGenerator>(),
                                       std::make_shared<qvn::TimeTracker>()),
      "/dev1/scopes/0/wave");
  std::size_t at = 2;
  std::vector<std::uint64_t> area;
  while (at + 2 <= size) {
    std::size_t length = data[at] | (std::size_t{data[at + 1]} << 8);
    at += 2;
    length = length < size - at ? length : size - at;
    // The parser reads a whole head; the rest of the area is zero.
    area.assign((std::max<std::size_t>(length, sizeof(QVScopeWave)) + 7) / 8, 0);
    std::memcpy(area.data(), data + at, length);
    at += length;
    try {
      const qvn::CoreScopeWave block = qvn::CoreScopeWave::parseEventV3(
          reinterpret_cast<const std::uint8_t*>(area.data()), area.size() * 8, 1.0 / 1024, true);
      if (block.totalsamples > kMaxTotalSamples || block.totalsegments > kMaxSegments) {
        continue;
      }
      assembler.addBlock(block);
    } catch (const std::exception&) {
      // Refusals are fine; only crashes and sanitizer reports count.
    }
  }
  return 0;
}
