/*
 * Rounds the block's start up and its end down to 2 MiB boundaries before advising the kernel, so
 * memory outside the block is never touched by the advice; a block holding no whole such page is
 * left alone.
 */
#include "foundation/utils/huge_pages.hpp"

#include <sys/mman.h>

#include <cstdint>

namespace qvn {

void adviseHugePages(const void* data, std::size_t bytes) {
  constexpr std::uintptr_t kHugePage = std::uintptr_t{1} << 21;
  const auto begin = reinterpret_cast<std::uintptr_t>(data);
  const std::uintptr_t first = (begin + kHugePage - 1) & ~(kHugePage - 1);
  const std::uintptr_t last = (begin + bytes) & ~(kHugePage - 1);
  if (last > first) {
    ::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
  }
}

}  // namespace qvn
