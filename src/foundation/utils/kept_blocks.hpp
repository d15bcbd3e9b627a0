#pragma once

#include <cstddef>
#include <mutex>
#include <vector>

namespace qvn {

// Large blocks of memory given up by their users, kept for the next user of
// the same size: taking fresh memory from the system and faulting its pages
// in costs far more than reusing a block. Bounded by a number of blocks, by
// their bytes, and by the number of warm blocks (those given with their pages
// still in place; the others had them advised away). Any thread may take or
// keep blocks.
class KeptBlocks {
 public:
  struct Bounds {
    std::size_t blocks;
    std::size_t bytes;
    std::size_t warmBlocks;
  };

  explicit KeptBlocks(Bounds bounds);
  KeptBlocks(const KeptBlocks&) = delete;
  KeptBlocks& operator=(const KeptBlocks&) = delete;

  // The block kept last of exactly `bytes`, a warm one before a cold one;
  // null when none is kept.
  void* take(std::size_t bytes);
  using Release = void (*)(void* memory, std::size_t bytes);

  // Keeps the block if the bounds leave room for it; false leaves it with
  // the caller. Given `release`, the blocks kept longest are released through
  // it to make room within the byte bound: a stream whose sizes moved on
  // then finds its new sizes kept rather than the old ones.
  bool keep(void* memory, std::size_t bytes, bool warm, Release release = nullptr) noexcept;

 private:
  struct Block {
    void* memory;
    std::size_t bytes;
    bool warm;
  };

  const Bounds bounds_;
  std::mutex mutex_;
  std::vector<Block> blocks_;
  std::size_t bytes_ = 0;
  std::size_t warm_ = 0;
};

}  // namespace qvn
