"""Flow-graph elements and links of Korl branches and switches.

qvn_korl_compile (tests/tools/korl_compile.cpp) compiles a program with the
timing analysis on and prints the flow graph as the image's timing section
holds it; Python's json reads it back.
"""

import json
import os
import subprocess

TOOL = os.path.join(os.environ.get("QVN_BUILD_DIR", ""), "tests", "tools",
                    "qvn_korl_compile")


def flow_graph(program):
    out = subprocess.run([TOOL, "PLXLI", "timingJson"], input=program,
                         capture_output=True, text=True, check=True).stdout
    return json.loads(out.split("--- timing\n", 1)[1])


def element(graph, code):
    found = [e for e in graph["elements"] if e["code"] == code]
    assert len(found) == 1, code
    return found[0]


def links_from(graph, source):
    return [link for link in graph["links"] if link["source"] == source["id"]]


def test_switch_links_each_label_to_its_section_and_meets_at_a_join():
    graph = flow_graph("var x = 2;\nvar y = 0;\nswitch (x) {\n  case 1:\n"
                       "    y = 1;\n  default:\n    y = 2;\n}\n")
    switch = element(graph, "switch (x)")
    assert switch["type"] == "cond" and switch["lineNr"] == "3"
    labels = {link["label"]: link["target"] for link in links_from(graph, switch)}
    assert labels == {"case 1.000000": element(graph, "y = 1")["id"],
                      "default": element(graph, "y = 2")["id"]}
    joins = [e for e in graph["elements"] if e["type"] == "join"]
    assert len(joins) == 1 and joins[0]["code"] == ""
    into_join = {link["source"] for link in graph["links"]
                 if link["target"] == joins[0]["id"]}
    assert into_join == {element(graph, "y = 1")["id"], element(graph, "y = 2")["id"]}


def test_if_else_on_a_register_takes_both_links():
    graph = flow_graph("var x = 2;\nvar y = 0;\nif (x > 1) {\n  y = 1;\n} else {\n"
                       "  y = 2;\n}\n")
    cond = element(graph, "if (x > 1)")
    assert cond["type"] == "cond"
    labels = {link["label"]: link["target"] for link in links_from(graph, cond)}
    assert labels == {"true": element(graph, "y = 1")["id"],
                      "false": element(graph, "y = 2")["id"]}


def test_a_constant_condition_marks_the_path_it_never_takes():
    graph = flow_graph("var y = 0;\nif (0) {\n  y = 1;\n}\nif (1) {\n  y = 2;\n}"
                       " else {\n  y = 3;\n}\n")
    skipped = element(graph, "if (0)")
    never = {link["label"]: link["never"] for link in links_from(graph, skipped)}
    assert never["true"] == "true"
    decided = element(graph, "if (1)")
    never = {link["label"]: link["never"] for link in links_from(graph, decided)}
    assert never["false"] == "true"
    # The branch that is checked in lookahead still has its element.
    assert element(graph, "y = 3")["type"] == "inst"
