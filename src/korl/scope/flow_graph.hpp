#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "korl/common/device_constants.hpp"

namespace qvn::korl {

namespace element_type {
enum ElementType : std::int32_t { inst = 0, cond = 1, func = 2, start = 3, end = 4, join = 5 };
}  // namespace element_type
using element_type::ElementType;

namespace delay_kind {
enum DelayKind : std::int32_t { exact = 0, range = 1, approximate = 2, atLeast = 3 };
}  // namespace delay_kind
using delay_kind::DelayKind;

// Time from one element to another in delay units; min -1: not set.
struct Delay {
  std::int64_t min = -1;
  std::int64_t max = 0;
  std::int32_t kind = delay_kind::exact;
  std::int32_t visits = 0;

  // The first merge copies; later ones widen to a range, or to "at least"
  // when either side is. False once five merges have been received.
  bool merge(const Delay& other);
};

// A node of the flow graph. Ids come from a counter of the constructing
// thread that starts at 0 and is never reset.
struct Element {
  Element(std::int32_t type, std::string code, std::string scope, std::int32_t lineNr);
  explicit Element(std::int32_t type);

  std::int32_t id;
  std::int32_t type;
  std::string code;
  std::string scope;
  std::int32_t lineNr;
};

struct Link {
  std::int32_t id;
  std::int32_t source;
  // 0 while open.
  std::int32_t target;
  std::string label;
  Delay delay;
  bool never;
};

// The coarse control flow of one compilation: an element entered opens a
// link from it, and the next element entered closes the newest open link.
// While suspended nothing changes. Belongs to its compiler's thread; link
// ids come from a second per-thread counter.
class FlowGraph {
 public:
  explicit FlowGraph(const DeviceConstants& constants) : constants(constants) {}

  void addElement(const Element& element);
  // The new link's id; 0 while suspended.
  std::int32_t openLink(const Element& element, const std::string& label, bool never);
  void closeLink(const Element& element, bool never);
  void enterElement(const Element& element);
  void suspend();
  void resume();
  // Reopens the links that entered the element, the earliest on top.
  void removeElement(std::int32_t id);
  // Removes the elements whose scope contains the text, bridging their links.
  void collapseScopes(const std::string& text);
  void setLinkLabel(std::int32_t linkId, const std::string& label);
  // Merges the delay into the link from source to target, or into the link
  // a walk from source reaches target by; false when none was found or the
  // link has had five merges.
  bool addDelay(std::int32_t source, std::int32_t target, const Delay& delay);
  // Delay units as a time text ("3.33 us").
  std::string formatTime(std::int64_t units) const;
  // Every value a string; indented for reading, compact for the image.
  std::string toJson(bool indented) const;

  std::vector<Element> elements;
  std::vector<Link> links;
  // A copy: the graph may outlive the caller's record.
  const DeviceConstants constants;
  std::vector<Link> openLinks;
  std::int32_t suspendCount = 0;

 private:
  // The ids in elements, so that adding one need not scan them.
  std::unordered_set<std::int32_t> elementIds_;
  // Per element id, how many closed links end there.
  std::unordered_map<std::int32_t, std::int32_t> linksInto_;
  // The merge's result when the walk reaches the target.
  std::optional<bool> walk(std::int32_t source, std::int32_t target, const Delay& delay,
                           bool forward, std::vector<std::int32_t>& visited);
  std::string delayText(const Delay& delay) const;
};

}  // namespace qvn::korl
