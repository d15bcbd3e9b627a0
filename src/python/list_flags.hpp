#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <pybind11/pybind11.h>

namespace qvn {
class QvNode;
}

namespace qvn::python {

namespace py = pybind11;

constexpr std::uint32_t kAllListFlags = 0xFFFFFFFFu;
// Every flag but recursive, absolute and leaves only.
constexpr std::uint32_t kJsonListFlags = ~std::uint32_t{0x7};

// The flag word after the keyword flags: "all" (when true) clears the word
// first, every other keyword sets or clears its bit. A keyword outside
// allowed is a TypeError naming it; keys and values that do not convert to
// text and bool are cast errors.
std::uint32_t parseListFlags(std::uint32_t flags, const py::dict& keywords, std::uint32_t allowed);

// TypeError naming the first of the comma separated paths that no returned
// node lies at or below, since with the default flags that usually means a
// forgotten flag rather than an empty tree.
void checkDefaultFlagsResult(const std::vector<std::unique_ptr<QvNode>>& nodes,
                             const std::string& paths);

}  // namespace qvn::python
