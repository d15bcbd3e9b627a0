/*
 * Hands out malloc blocks and records each address in a set, which decides whether a pointer may
 * be freed. Every path keeps the set and the heap in step, and the destructor frees what is left.
 */
#include "modules/framework/pointer_repository.hpp"

#include <cstdint>
#include <cstdlib>
#include <new>

#include "foundation/exception.hpp"
#include "foundation/logging/log_record.hpp"

namespace qvn {

PointerRepository::~PointerRepository() {
  if (blocks_.empty()) {
    return;
  }
  logging::LogRecord(logging::info)
      << "Memory leak detected: " << blocks_.size()
      << " pointers are still in repository on lifecycle end. They will be forcibly freed.";
  for (void* block : blocks_) {
    std::free(block);
  }
}

void* PointerRepository::allocate(std::uint64_t size) {
  // No object may exceed PTRDIFF_MAX bytes; malloc(0) may answer null, which
  // would read as a failure.
  void* block = size <= PTRDIFF_MAX ? std::malloc(size == 0 ? 1 : size) : nullptr;
  if (block == nullptr) {
    throw std::bad_alloc();
  }
  // Recording the address can itself run out of memory; the block is freed then, since nothing
  // else would hold its address.
  try {
    blocks_.insert(block);
  } catch (...) {
    std::free(block);
    throw;
  }
  return block;
}

bool PointerRepository::contains(const void* pointer) const {
  // The cast only fits the set's key type; the pointer is compared, not dereferenced.
  return blocks_.count(const_cast<void*>(pointer)) != 0;
}

void PointerRepository::deallocate(void* pointer) {
  const auto found = blocks_.find(pointer);
  if (found == blocks_.end()) {
    BOOST_THROW_EXCEPTION(Exception("Attempt to free untracked memory."));
  }
  blocks_.erase(found);
  std::free(pointer);
}

void* PointerRepository::reallocate(void* pointer, std::uint64_t size) {
  // The old block is gone even when allocate then throws.
  deallocate(pointer);
  return allocate(size);
}

}  // namespace qvn
