// Prints the JSON of a flow graph for tests/python/test_korl_flow_graph.py:
// the indented form, a line "--", then the compact form. The argument picks
// the graph: "full" (every element type and delay kind) or "open" (elements
// whose links are all still open).
#include <iostream>
#include <string>

#include "korl/scope/flow_graph.hpp"

using qvn::korl::Delay;
using qvn::korl::Element;
using qvn::korl::FlowGraph;

int main(int argc, char** argv) {
  const std::string which = argc > 1 ? argv[1] : "full";
  FlowGraph graph(qvn::korl::getDeviceConstants(qvn::korl::AwgDeviceType::plxli));
  const Element start(qvn::korl::element_type::start);
  const Element cond(qvn::korl::element_type::cond, "i < 3", "global", 4);
  const Element inst(qvn::korl::element_type::inst, "playWave(w)", "global:if-body", 5);
  const Element func(qvn::korl::element_type::func, "f(x)", "global", 6);
  const Element join(qvn::korl::element_type::join, "", "global", 7);
  const Element odd(9, "\"quoted\"", "global", -2);
  const Element end(qvn::korl::element_type::end);
  graph.enterElement(start);
  if (which == "open") {
    graph.enterElement(cond);
  } else {
    // One link per delay kind, one without a delay text, one never taken.
    const Delay delays[] = {{1, 0, 0, 0}, {2, 300, 1, 0}, {225, 0, 2, 0},
                            {3, 0, 3, 0}, {4, 0, 7, 0}};
    const Element* targets[] = {&cond, &inst, &func, &join, &odd};
    for (int i = 0; i < 5; ++i) {
      graph.closeLink(*targets[i], false);
      graph.links.back().delay = delays[i];
      graph.enterElement(*targets[i]);
    }
    graph.closeLink(end, true);
    graph.addElement(end);
    graph.openLink(cond, "else", false);
    graph.closeLink(join, false);
    graph.links.back().label = "else";
  }
  std::cout << graph.toJson(true) << "--\n" << graph.toJson(false);
  return 0;
}
