#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "nodedata/natural_compare.hpp"
#include "nodedata/qv_node.hpp"

namespace qvn {

// One step of a branch: the cell `index` of the field `name`.
struct BranchStep {
  std::string name;
  std::uint64_t index = 0;

  bool operator==(const BranchStep& other) const {
    return name == other.name && index == other.index;
  }
};
using Branch = std::deque<BranchStep>;

// The tree into which node data keyed by slash-separated paths is sorted
// before it is handed out nested (poll, get and module results in Python, the
// MAT-file writer). Every node has named fields in natural order
// (naturalCompare: dev2 before dev10, x01 and x1 one field); each field holds
// cells, which are nodes again; node data hangs at the nodes.
//
// Cells created by operator() while walking carry a placeholder mark until
// they receive a value or a field; reading a marked node through children()
// or get_value() throws. Not thread-safe: one thread builds, reads and
// destroys a tree. Instantiated for shared and owning holders only.
template <class Holder>
class Mattree {
 public:
  using Children = std::vector<std::pair<std::string, std::uint64_t>>;
  static constexpr std::uint8_t kPlaceholder = 0x02;

  // A root named "root".
  Mattree();
  ~Mattree();
  Mattree(const Mattree&) = delete;
  Mattree& operator=(const Mattree&) = delete;

  // The cell `index` of field `name`, created on demand; a created cell
  // carries the placeholder mark, an existing one is returned untouched.
  Mattree& operator()(const std::string& name, std::uint64_t index);
  // The node reached along the branch (this node for an empty branch).
  Mattree& follow(const Branch& branch);
  // Stores the node data here and clears the placeholder marks upwards.
  void setValue(Holder value);
  // Gives field `name` `count` fresh cells; cells it held before are
  // destroyed with a warning.
  void addField(const std::string& name, std::uint64_t count);
  // Brings field `name` to `count` cells, keeping the first ones.
  void growField(const std::string& name, std::uint64_t count);
  // (field name, cell count) per field in field order; throws on a marked node.
  Children children() const;
  // Throws on a marked node and when no node data with a chunk is stored.
  const Holder& get_value() const;

  // The stored holder as it is (possibly empty), without the checks of get_value.
  const Holder& value() const { return value_; }
  const std::string& name() const { return name_; }
  std::uint8_t flags() const { return flags_; }
  Mattree* parent() const { return parent_; }

 private:
  struct NaturalLess {
    bool operator()(const std::string& a, const std::string& b) const {
      return naturalCompare(a, b) < 0;
    }
  };
  using Cells = std::vector<std::unique_ptr<Mattree>>;

  Mattree(std::string name, Mattree* parent);
  void clearPlaceholderUpwards();
  bool isPlaceholder() const { return (flags_ & kPlaceholder) != 0; }
  void appendCells(Cells& cells, const std::string& name, std::uint64_t count);

  // Declared so that the value goes first, then the cells, then the name.
  std::string name_;
  std::map<std::string, Cells, NaturalLess> fields_;
  Holder value_;
  std::uint8_t flags_ = 0;
  Mattree* parent_ = nullptr;
};

extern template class Mattree<std::shared_ptr<QvNode>>;
extern template class Mattree<std::unique_ptr<QvNode>>;

}  // namespace qvn
