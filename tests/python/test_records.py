"""The C records of the public header against bytes packed independently.

qvn_record_bytes (tests/nodedata/record_bytes.c) fills each record with the
values below and prints its bytes; here the same values are packed with
struct in little-endian order with every padding byte spelled out, so any
drift of a size, an offset or a padding gap shows as a difference."""

import os
import struct
import subprocess

import pytest

RECORDS = {
    "QVDoubleDataTS": struct.pack("<Qd", 0x0102030405060708, 1.5),
    "QVIntegerDataTS": struct.pack("<Qq", 9, -2),
    "QVComplexDataTS": struct.pack("<Qdd", 10, 0.25, -0.75),
    "QVDemodSample": struct.pack("<QddddIIdd", 11, 1.0, 2.0, 3.0, 4.0, 0xDEADBEEF, 0x01020304, 5.0, 6.0),
    "QVAuxInSample": struct.pack("<Qdd", 12, 7.5, -8.5),
    "QVDIOSample": struct.pack("<QII", 13, 0xA5A5, 0),
    "QVCounterSample": struct.pack("<QII", 14, 0xFFFFFFFE, 3),
    "QVTriggerSample": struct.pack("<QQIIIII4x", 15, 16, 17, 18, 19, 20, 21),
    "QVImpedanceSample": struct.pack(
        "<QddddIIdddd", 22, 1.25, 2.25, 3.25, 4.25, 23, 24, 5.25, 6.25, 7.25, 8.25
    ),
    "QVAsyncReply": struct.pack("<QQHHI", 25, 26, 27, 0xFFFF, 28),
    "QVTreeChange": struct.pack("<I32s", 48, b"/dev1/added"),
    "QVTreeChangeTS": struct.pack("<QI32s4x", 49, 50, b"/dev1/removed"),
    "QVChunkHeader": struct.pack(
        "<QQQIII4xQQ32sIIIIIIIII4xddddddd",
        51, 52, 53, 54, 55, 56, 57, 58, b"chunk name",
        59, 60, 61, 62, 63, 64, 65, 66, 67,
        68.5, 69.5, 70.5, 71.5, 72.5, 73.5, 74.5,
    ),
    "QVPwaWave": struct.pack("<QQIIIIdBBBB4x", 29, 30, 31, 32, 33, 2, 34.5, 35, 36, 37, 38)
    + struct.pack("<dddI4x", 39.5, 40.5, 41.5, 42)
    + struct.pack("<dddI4x", 43.5, 44.5, 45.5, 46),
    "QVVectorData": struct.pack(
        "<QIIQQIBBHI252s8s", 75, 76, 77, 78, 79, 80, 3, 2, 0, 0x12345678, b"", bytes(range(1, 9))
    ),
    "QVScopeEventV1": struct.pack("<dIIII", 81.5, 82, 83, 0xFFFF, 85),
    "QVScopeWave": struct.pack(
        "<QQd4B4BBBH4B4B4fIIIQBBBBI4dI252x",
        86, 87, 88.5, 1, 0, 1, 0, 2, 3, 4, 5, 6, 7, 0, 8, 9, 10, 11, 0, 0, 0, 0,
        0.5, 1.5, 2.5, 3.5, 89, 90, 91, 92, 12, 13, 14, 15, 93, 94.5, 95.5, 96.5, 97.5, 98,
    ),
    "QVAdvisorWave": struct.pack("<QQBB14x", 99, 100, 1, 2),
    "QVAdvisorWaveSample": struct.pack("<3d", 0.5, 1.5, 2.5),
    "QVSpectrumWave": struct.pack("<QQBBBB12x7d", 101, 102, 3, 1, 4, 5,
                                  0.25, 1.25, 2.25, 3.25, 4.25, 5.25, 6.25),
    "QVSpectrumWaveSample": struct.pack("<5d", 7.5, 8.5, 9.5, 10.5, 11.5),
    "QVSweeperWave": struct.pack("<QQBBBB12x", 103, 104, 6, 2, 7, 8),
    "QVSweeperWaveSample": struct.pack("<ddQddd", 12.5, 13.5, 105, 14.5, 15.5, 16.5),
    "QVSweeperImpedanceWaveSample": struct.pack("<ddQdddQQ27dI4x", 1, 2, 106, 4, 5, 6, 107, 108,
                                                *range(9, 36), 0xCAFEF00D),
    "QVByteArray": struct.pack("<I", 3) + b"abc",
    "QVByteArrayTS": struct.pack("<QI", 47, 3) + b"xyz",
}

EXPECTED_SIZES = {
    "QVDoubleDataTS": 16, "QVIntegerDataTS": 16, "QVComplexDataTS": 24, "QVDemodSample": 64,
    "QVAuxInSample": 24, "QVDIOSample": 16, "QVCounterSample": 16, "QVTriggerSample": 40,
    "QVImpedanceSample": 80, "QVAsyncReply": 24, "QVTreeChange": 36, "QVTreeChangeTS": 48,
    "QVChunkHeader": 184, "QVVectorData": 304, "QVScopeEventV1": 24, "QVScopeWave": 376,
    "QVPwaWave": 48 + 2 * 32, "QVByteArray": 4 + 3, "QVByteArrayTS": 12 + 3,
    "QVAdvisorWave": 32, "QVAdvisorWaveSample": 24, "QVSpectrumWave": 88,
    "QVSpectrumWaveSample": 40, "QVSweeperWave": 32, "QVSweeperWaveSample": 48,
    "QVSweeperImpedanceWaveSample": 288,
}


@pytest.fixture(scope="module")
def emitted():
    build_dir = os.environ.get("QVN_BUILD_DIR")
    assert build_dir, "QVN_BUILD_DIR must name the build folder"
    program = os.path.join(build_dir, "tests", "nodedata", "qvn_record_bytes")
    output = subprocess.run([program], check=True, capture_output=True, text=True).stdout
    lines = dict(line.split(" ", 1) for line in output.splitlines())
    return {name: value.strip() for name, value in lines.items()}


@pytest.mark.parametrize("name", sorted(RECORDS))
def test_record_bytes_match_independent_packing(emitted, name):
    produced = bytes.fromhex(emitted[name])
    assert len(RECORDS[name]) == EXPECTED_SIZES[name]
    assert produced == RECORDS[name]


def test_event_header_and_size(emitted):
    header = bytes.fromhex(emitted["QVEvent"])
    data_address = int(emitted["QVEvent.data_address"], 16)
    expected = struct.pack("<II256sQ", 3, 7, b"/DEV8/DEMODS/0/SAMPLE", data_address)
    assert header == expected
    assert int(emitted["QVEvent.size"]) == 272 + 4 * 1024 * 1024
