"""Flow-graph JSON of the Korl compiler, read back by Python's json module.

qvn_korl_flow_graph (tests/tools/korl_flow_graph.cpp) prints the indented and
the compact text of one graph; both must read as the same object, with the
keys in their order and every value a string.
"""

import json
import os
import subprocess

import pytest

TOOL = os.path.join(os.environ.get("QVN_BUILD_DIR", ""), "tests", "tools",
                    "qvn_korl_flow_graph")

ELEMENT_KEYS = ["id", "code", "lineNr", "type", "scope"]


def texts(which):
    out = subprocess.run([TOOL, which], capture_output=True, text=True,
                         check=True).stdout
    indented, compact = out.split("--\n")
    return indented, compact


def pairs(text):
    return json.loads(text, object_pairs_hook=lambda items: items)


def leaves(node):
    if isinstance(node, list):
        for item in node:
            yield from leaves(item[1] if isinstance(item, tuple) else item)
    else:
        yield node


@pytest.mark.parametrize("which", ["full", "open"])
def test_both_forms_read_as_the_same_string_valued_object(which):
    indented, compact = texts(which)
    assert pairs(indented) == pairs(compact)
    assert indented.endswith("}\n") and compact.endswith("}\n")
    assert compact.count("\n") == 1
    obj = pairs(indented)
    assert [key for key, _ in obj] == ["elements", "links"]
    assert all(isinstance(value, str) for value in leaves(obj))
    # Four blanks per level, a blank after each colon.
    plain = json.loads(indented)
    assert indented == json.dumps(plain, indent=4) + "\n"
    assert compact == json.dumps(plain, separators=(",", ":")) + "\n"


def test_full_graph_lists_elements_and_closed_links_in_order():
    graph = json.loads(texts("full")[0])
    elements = [dict(e) for e in pairs(texts("full")[0])[0][1]]
    assert all(list(e) == ELEMENT_KEYS for e in elements)
    assert [e["type"] for e in elements] == [
        "start", "cond", "inst", "func", "join", "none", "end"]
    assert [e["lineNr"] for e in elements] == ["0", "4", "5", "6", "7", "-2", "0"]
    assert elements[5]["code"] == '"quoted"'
    assert elements[0]["scope"] == "global" and elements[0]["code"] == ""
    ids = [int(e["id"]) for e in elements]
    assert ids == sorted(ids)

    links = graph["links"]
    key_orders = [list(k for k, _ in link) for link in pairs(texts("full")[0])[1][1]]
    assert key_orders[0] == ["source", "target", "delay", "label", "never"]
    assert key_orders[4] == ["source", "target", "label", "never"]
    assert [link.get("delay") for link in links] == [
        "4.44 ns", "8.89 ns..1.33 us", "~1e+03 ns", ">=13.3 ns", None,
        "-4444 ps", "-4444 ps"]
    assert [link["never"] for link in links] == [
        "false", "false", "false", "false", "false", "true", "true"]
    assert [link["label"] for link in links] == ["", "", "", "", "", "", "else"]
    assert [(link["source"], link["target"]) for link in links] == [
        (str(a), str(b)) for a, b in zip(ids[:5], ids[1:6])] + [
        (str(ids[5]), str(ids[6])), (str(ids[1]), str(ids[4]))]


def test_a_graph_without_closed_links_writes_them_as_an_empty_string():
    graph = json.loads(texts("open")[0])
    assert graph["links"] == ""
    assert [e["type"] for e in graph["elements"]] == ["start", "cond"]
