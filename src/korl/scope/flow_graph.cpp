/*
 * Records control flow as elements and links, attaches times to the links and writes both as JSON.
 * An element opens a link that waits in openLinks, used as a stack, until closeLink pops it and
 * gives it a target; delays and the JSON look at closed links alone. elements and elementIds_ have
 * to change together, as do links and linksInto_, because removal relies on the set and the
 * counts. Suspending stops the building calls and removeElement, while collapseScopes, labels and
 * delays still work.
 */
#include "korl/scope/flow_graph.hpp"

#include <algorithm>
#include <optional>
#include <sstream>

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

namespace qvn::korl {

namespace {

std::int32_t& nextElementId() {
  thread_local std::int32_t next = 0;
  return next;
}

std::int32_t& nextLinkId() {
  thread_local std::int32_t next = 0;
  return next;
}

const char* elementTypeName(std::int32_t type) {
  static const char* const kNames[] = {"inst", "cond", "func", "start", "end", "join"};
  return type >= 0 && type <= element_type::join ? kNames[type] : "none";
}

// Zero counts as a set time, unlike min -1: merging an exact delay of 5 with max 5 into it gives
// the range 0..5 rather than a copy.
const Delay kResetDelay{0, 0, delay_kind::exact, 0};

}  // namespace

bool Delay::merge(const Delay& other) {
  if (min == -1) {
    kind = other.kind;
    min = other.min;
    max = other.max;
    visits = 1;
    return true;
  }
  if (kind != other.kind || min != other.min || max != other.max) {
    if (kind == delay_kind::atLeast || other.kind == delay_kind::atLeast) {
      kind = delay_kind::atLeast;
    } else {
      kind = delay_kind::range;
      // All four numbers take part because an exact delay may carry max 0: exact 4 and exact 9,
      // both with max 0, give the range 4..9.
      max = std::max({min, max, other.min, other.max});
    }
    min = std::min(min, other.min);
  }
  ++visits;
  // The fifth merge is still applied, but its caller is told false.
  return visits < 5;
}

Element::Element(std::int32_t type, std::string code, std::string scope, std::int32_t lineNr)
    : id(nextElementId()++),
      type(type),
      code(std::move(code)),
      scope(std::move(scope)),
      lineNr(lineNr) {}

Element::Element(std::int32_t type) : Element(type, "", "global", 0) {}

void FlowGraph::addElement(const Element& element) {
  // The insert both tests and records the id, and it comes after the suspend test so that a
  // suspended call leaves no id behind. Of two elements with the same id the first stays and the
  // second is dropped.
  if (suspendCount != 0 || !elementIds_.insert(element.id).second) return;
  elements.push_back(element);
}

std::int32_t FlowGraph::openLink(const Element& element, const std::string& label, bool never) {
  if (suspendCount != 0) return 0;
  const std::int32_t id = nextLinkId()++;
  openLinks.push_back({id, element.id, 0, label, Delay(), never});
  return id;
}

void FlowGraph::closeLink(const Element& element, bool never) {
  if (suspendCount != 0 || openLinks.empty()) return;
  Link link = std::move(openLinks.back());
  openLinks.pop_back();
  link.target = element.id;
  // A link opened as never stays never, whatever the closer says.
  link.never = link.never || never;
  ++linksInto_[link.target];
  links.push_back(std::move(link));
}

void FlowGraph::enterElement(const Element& element) {
  addElement(element);
  openLink(element, "", false);
}

void FlowGraph::suspend() { ++suspendCount; }

void FlowGraph::resume() {
  if (suspendCount > 0) --suspendCount;
}

void FlowGraph::removeElement(std::int32_t id) {
  if (suspendCount != 0 || elements.empty() || id > elements.back().id) return;
  if (elementIds_.erase(id) != 0) {
    const auto element = std::find_if(elements.rbegin(), elements.rend(),
                                      [id](const Element& e) { return e.id == id; });
    // A reverse iterator's base lies one past its element, so the step to the next one is needed
    // to erase the element itself.
    elements.erase(std::next(element).base());
  }
  openLinks.erase(std::remove_if(openLinks.begin(), openLinks.end(),
                                 [id](const Link& link) { return link.source == id; }),
                  openLinks.end());
  // The links into it are found from the newest end, and the search stops
  // with the last of them.
  const auto into = linksInto_.find(id);
  std::int32_t left = into == linksInto_.end() ? 0 : into->second;
  for (std::size_t i = links.size(); left > 0 && i-- > 0;) {
    if (links[i].target != id) continue;
    // Walking down keeps the lower indices valid after an erase. With links into the element at 2
    // and 5, the one at 5 is pushed first and the one at 2 ends on top, to be closed next. Id,
    // label and never flag survive.
    Link reopened = std::move(links[i]);
    links.erase(links.begin() + static_cast<std::ptrdiff_t>(i));
    reopened.target = 0;
    openLinks.push_back(std::move(reopened));
    --left;
  }
  if (into != linksInto_.end()) linksInto_.erase(into);
}

void FlowGraph::collapseScopes(const std::string& text) {
  // Each removal invalidates the iterators, so the search starts afresh until no scope matches.
  for (;;) {
    auto element = std::find_if(elements.begin(), elements.end(), [&text](const Element& e) {
      return e.scope.find(text) != std::string::npos;
    });
    if (element == elements.end()) return;
    const std::int32_t id = element->id;
    const bool entered = std::any_of(links.begin(), links.end(),
                                     [id](const Link& link) { return link.target == id; });
    auto leaving = std::find_if(links.begin(), links.end(),
                                [id](const Link& link) { return link.source == id; });
    // A path a to x to b becomes a to b: the first link leaving x goes, and the links into x are
    // redirected, keeping their ids and labels. With two links into x, the count for b falls from
    // 1 to 0 and then rises to 2.
    if (entered && leaving != links.end()) {
      const std::int32_t bridgedTo = leaving->target;
      --linksInto_[bridgedTo];
      links.erase(leaving);
      for (Link& link : links) {
        if (link.target != id) continue;
        link.target = bridgedTo;
        ++linksInto_[bridgedTo];
      }
      linksInto_.erase(id);
    }
    elementIds_.erase(id);
    elements.erase(element);
  }
}

void FlowGraph::setLinkLabel(std::int32_t linkId, const std::string& label) {
  // Ids are unique and a link is labelled soon after it was opened: look
  // from the newest end.
  for (auto* list : {&openLinks, &links}) {
    for (auto link = list->rbegin(); link != list->rend(); ++link) {
      if (link->id != linkId) continue;
      link->label = label;
      return;
    }
  }
}

// One walk of addDelay from source over links that are not never, in link
// order or backwards, past the elements already in visited; every link it
// steps over gets a zero delay.
std::optional<bool> FlowGraph::walk(std::int32_t source, std::int32_t target, const Delay& delay,
                                    bool forward, std::vector<std::int32_t>& visited) {
  std::int32_t current = source;
  const std::size_t count = links.size();
  for (std::size_t step = 0; step < count; ++step) {
    Link& link = links[forward ? step : count - 1 - step];
    if (link.never || link.source != current) continue;
    // Tested before the visited list, so a target equal to the source is still found when a loop
    // leads back to it.
    if (link.target == target) return link.delay.merge(delay);
    if (std::find(visited.begin(), visited.end(), link.target) != visited.end()) continue;
    link.delay = kResetDelay;
    current = link.target;
    visited.push_back(current);
    // The increment wraps this to 0, since the next link on the path may stand anywhere in the
    // list. Each restart adds an element to visited, which bounds the walk; a dead end is not
    // backed out of.
    step = static_cast<std::size_t>(-1);
  }
  return std::nullopt;
}

bool FlowGraph::addDelay(std::int32_t source, std::int32_t target, const Delay& delay) {
  for (Link& link : links) {
    if (link.source == source && link.target == target) return link.delay.merge(delay);
  }
  std::vector<std::int32_t> visited{source};
  if (auto merged = walk(source, target, delay, true, visited)) return *merged;
  // The links of a walk that missed the target read as never taken.
  for (std::size_t i = 1; i < visited.size(); ++i) {
    // Neighbours in visited share a link, so this call ends in the direct search above. Merging
    // min -1 into a zero delay leaves min -1, which toJson writes as never and the next merge
    // replaces by a copy.
    addDelay(visited[i - 1], visited[i], Delay{-1, 0, delay_kind::exact, 0});
  }
  // The backward walk starts with nothing visited, source included.
  visited.clear();
  return walk(source, target, delay, false, visited).value_or(false);
}

std::string FlowGraph::formatTime(std::int64_t units) const {
  std::int64_t picoseconds = 0;
  // Picoseconds stay whole while they fit 64 bits; beyond that a double carries the size. With a
  // cycle of 3333 ps, 1000 units are 3333000 ps, written as 3.33 us with three significant digits.
  const bool fits = !__builtin_mul_overflow(units, std::int64_t{constants.cyclePicoseconds},
                                            &picoseconds);
  const double x = fits ? static_cast<double>(picoseconds)
                        : static_cast<double>(units) * constants.cyclePicoseconds;
  std::ostringstream text;
  text.precision(3);
  if (x < 1000) {
    if (fits) {
      text << picoseconds;
    } else {
      text << x;
    }
    text << " ps";
  } else if (x < 1e6) {
    text << x / 1e3 << " ns";
  } else if (x < 1e9) {
    text << x / 1e6 << " us";
  } else if (x < 1e12) {
    text << x / 1e9 << " ms";
  } else {
    text << x / 1e12 << " s";
  }
  return text.str();
}

std::string FlowGraph::delayText(const Delay& delay) const {
  switch (delay.kind) {
    case delay_kind::exact:
      return formatTime(delay.min);
    case delay_kind::range:
      return formatTime(delay.min) + ".." + formatTime(delay.max);
    case delay_kind::approximate:
      return "~" + formatTime(delay.min);
    case delay_kind::atLeast:
      return ">=" + formatTime(delay.min);
    // Empty text makes toJson leave the delay key out.
    default:
      return "";
  }
}

std::string FlowGraph::toJson(bool indented) const {
  using boost::property_tree::ptree;
  auto putArray = [](ptree& parent, const char* key, const ptree& array) {
    // An empty array is written as an empty string.
    if (array.empty()) {
      parent.put(key, "");
    } else {
      parent.add_child(key, array);
    }
  };
  ptree elementArray;
  for (const Element& element : elements) {
    ptree entry;
    entry.put("id", element.id);
    entry.put("code", element.code);
    entry.put("lineNr", element.lineNr);
    entry.put("type", elementTypeName(element.type));
    entry.put("scope", element.scope);
    // Children with an empty key are what the writer turns into a JSON array.
    elementArray.push_back({"", entry});
  }
  ptree linkArray;
  for (const Link& link : links) {
    ptree entry;
    entry.put("source", link.source);
    entry.put("target", link.target);
    const std::string delay = delayText(link.delay);
    if (!delay.empty()) entry.put("delay", delay);
    entry.put("label", link.label);
    // A link whose delay was not set reads as never as well, since its min is still -1.
    entry.put("never", link.never || link.delay.min < 0 ? "true" : "false");
    linkArray.push_back({"", entry});
  }
  ptree root;
  putArray(root, "elements", elementArray);
  putArray(root, "links", linkArray);
  std::ostringstream text;
  // The writer would report running out of memory as a write error.
  text.exceptions(std::ios::badbit);
  boost::property_tree::write_json(text, root, indented);
  return text.str();
}

}  // namespace qvn::korl
