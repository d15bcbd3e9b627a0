#include <gtest/gtest.h>

#include "korl/scope/flow_graph.hpp"

namespace qvn::korl {
namespace {

class FlowGraphTest : public ::testing::Test {
 protected:
  // "source>target" of every closed link, then "|" and the open links'
  // sources, newest last; element ids relative to the first made here.
  std::string shape() const {
    std::string text;
    for (const Link& link : graph.links) {
      text += std::to_string(link.source - base) + ">" + std::to_string(link.target - base) + " ";
    }
    text += "|";
    for (const Link& link : graph.openLinks) text += " " + std::to_string(link.source - base);
    return text;
  }

  Element make(std::int32_t type = element_type::inst, const std::string& scope = "global") {
    return Element(type, "", scope, 1);
  }

  // A closed link from one element to another.
  void link(const Element& from, const Element& to, bool never = false) {
    graph.openLink(from, "", never);
    graph.closeLink(to, false);
  }

  FlowGraph graph{getDeviceConstants(AwgDeviceType::wmbsg)};
  const std::int32_t base = Element(element_type::inst).id + 1;
};

TEST_F(FlowGraphTest, EnteringClosingAndSuspending) {
  const Element a = make(element_type::start), b = make();
  graph.enterElement(a);
  graph.closeLink(b, false);
  graph.enterElement(b);
  EXPECT_EQ(shape(), "0>1 | 1");
  EXPECT_EQ(graph.elements.size(), 2u);
  graph.addElement(a);
  EXPECT_EQ(graph.elements.size(), 2u);  // ids are unique

  graph.suspend();
  graph.suspend();
  const Element c = make();
  EXPECT_EQ(graph.openLink(c, "x", false), 0);
  graph.enterElement(c);
  graph.closeLink(c, true);
  graph.removeElement(b.id);
  graph.resume();
  graph.enterElement(c);
  EXPECT_EQ(shape(), "0>1 | 1");
  graph.resume();
  graph.resume();  // never below 0
  EXPECT_EQ(graph.suspendCount, 0);
  const std::int32_t labelled = graph.openLink(c, "if", true);
  EXPECT_NE(labelled, 0);
  graph.closeLink(c, false);
  graph.closeLink(c, false);
  graph.closeLink(c, false);  // nothing open: nothing happens
  EXPECT_EQ(shape(), "0>1 2>2 1>2 |");
  EXPECT_TRUE(graph.links[1].never);
  EXPECT_EQ(graph.links[1].label, "if");
  graph.setLinkLabel(labelled, "then");
  EXPECT_EQ(graph.links[1].label, "then");
  const Link& fresh = graph.links[0];
  EXPECT_EQ(fresh.delay.min, -1);
  EXPECT_EQ(fresh.delay.max, 0);
  EXPECT_EQ(fresh.delay.kind, delay_kind::exact);
  EXPECT_EQ(fresh.delay.visits, 0);
}

TEST_F(FlowGraphTest, RemovingAnElementReopensTheLinksIntoIt) {
  const Element a = make(), b = make(), c = make(), d = make();
  for (const Element& e : {a, b, c, d}) graph.addElement(e);
  graph.openLink(a, "", false);
  graph.closeLink(c, false);
  graph.openLink(b, "", false);
  graph.closeLink(c, false);
  graph.openLink(c, "", false);
  graph.openLink(d, "", false);
  EXPECT_EQ(shape(), "0>2 1>2 | 2 3");
  graph.removeElement(d.id + 100);  // beyond the last id: nothing
  EXPECT_EQ(shape(), "0>2 1>2 | 2 3");
  graph.removeElement(c.id);
  EXPECT_EQ(shape(), "| 3 1 0");
  EXPECT_EQ(graph.elements.size(), 3u);
  const Element e = make();
  graph.addElement(e);
  graph.closeLink(e, false);
  EXPECT_EQ(shape(), "0>4 | 3 1");
  FlowGraph empty{getDeviceConstants(AwgDeviceType::plxli)};
  empty.openLinks.push_back({1, a.id, 0, "", Delay(), false});
  empty.removeElement(a.id);
  EXPECT_EQ(empty.openLinks.size(), 1u);
}

TEST_F(FlowGraphTest, CollapsingAScopeBridgesItsLinks) {
  const Element a = make(), c = make(element_type::cond, "global:if-args"),
                b = make(element_type::join), d = make(element_type::inst, "f-args");
  for (const Element& e : {a, c, b, d}) graph.addElement(e);
  graph.openLink(a, "", false);
  graph.closeLink(c, false);
  graph.openLink(c, "", false);
  graph.closeLink(b, false);
  graph.openLink(b, "", false);
  graph.closeLink(d, false);  // d has no way out: the link keeps ending there
  graph.collapseScopes("-args");
  EXPECT_EQ(shape(), "0>2 2>3 |");
  EXPECT_EQ(graph.elements.size(), 2u);
  graph.collapseScopes("");
  EXPECT_TRUE(graph.elements.empty());
}

TEST_F(FlowGraphTest, LinksIntoAnElementReopenHoweverTheyCameToEndThere) {
  const Element a = make(), c = make(element_type::cond, "global:if-args"), b = make(),
                d = make();
  for (const Element& e : {a, c, b}) graph.addElement(e);
  graph.openLink(a, "", false);
  graph.closeLink(c, false);
  graph.openLink(c, "", false);
  graph.closeLink(b, false);
  graph.collapseScopes("-args");
  EXPECT_EQ(shape(), "0>2 |");
  // The link bridged onto b reopens with b; the one closed at d before d
  // was added reopens with d.
  graph.openLink(b, "", false);
  graph.closeLink(d, false);
  graph.removeElement(b.id);
  EXPECT_EQ(shape(), "2>3 | 0");
  graph.addElement(d);
  graph.removeElement(d.id);
  EXPECT_EQ(shape(), "| 0 2");
  graph.addElement(d);
  EXPECT_EQ(graph.elements.size(), 2u);  // a removed element may come back
}

TEST(DelayTest, MergesWidenAndStopAfterFive) {
  Delay delay;
  EXPECT_TRUE(delay.merge({10, 0, delay_kind::exact, 0}));
  EXPECT_EQ(delay.visits, 1);
  EXPECT_TRUE(delay.merge({12, 0, delay_kind::exact, 0}));
  EXPECT_EQ(delay.kind, delay_kind::range);
  EXPECT_EQ(delay.min, 10);
  EXPECT_EQ(delay.max, 12);
  EXPECT_TRUE(delay.merge({5, 0, delay_kind::atLeast, 0}));
  EXPECT_EQ(delay.kind, delay_kind::atLeast);
  EXPECT_EQ(delay.min, 5);
  EXPECT_EQ(delay.max, 12);
  EXPECT_TRUE(delay.merge({5, 12, delay_kind::atLeast, 0}));  // equal: only counted
  EXPECT_FALSE(delay.merge({7, 0, delay_kind::approximate, 0}));
  EXPECT_EQ(delay.visits, 5);
}

TEST_F(FlowGraphTest, DelaysFindTheirLinkForwardsThenBackwards) {
  // c branches to a dead end through a and to the join j through b.
  const Element c = make(element_type::cond), a = make(), dead = make(), b = make(),
                j = make(element_type::join);
  link(c, a);
  link(a, dead);
  link(c, b);
  link(b, j);
  const Delay exact7{7, 0, delay_kind::exact, 0};
  EXPECT_TRUE(graph.addDelay(c.id, j.id, exact7));
  // The forward walk went c, a, dead: those links now read never taken.
  for (int i : {0, 1}) {
    EXPECT_EQ(graph.links[i].delay.kind, delay_kind::range);
    EXPECT_EQ(graph.links[i].delay.min, -1);
    EXPECT_EQ(graph.links[i].delay.max, 0);
  }
  EXPECT_EQ(graph.links[2].delay.min, 0);  // stepped over backwards
  EXPECT_EQ(graph.links[3].delay.min, 7);
  EXPECT_EQ(graph.links[3].delay.visits, 1);
  // A direct link takes the delay at once, never flag or not.
  EXPECT_TRUE(graph.addDelay(b.id, j.id, exact7));
  EXPECT_EQ(graph.links[3].delay.visits, 2);
  EXPECT_FALSE(graph.addDelay(j.id, c.id, exact7));
  // A never link is not walked.
  FlowGraph other{getDeviceConstants(AwgDeviceType::plxli)};
  other.openLink(c, "", true);
  other.closeLink(a, false);
  other.openLink(a, "", false);
  other.closeLink(j, false);
  EXPECT_FALSE(other.addDelay(c.id, j.id, exact7));
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(other.addDelay(a.id, j.id, exact7));
  EXPECT_FALSE(other.addDelay(a.id, j.id, exact7));
}

TEST_F(FlowGraphTest, TheBackwardWalkStartsWithNothingVisited) {
  // Backwards from x the walk takes x->b, then b->x (met before b->T) back
  // into x and x->a into the dead end: b->T stays unset, the links walked
  // read 0. A walk that started with x visited skipped b->x and took b->T.
  const Element x = make(), a = make(), b = make(), t = make();
  link(x, a);
  link(b, t);
  link(b, x);
  link(x, b);
  EXPECT_FALSE(graph.addDelay(x.id, t.id, {7, 0, delay_kind::exact, 0}));
  const std::pair<int, std::int64_t> minima[] = {{0, 0}, {1, -1}, {2, 0}, {3, 0}};
  for (const auto& [index, min] : minima) {
    const Delay& delay = graph.links[index].delay;
    EXPECT_EQ(delay.min, min) << index;
    EXPECT_EQ(delay.max, 0) << index;
    EXPECT_EQ(delay.kind, delay_kind::exact) << index;
  }
}

TEST(FlowGraphTimeTest, TimesUseTheDevicesDelayUnit) {
  const FlowGraph wmb{getDeviceConstants(AwgDeviceType::wmbsg)};
  const FlowGraph plx{getDeviceConstants(AwgDeviceType::plxli)};
  const std::pair<std::int64_t, const char*> wmbCases[] = {
      {0, "0 ps"},         {-1, "-3333 ps"},       {300, "1e+03 ns"},
      {1000, "3.33 us"},   {1, "3.33 ns"},         {3000000, "10 ms"},
      {300000000, "1e+03 ms"},  {3000000000000, "1e+04 s"},
  };
  for (const auto& [units, text] : wmbCases) EXPECT_EQ(wmb.formatTime(units), text) << units;
  EXPECT_EQ(plx.formatTime(1), "4.44 ns");
  EXPECT_EQ(plx.formatTime(225), "1e+03 ns");
  EXPECT_EQ(plx.formatTime(226), "1 us");
  // A product beyond 64 bits is not wrapped.
  EXPECT_EQ(plx.formatTime(std::numeric_limits<std::int64_t>::max()), "4.1e+10 s");
}

}  // namespace
}  // namespace qvn::korl
