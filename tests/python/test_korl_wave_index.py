"""The JSON index of a compiled program's waveforms, read by Python's json.

qvn_korl_waves_probe (tests/tools/korl_waves_probe.cpp) makes waveforms,
marks some of them as played with wave indices and prints the wavetable's
index; the keys keep their order and every value is a string.
"""

import json
import os
import subprocess

PROBE = os.path.join(os.environ.get("QVN_BUILD_DIR", ""), "tests", "tools",
                     "qvn_korl_waves_probe")
KEYS = ["name", "filename", "function", "channels", "marker_bits", "length", "timestamp",
        "play_config"]


def index(calls, entries, **options):
    request = dict(options, calls=calls + [{"jsonIndex": entries}])
    out = subprocess.run([PROBE], input=json.dumps(request), capture_output=True, text=True,
                         check=True).stdout
    return json.loads(out)[-1]["json"]


def test_used_marked_waveforms_in_index_order():
    calls = [{"name": "placeholder", "args": [40, 1, 1]},
             {"name": "sine", "args": [32, 0.0, 1.0]},
             {"name": "marker", "args": [16, 1]},
             {"name": "marker", "args": [16, 2]},
             {"name": "zeros", "args": [0]}]
    calls.append({"name": "interleave", "args": ["$2", "$3"]})
    text = index(calls, [
        {"wave": "$1", "index": 3, "playConfig": 4294967295, "function": "sine(32, 0, 1)"},
        {"wave": "$0", "index": 1, "name": 'a/"b'},
        {"wave": "$2", "index": 0, "marked": False},
        {"wave": "$4", "index": 2},
        {"wave": "$5", "index": 4},
    ])
    assert text.endswith("}\n") and text.count("\n") == 1
    root = json.loads(text, object_pairs_hook=lambda pairs: pairs)
    assert [key for key, _ in root] == ["waveforms"]
    entries = [dict(entry) for entry in root[0][1]]
    assert all([key for key, _ in entry] == KEYS for entry in root[0][1])
    assert all(isinstance(v, str) for entry in entries for v in entry.values())
    assert [e["name"] for e in entries] == ['a/"b', "__sine_0_1", "__interleave_0_5"]
    placeholder, sine, mixed = entries
    assert placeholder == {"name": 'a/"b', "filename": "", "function": "", "channels": "1",
                           "marker_bits": "2", "length": "40", "timestamp": "0000000000000000",
                           "play_config": "0"}
    assert sine["play_config"] == "4294967295" and sine["function"] == "sine(32, 0, 1)"
    assert sine["marker_bits"] == "0"
    assert mixed["channels"] == "1" and mixed["length"] == "32"


def test_two_channel_markers_and_the_empty_table(tmp_path):
    assert index([], []) == '{"waveforms":""}\n'
    # Sample words with marker 1 in the first channel and 2 in the second.
    (tmp_path / "two.csv").write_text("1,2\n5,6\n")
    text = index([{"load": "two"}], [{"wave": "two", "index": 0}], target="plxli",
                 files=[str(tmp_path)])
    (entry,) = json.loads(text)["waveforms"]
    assert entry["marker_bits"] == "2;2" and entry["channels"] == "2"
    assert entry["filename"] == str(tmp_path / "two.csv") and entry["length"] == "2"
