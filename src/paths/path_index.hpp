#pragma once

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "foundation/path_tree_entry.hpp"
#include "foundation/utils/typed_value.hpp"
#include "paths/device_serial.hpp"

namespace qvn {

struct IncludeHiddenTag {};
using IncludeHidden = utils::TypedValue<bool, IncludeHiddenTag>;
struct PathTokenViewTag {};
using PathTokenView = utils::TypedValue<std::string_view, PathTokenViewTag>;

// Whether the name matches the level pattern as a whole: '*' stands for any
// run of bytes, the empty one included; every other byte only for itself.
bool globMatch(std::string_view pattern, std::string_view name);

// The levels of a path that a walk has still to match, as views into a list
// the caller keeps alive for the walk.
class PathLevelSpan {
 public:
  PathLevelSpan() = default;
  explicit PathLevelSpan(const std::vector<std::string_view>& levels)
      : first_(levels.data()), last_(levels.data() + levels.size()) {}

  bool empty() const { return first_ == last_; }
  std::size_t size() const { return static_cast<std::size_t>(last_ - first_); }
  std::string_view front() const { return *first_; }
  PathLevelSpan rest() const { return PathLevelSpan(first_ + 1, last_); }

 private:
  PathLevelSpan(const std::string_view* first, const std::string_view* last)
      : first_(first), last_(last) {}
  const std::string_view* first_ = nullptr;
  const std::string_view* last_ = nullptr;
};

std::vector<std::string_view> pathLevelList(std::string_view path);

// How a walk over a path index matches levels.
struct MatchOptions {
  IncludeHidden includeHidden{false};
  bool visitAllWhenExhausted = false;
  bool wildcards = false;
};

// One node of a tree keyed by path levels, with a payload T. Children are
// kept sorted byte-wise by name, so exact lookups and insertions take one
// binary search per level. Takes no locks: its holder serialises access.
template <class T>
class PathIndexNode {
 public:
  using Children = std::vector<std::unique_ptr<PathIndexNode>>;

  // The children that a query selects, filtered lazily while iterated.
  class Range {
   public:
    class iterator {
     public:
      using iterator_category = std::forward_iterator_tag;
      using value_type = PathIndexNode;
      using difference_type = std::ptrdiff_t;
      using pointer = PathIndexNode*;
      using reference = PathIndexNode&;

      iterator(const Range* range, typename Children::const_iterator at) : range_(range), at_(at) {
        skip();
      }
      reference operator*() const { return **at_; }
      pointer operator->() const { return at_->get(); }
      iterator& operator++() {
        ++at_;
        skip();
        return *this;
      }
      iterator operator++(int) {
        iterator before = *this;
        ++*this;
        return before;
      }
      bool operator==(const iterator& other) const { return at_ == other.at_; }
      bool operator!=(const iterator& other) const { return at_ != other.at_; }

     private:
      void skip() {
        while (at_ != range_->last_ && !range_->selects(**at_)) {
          ++at_;
        }
      }
      const Range* range_;
      typename Children::const_iterator at_;
    };

    Range(typename Children::const_iterator first, typename Children::const_iterator last,
          IncludeHidden includeHidden, std::string_view pattern = {}, bool glob = false)
        : first_(first), last_(last), includeHidden_(includeHidden), pattern_(pattern),
          glob_(glob) {}

    iterator begin() const { return iterator(this, first_); }
    iterator end() const { return iterator(this, last_); }

   private:
    bool selects(const PathIndexNode& node) const {
      return (!glob_ || ((includeHidden_.value() || !node.hidden) && globMatch(pattern_, node.name())));
    }

    typename Children::const_iterator first_;
    typename Children::const_iterator last_;
    IncludeHidden includeHidden_;
    std::string_view pattern_;
    bool glob_;
  };

  PathIndexNode(PathIndexNode* parent, std::int32_t id, PathTreeEntry entry)
      : parent(parent), id(id), entry_(std::move(entry)) {}
  PathIndexNode(const PathIndexNode&) = delete;
  PathIndexNode& operator=(const PathIndexNode&) = delete;

  std::int64_t depth() const { return entry_.depth; }
  const std::string& name() const { return entry_.name; }
  const std::string& path() const { return entry_.path; }
  const PathTreeEntry& entry() const { return entry_; }

  // All children in name order; hidden ones only when asked for.
  Range allChildren(IncludeHidden includeHidden) const {
    if (includeHidden.value()) {
      return Range(children.begin(), children.end(), includeHidden);
    }
    return Range(children.begin(), children.end(), includeHidden, "*", true);
  }

  // The children a level selects: with wildcards and a '*' in it, every
  // child whose name matches it as a glob (hidden ones only when asked for);
  // otherwise the child of exactly that name, hidden or not.
  Range matchingChildren(PathTokenView level, IncludeHidden includeHidden, bool wildcards) const {
    if (wildcards && level.value().find('*') != std::string_view::npos) {
      return wildcardMatching(level, includeHidden);
    }
    const auto at = lowerBound(level.value());
    const auto last = at != children.end() && (*at)->name() == level.value() ? at + 1 : at;
    return Range(at, last, includeHidden);
  }

  // Calls visitor(node, rest, options) for every child the first level
  // selects, or, with no level left and visitAllWhenExhausted, for every
  // child. The visitor descends by calling the child's forEachMatch itself.
  template <class Visitor>
  void forEachMatch(PathLevelSpan levels, Visitor& visitor, const MatchOptions& options) {
    if (levels.empty()) {
      if (options.visitAllWhenExhausted) {
        for (PathIndexNode& child : allChildren(options.includeHidden)) {
          visitor(child, levels, options);
        }
      }
      return;
    }
    for (PathIndexNode& child :
         matchingChildren(PathTokenView(levels.front()), options.includeHidden, options.wildcards)) {
      visitor(child, levels.rest(), options);
    }
  }

  // The child pointers as node references.
  static Range derefRange(const Children& range) {
    return Range(range.begin(), range.end(), IncludeHidden(true));
  }

  typename Children::const_iterator lowerBound(std::string_view name) const {
    return std::lower_bound(children.begin(), children.end(), name,
                            [](const std::unique_ptr<PathIndexNode>& child, std::string_view n) {
                              return std::string_view(child->name()) < n;
                            });
  }

  PathIndexNode* parent;
  Children children;
  std::int32_t id;
  bool hidden = false;
  T value{};

 private:
  Range wildcardMatching(PathTokenView level, IncludeHidden includeHidden) const {
    return Range(children.begin(), children.end(), includeHidden, level.value(), true);
  }

  PathTreeEntry entry_;
};

// The holder of a path index tree: its root and the counter of node ids.
template <class T>
class PathIndex {
 public:
  using Node = PathIndexNode<T>;

  PathIndex() : root_(nullptr, 0, PathTreeEntry{}) {}

  // The node of the path, every missing level created with a default
  // payload, and whether its last level was created now. Every level takes
  // an id, also one that exists, so ids are unique but not dense.
  std::pair<Node&, bool> emplace(std::string_view path) {
    Node* node = &root_;
    bool inserted = false;
    for (std::string_view level : splitPathLevels(path)) {
      const std::int32_t id = nextId_++;
      const auto at = node->lowerBound(level);
      if (at != node->children.end() && (*at)->name() == level) {
        node = at->get();
        inserted = false;
        continue;
      }
      auto child = std::make_unique<Node>(node, id, makeChildPathEntry(node->entry(), level));
      node = node->children.insert(at, std::move(child))->get();
      inserted = true;
    }
    return {*node, inserted};
  }

  // Removes every node at the pattern's depth that it matches, with its
  // subtree; ancestors stay. A pattern without levels removes nothing.
  void erase(std::string_view pattern);

  Node& root() { return root_; }
  const Node& root() const { return root_; }
  std::int32_t nextId() const { return nextId_; }

 private:
  // Depth first, so that no node outlives its parent.
  static void clearChildren(Node& node);

  std::int32_t nextId_ = 1;
  Node root_;
};

// Visitors of a path index walk; D is the number of levels of the path that
// started it.

// Collects the matched nodes at depth D.
template <class T>
struct CollectAtDepth {
  std::int64_t depth;
  std::vector<PathIndexNode<T>*> nodes;

  void operator()(PathIndexNode<T>& node, PathLevelSpan rest, const MatchOptions& options) {
    if (node.depth() == depth) {
      nodes.push_back(&node);
    } else if (node.depth() < depth) {
      node.forEachMatch(rest, *this, options);
    }
  }
};

// The matched node at depth D; a later match replaces an earlier one.
template <class T>
struct FindAtDepth {
  std::int64_t depth;
  PathIndexNode<T>* found = nullptr;

  void operator()(PathIndexNode<T>& node, PathLevelSpan rest, const MatchOptions& options) {
    if (node.depth() == depth) {
      found = &node;
    } else if (node.depth() < depth) {
      node.forEachMatch(rest, *this, options);
    }
  }
};

// Calls f on every visited node and all of its descendants, depth first,
// children in name order.
template <class T, class F>
struct VisitSubtrees {
  F f;

  void operator()(PathIndexNode<T>& node, PathLevelSpan, const MatchOptions& options) {
    f(node);
    MatchOptions all = options;
    all.visitAllWhenExhausted = true;
    node.forEachMatch(PathLevelSpan(), *this, all);
  }
};

// The node of exactly this path, or null; hidden nodes included.
template <class T>
PathIndexNode<T>* findNode(PathIndex<T>& index, std::string_view path) {
  const std::vector<std::string_view> levels = pathLevelList(path);
  FindAtDepth<T> visitor{static_cast<std::int64_t>(levels.size()), nullptr};
  index.root().forEachMatch(PathLevelSpan(levels), visitor,
                            MatchOptions{IncludeHidden(true), false, false});
  return visitor.found;
}

template <class T>
void PathIndex<T>::erase(std::string_view pattern) {
  const std::vector<std::string_view> levels = pathLevelList(pattern);
  if (levels.empty()) {
    return;
  }
  CollectAtDepth<T> visitor{static_cast<std::int64_t>(levels.size()), {}};
  root_.forEachMatch(PathLevelSpan(levels), visitor, MatchOptions{IncludeHidden(true), false, true});
  for (Node* node : visitor.nodes) {
    clearChildren(*node);
    node->parent->children.erase(node->parent->lowerBound(node->name()));
  }
}

template <class T>
void PathIndex<T>::clearChildren(Node& node) {
  while (!node.children.empty()) {
    clearChildren(*node.children.front());
    node.children.erase(node.children.begin());
  }
}

}  // namespace qvn
