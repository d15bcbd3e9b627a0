/*
 * Implements a tree whose nodes hold a value and named fields, each field being an array of child
 * cells. Access through operator() or follow() creates what is absent and marks the cell asked for
 * as a placeholder. Giving that cell a value or a field makes it real, while reading a placeholder
 * throws. Parents own their cells through unique_ptr, and cells point back to the parent, so a
 * cell must not outlive it.
 */
#include "nodedata/mattree.hpp"

#include "foundation/exception.hpp"
#include "foundation/logging/log_record.hpp"

namespace qvn {
namespace {

constexpr const char* kMissingBranch =
    "Field does not exist. Access to a non-existent branch of the tree.";

}  // namespace

template <class Holder>
Mattree<Holder>::Mattree() : name_("root") {}

template <class Holder>
Mattree<Holder>::Mattree(std::string name, Mattree* parent)
    : name_(std::move(name)), parent_(parent) {}

template <class Holder>
Mattree<Holder>::~Mattree() = default;

// Stops at the first node that is no placeholder, relying on the nodes above it being real
// already.
template <class Holder>
void Mattree<Holder>::clearPlaceholderUpwards() {
  for (Mattree* node = this; node != nullptr && (node->flags_ & kPlaceholder) != 0;
       node = node->parent_) {
    node->flags_ &= static_cast<std::uint8_t>(~kPlaceholder);
  }
}

template <class Holder>
void Mattree<Holder>::appendCells(Cells& cells, const std::string& name, std::uint64_t count) {
  cells.reserve(count);
  while (cells.size() < count) {
    cells.push_back(std::unique_ptr<Mattree>(new Mattree(name, this)));
  }
}

// Asking for index 2 of an absent field creates cells 0 to 2 and marks only cell 2 here. An
// existing cell is returned with its flags untouched.
template <class Holder>
Mattree<Holder>& Mattree<Holder>::operator()(const std::string& name, std::uint64_t index) {
  Cells& cells = fields_[name];
  if (index < cells.size()) {
    return *cells[index];
  }
  if (cells.empty()) {
    addField(name, index + 1);
  } else {
    growField(name, index + 1);
  }
  Mattree& cell = *cells[index];
  cell.flags_ = kPlaceholder;
  return cell;
}

// Creates absent steps on the way. For a/b, adding b clears the mark on a, so only b stays a
// placeholder. An empty branch returns this node.
template <class Holder>
Mattree<Holder>& Mattree<Holder>::follow(const Branch& branch) {
  Mattree* node = this;
  for (const BranchStep& step : branch) {
    node = &(*node)(step.name, step.index);
  }
  return *node;
}

template <class Holder>
void Mattree<Holder>::setValue(Holder value) {
  clearPlaceholderUpwards();
  value_ = std::move(value);
}

template <class Holder>
void Mattree<Holder>::addField(const std::string& name, std::uint64_t count) {
  clearPlaceholderUpwards();
  flags_ = 0;
  Cells& cells = fields_[name];
  if (!cells.empty()) {
    logging::LogRecord(logging::warning)
        << "MATTree: Field " << name << " did already exist and was replaced by the new structure.";
    // Destroys the old cells with their subtrees, so references to them become invalid.
    cells.clear();
  }
  appendCells(cells, name, count);
}

template <class Holder>
void Mattree<Holder>::growField(const std::string& name, std::uint64_t count) {
  Cells& cells = fields_[name];
  // Also shrinks, dropping cells from the end. Growth avoids resize(), which would add null
  // pointers instead of cells.
  if (count < cells.size()) {
    cells.resize(count);
  } else {
    appendCells(cells, name, count);
  }
}

template <class Holder>
typename Mattree<Holder>::Children Mattree<Holder>::children() const {
  if (isPlaceholder()) {
    BOOST_THROW_EXCEPTION(Exception(kMissingBranch));
  }
  Children result;
  result.reserve(fields_.size());
  for (const auto& [name, cells] : fields_) {
    result.emplace_back(name, cells.size());
  }
  return result;
}

template <class Holder>
const Holder& Mattree<Holder>::get_value() const {
  if (isPlaceholder()) {
    BOOST_THROW_EXCEPTION(Exception(kMissingBranch));
  }
  // For a qvData node, empty() means no chunks, so one chunk without samples passes as a value.
  if (!value_ || value_->empty()) {
    BOOST_THROW_EXCEPTION(Exception("Empty field. Tried to read from an empty field."));
  }
  return value_;
}

// The member bodies are visible only here, so another holder type needs its own line to link.
template class Mattree<std::shared_ptr<QvNode>>;
template class Mattree<std::unique_ptr<QvNode>>;

}  // namespace qvn
