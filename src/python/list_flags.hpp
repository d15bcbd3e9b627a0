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

// The flag word of a listing call: the default, or the one positional extra
// argument, then the keyword flags. More positional extras are a TypeError
// "<method>() takes 1 optional positional <noun> but more were given"; a
// positional flag word that is no unsigned 32-bit integer is a cast error.
std::uint32_t listCallFlags(const py::args& args, const py::kwargs& kwargs, std::uint32_t flags,
                            std::uint32_t allowed, const std::string& method, const char* noun);

// TypeError naming the first of the comma separated paths that no returned
// node lies at or below, since with the default flags that usually means a
// forgotten flag rather than an empty tree.
void checkDefaultFlagsResult(const std::vector<std::unique_ptr<QvNode>>& nodes,
                             const std::string& paths);

}  // namespace qvn::python
