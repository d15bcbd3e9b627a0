"""Collections of node data as flat and nested dictionaries, and the path
branches behind the nested form."""

import collections
import os
import sys

import numpy as np
import pytest

sys.path.insert(0, os.path.join(os.environ.get("QVN_BUILD_DIR", "build"), "tests", "tools"))
import qvn_testnodes as tn  # noqa: E402

VALUE = np.dtype([("timestamp", "<u8"), ("value", "<f8")])


def values(*numbers):
    records = np.zeros(len(numbers), VALUE)
    records["value"] = numbers
    return records.tobytes()


def entry(path, number):
    """An owned node of one timestamped double, as a get returns it."""
    return (path, 32, 1, values(number))


def node(number):
    return tn.from_event(32, 1, values(number))


def leaf_value(result):
    return float(result["value"][0])


@pytest.mark.parametrize("flat", [True, False])
def test_empty_collections(flat):
    got = tn.nodes_to_python([], flat)
    assert got == {} and (type(got) is collections.OrderedDict) == flat
    assert tn.node_map_to_python([], flat) == {} and type(tn.node_map_to_python([], flat)) is dict


def test_nested_levels_share_their_parents():
    nested = tn.node_map_to_python([("/dev8/demods/0/sample", node(0.0)),
                                    ("/dev8/demods/1/sample", node(1.0))], False)
    assert list(nested) == ["dev8"] and list(nested["dev8"]) == ["demods"]
    demods = nested["dev8"]["demods"]
    assert list(demods) == ["0", "1"]
    assert leaf_value(demods["1"]["sample"]) == 1.0


def test_a_node_with_children_is_not_returned():
    nested = tn.node_map_to_python([("/a/b", node(1.0)), ("/a/b/c", node(2.0))], False)
    assert list(nested["a"]["b"]) == ["c"]
    assert leaf_value(nested["a"]["b"]["c"]) == 2.0


def test_node_without_chunks_is_an_empty_dict_nested_and_an_empty_list_flat():
    empty = tn.empty_node(32)
    assert tn.node_map_to_python([("/a/x", empty)], False) == {"a": {"x": {}}}
    assert tn.node_map_to_python([("/a/x", empty)], True) == {"/a/x": []}
    owned = [("/a/x", 32, 0, None)]
    assert tn.nodes_to_python(owned, False) == {"a": {"x": {}}}
    assert tn.nodes_to_python(owned, True) == {"/a/x": []}


def test_flat_orders_by_path_text_and_nested_by_natural_order():
    entries = [("/a/2", node(2.0)), ("/a/10", node(10.0))]
    assert list(tn.node_map_to_python(entries, True)) == ["/a/10", "/a/2"]
    assert list(tn.node_map_to_python(entries, False)["a"]) == ["2", "10"]


def test_flat_get_keeps_reply_order_and_a_repeated_path_takes_the_last_value():
    got = tn.nodes_to_python([entry("/z", 1.0), entry("/a", 2.0), entry("/z", 3.0)], True)
    assert type(got) is collections.OrderedDict
    assert list(got) == ["/z", "/a"]
    assert leaf_value(got["/z"]) == 3.0
    nested = tn.nodes_to_python([entry("/z/y", 1.0), entry("/z/y", 3.0)], False)
    assert leaf_value(nested["z"]["y"]) == 3.0


def test_paths_that_are_not_utf8_raise():
    with pytest.raises(UnicodeDecodeError):
        tn.node_map_to_python([("/a/\xff".encode("latin-1"), node(1.0))], True)


@pytest.mark.parametrize("path, parse, dots, steps", [
    ("/a//b/", False, False, [("a", 0), ("b", 0)]),
    ("/x/3/y.z/7", True, True, [("x", 0), ("y_z", 3), ("value", 7)]),
    ("/x/3/y.z/7", False, False, [("x", 0), ("3", 0), ("y.z", 0), ("7", 0)]),
    ("/dev10/demods/1/sample", True, False, [("dev10", 0), ("demods", 0), ("sample", 1)]),
    ("/a/4294967295", True, False, [("a", 0), ("value", 4294967295)]),
    ("/a/007/b", True, False, [("a", 0), ("b", 7)]),
    ("", True, True, []),
    ("///", False, False, []),
])
def test_path_to_branch(path, parse, dots, steps):
    assert tn.path_to_branch(path, parse, dots) == steps


def test_path_to_branch_refuses_an_index_beyond_32_bits():
    with pytest.raises(IndexError, match="'4294967296'"):
        tn.path_to_branch("/a/4294967296/b", True, False)
