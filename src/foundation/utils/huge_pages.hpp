#pragma once

#include <cstddef>
#include <iterator>
#include <vector>

namespace qvn {

// Asks for huge pages behind the whole 2 MiB pages of a large block: faulting
// in small pages one by one dominates filling a large block in a virtual
// machine. Given before the first write; a hint only.
void adviseHugePages(const void* data, std::size_t bytes);

// Room for n elements, the new block advised for huge pages before the
// elements move in.
template <class T>
void reserveLarge(std::vector<T>& elements, std::size_t n) {
  if (n <= elements.capacity()) {
    return;
  }
  std::vector<T> grown;
  grown.reserve(n);
  adviseHugePages(grown.data(), n * sizeof(T));
  grown.insert(grown.end(), std::make_move_iterator(elements.begin()),
               std::make_move_iterator(elements.end()));
  elements.swap(grown);
}

// n copies of value in a block advised for huge pages.
template <class T>
std::vector<T> filledLarge(std::size_t n, const T& value) {
  std::vector<T> elements;
  reserveLarge(elements, n);
  elements.assign(n, value);
  return elements;
}

}  // namespace qvn
