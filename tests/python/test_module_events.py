"""Module events of one result node per type against bytes packed independently.

qvn_module_event_bytes (tests/api/module_event_bytes.cc) converts each node
into an event from a null slot (its size is printed) and again into a block of
that size whose bytes were 0xAA, printed whole with the two inner pointers
given as offsets. Here the same values are packed with struct: the head, the
chunk header, the payload, and 0xAA for every byte that must stay as it was.
Bytes a record leaves unused are written as 0."""

import os
import struct
import subprocess

import pytest

HEAD_SIZE = 472
FILL = b"\xaa"

HEADER = struct.pack(
    "<QQQIII4xQQ32sIIIIIIIII4xddddddd",
    51, 52, 53, 54, 55, 56, 57, 58, b"abcdefghijklmnopqrstuvwxyz01234",
    59, 60, 61, 62, 63, 64, 65, 66, 67,
    68.5, 69.5, 70.5, 71.5, 72.5, 73.5, 74.5,
)


def signal(name, i):
    return sum(name.encode()) + i / 4


def integer_signal(name, i):
    return sum(name.encode()) * 10 + i


def point_fields(quantities):
    fields = [("grid", "d"), ("bandwidth", "d"), ("count", "Q"), ("tc", "d"), ("tcmeas", "d"),
              ("settling", "d"), ("settimestamp", "Q"), ("nexttimestamp", "Q")]
    for q in quantities:
        fields += [(q, "d"), (q + "stddev", "d"), (q + "pwr", "d")]
    return fields


SWEEPER_FIELDS = {
    0: [("grid", "d"), ("bandwidth", "d"), ("count", "Q"), ("value", "d"), ("stddev", "d"),
        ("pwr", "d")],
    1: point_fields(["x", "y", "r", "phase", "frequency", "auxin0", "auxin1"]),
    2: point_fields(["realz", "imagz", "absz", "phasez", "frequency", "param0", "param1",
                     "drive", "bias"]),
}


def sweeper(sampleformat):
    head = struct.pack("<QQBBBB12x", 47, 2, 7, sampleformat, 8, 9)
    elements = b""
    for i in range(2):
        for name, kind in SWEEPER_FIELDS.get(sampleformat, []):
            value = integer_signal(name, i) if kind == "Q" else signal(name, i)
            elements += struct.pack("<" + kind, value)
        if sampleformat == 2:
            elements += struct.pack("<I4x", integer_signal("flags", i))
    return head + elements


def scope(sampleformat):
    head = struct.pack(
        "<QQd4B4BBB2x4B4B4fIIIQBBBBI4dI252x",
        71, 72, 0.5, 1, 1, 0, 0, 2, 3, 0, 0, 1, 4, 1, 0, 0, 0, 0, 2, 0, 0,
        0.5, 0.25, 1.0, 1.0, 73, 74, 75, 1000, 3, 1, 0, sampleformat, 1000,
        1.5, 2.5, 3.5, 4.5, 76,
    )
    return head + struct.pack("<2000h", *range(-1000, 1000))


LONG_TEXT = bytes(ord("a") + i % 26 for i in range(300))

# row: (valueType, count, payload, payload size the event is sized for)
ROWS = {
    "trigger": (47, 2, struct.pack("<QQIIIII4x", 1, 2, 3, 4, 5, 6, 7)
                + struct.pack("<QQIIIII4x", 11, 12, 13, 14, 15, 16, 17), None),
    "counter": (46, 1, struct.pack("<QiI", 21, -5, 22), None),
    "impedance": (68, 1, struct.pack("<QddddIIdddd", 31, 1.5, 2.5, 3.5, 4.5, 32, 33,
                                     5.5, 6.5, 7.5, 8.5), None),
    "asyncreply": (50, 1, struct.pack("<QQHHI", 41, 42, 43, 0x2345, 44), None),
    "advisor": (66, 1, struct.pack("<QQBB14x", 45, 2, 3, 2)
                + struct.pack("<3d", 1, 3, 5) + struct.pack("<3d", 2, 4, 6), 56 + 2 * 24),
    "spectrum": (65, 1, struct.pack("<QQBBBB12x7d", 46, 2, 4, 1, 5, 6,
                                    1.25, 2.25, 3.25, 4.25, 5.25, 6.25, 7.25)
                 + struct.pack("<5d", 10, 12, 14, 16, 18)
                 + struct.pack("<5d", 11, 13, 15, 17, 19), 128 + 2 * 40),
    "sweeper0": (64, 1, sweeper(0), len(sweeper(0)) - 32 + 320),
    "sweeper1": (64, 1, sweeper(1), len(sweeper(1)) - 32 + 320),
    "sweeper2": (64, 1, sweeper(2), len(sweeper(2)) - 32 + 320),
    "sweeper5": (64, 1, sweeper(5), len(sweeper(5)) - 32 + 320),
    "treechange_ts": (48, 1, struct.pack("<QI32s4x", 61, 62, b"/dev1/demods/0/sample"), None),
    "treechange": (16, 1, struct.pack("<I32s", 63, b"/dev1/abcdefghijklmnopqrstuvwxy"), None),
    "scope": (36, 1, scope(0), 384 + 4 * 1000 * 2),
    "scope4": (36, 1, scope(4), 384 + 4 * 1000 * 2),
    "pwa": (8, 1, struct.pack("<QQIIIIdBBBB4x", 81, 2, 82, 83, 84, 2, 85.5, 1, 2, 3, 4)
            + struct.pack("<dddI4x", 0.5, 1.5, 2.5, 86)
            + struct.pack("<dddI4x", 3.5, 4.5, 5.5, 87), None),
    "complex": (34, 1, struct.pack("<Qdd", 91, 1.25, -2.5), None),
    "double_ts": (32, 3, struct.pack("<QdQdQd", 101, 1.5, 102, 2.5, 103, 3.5), None),
    "double": (1, 2, struct.pack("<dd", 4.5, 5.5), None),
    "dio": (6, 1, struct.pack("<QII", 111, 0xA5A5, 0), None),
    "auxin": (5, 1, struct.pack("<Qdd", 121, 1.5, 2.5), None),
    "demod": (3, 1, struct.pack("<QddddIIdd", 131, 1, 2, 3, 4, 132, 133, 5, 6), None),
    "integer_ts": (33, 1, struct.pack("<Qq", 141, -7), None),
    "integer": (2, 2, struct.pack("<qq", 8, -9), None),
    # The byte after the 0 byte arrives as it was.
    "bytes": (7, 1, struct.pack("<I", 4) + b"ab\x00c", None),
    "bytes_ts": (38, 1, struct.pack("<QI", 151, 3) + b"xyz", 3 + 16),
    "string_ts": (38, 1, struct.pack("<QI", 161, 300) + LONG_TEXT, 300 + 16),
    "string": (7, 1, struct.pack("<I", 5) + b"hello", None),
    "none": (0, 0, b"", None),
}

UNTOUCHED = ["vector", "wmb_demod", "wmb_scope", "wmb_logger", "wmb_waveform"]


def block_size(payload_size):
    size = 1024
    while size < payload_size + HEAD_SIZE:
        size *= 2
    return size


@pytest.fixture(scope="module")
def emitted():
    build_dir = os.environ.get("QVN_BUILD_DIR")
    assert build_dir, "QVN_BUILD_DIR must name the build folder"
    program = os.path.join(build_dir, "tests", "api", "qvn_module_event_bytes")
    output = subprocess.run([program], check=True, capture_output=True, text=True).stdout
    rows = {}
    for line in output.splitlines():
        name, first_size, hex_bytes = line.split(" ")
        rows[name] = (int(first_size), bytes.fromhex(hex_bytes))
    return rows


@pytest.mark.parametrize("name", sorted(ROWS))
def test_event_matches_independent_packing(emitted, name):
    value_type, count, payload, sized_for = ROWS[name]
    size = block_size(len(payload) if sized_for is None else sized_for)
    path = ("/dev1/module/" + name).encode()
    header = bytes(184) if name == "none" else HEADER
    expected = (struct.pack("<QQII256sQ", size, 288, value_type, count, path, 472)
                + header + payload)
    expected += FILL * (size - len(expected))
    first_size, produced = emitted[name]
    assert first_size == size
    assert produced == expected


@pytest.mark.parametrize("name", UNTOUCHED)
def test_vector_nodes_leave_slot_and_event_alone(emitted, name):
    first_size, produced = emitted[name]
    assert first_size == 0
    expected = struct.pack("<QQ", 1024, 288) + FILL * 264 + struct.pack("<Q", 472)
    assert produced == expected + FILL * (1024 - len(expected))


def test_every_row_was_emitted(emitted):
    assert sorted(emitted) == sorted(list(ROWS) + UNTOUCHED)
