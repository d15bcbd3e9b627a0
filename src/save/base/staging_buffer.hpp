#pragma once

#include <cstddef>
#include <memory>

namespace qvn {

// Makes the pages of a large buffer that is about to be filled present in one
// call instead of one fault per page (costly in virtual machines); a hint
// only, ignored where the system does not offer it.
void prefaultBuffer(const void* data, std::size_t bytes);

// Memory where a writer gathers values before handing them to the file, kept
// for reuse: a long save takes its pages once instead of once per piece. The
// memory is aligned for huge pages and made present when it grows.
//
// Not thread-safe; owned by one writer.
class StagingBuffer {
 public:
  // At least `bytes` bytes of unspecified content; a growth invalidates the
  // pointers returned before.
  char* reserve(std::size_t bytes);

 private:
  struct Release {
    void operator()(char* data) const;
  };
  std::unique_ptr<char, Release> data_;
  std::size_t size_ = 0;
};

}  // namespace qvn
