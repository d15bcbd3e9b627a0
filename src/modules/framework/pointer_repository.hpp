#pragma once

#include <cstdint>
#include <set>

namespace qvn {

// The raw blocks that a module hands to C callers for its results, each
// given back by the caller later. Blocks still held when the repository ends
// are freed then, with one info record. Takes no lock: only the thread inside
// a C call on the module uses it.
class PointerRepository {
 public:
  PointerRepository() = default;
  ~PointerRepository();
  PointerRepository(const PointerRepository&) = delete;
  PointerRepository& operator=(const PointerRepository&) = delete;

  // An uninitialised block of size bytes; std::bad_alloc when none is left.
  void* allocate(std::uint64_t size);
  bool contains(const void* pointer) const;
  // Throws Exception "Attempt to free untracked memory." for a pointer not
  // held (null included) and changes nothing.
  void deallocate(void* pointer);
  // deallocate, then allocate; the content is not carried over.
  void* reallocate(void* pointer, std::uint64_t size);

 private:
  std::set<void*> blocks_;
};

}  // namespace qvn
