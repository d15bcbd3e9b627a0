"""Discovery requests as a JSON reader sees them: one compact object whose
members come in the order the data servers expect."""
import json
import os
import subprocess

import pytest

PROGRAM = os.path.join(os.environ.get("QVN_BUILD_DIR", ""), "tests", "tools", "qvn_discovery_request")


@pytest.mark.parametrize("sections, devices, servers, members", [
    ("2", "", "", [("request", "qv-discovery-request"), ("version", "3"), ("id", "host-1"),
                   ("servers", [])]),
    ("0", "a", "b", [("request", "qv-discovery-request"), ("version", "3"), ("id", "host-1")]),
    ("3", "a,,b", ",s", [("request", "qv-discovery-request"), ("version", "3"), ("id", "host-1"),
                         ("devices", ["a", "b"]), ("servers", ["s"])]),
])
def test_request_members_in_order_and_compact(sections, devices, servers, members):
    text = subprocess.run([PROGRAM, sections, "host-1", devices, servers], check=True,
                          capture_output=True, text=True).stdout.strip()
    assert json.loads(text, object_pairs_hook=list) == members
    assert text == json.dumps(dict(members), separators=(",", ":"))
