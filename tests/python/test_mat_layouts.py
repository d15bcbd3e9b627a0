"""MAT layouts of node data (one chunk per value type, and the node visitor),
written by qvn_mat_cases layouts (tests/tools/mat_cases.cpp) and read back by
SciPy and Octave: field names and order, classes, shapes and values."""

import os
import subprocess

import numpy as np
import pytest

from mat_readers import (OCTAVE, cell, char, describe_variables, load_scipy, octave_lines, row,
                         scipy_lines, struct)

pytestmark = pytest.mark.skipif(OCTAVE is None, reason="octave-cli is not installed")

HEADER_FIELDS = ["systemtime", "createdtimestamp", "changedtimestamp", "flags", "moduleFlags",
                 "chunksizebytes", "name", "status", "groupindex", "color", "activerow",
                 "triggernumber", "gridrows", "gridcols", "gridmode", "gridoperation",
                 "griddirection", "gridrepetitions", "gridcoldelta", "gridcoloffset",
                 "gridrowdelta", "gridrowoffset", "bandwidth", "center", "nenbw"]
U64 = ["systemtime", "createdtimestamp", "changedtimestamp", "chunksizebytes", "triggernumber"]
DOUBLES = HEADER_FIELDS[18:]


def header(**values):
    fields = {}
    for f in HEADER_FIELDS:
        v = values.get(f, 0)
        if f == "name":
            fields[f] = char(values.get("name", ""))
        elif f in U64:
            fields[f] = np.array([[v]], np.uint64)
        elif f in DOUBLES:
            fields[f] = np.array([[v]], np.float64)
        else:
            fields[f] = np.array([[v]], np.uint32)
    return struct(HEADER_FIELDS, [fields])


def status(trigger=0, dataloss=False, invalid=False, mindelta=0):
    return struct(["trigger", "dataloss", "blockloss", "ratechange", "invalidtimestamp", "mindelta"],
                  [{"trigger": np.array([[trigger]], np.uint64), "dataloss": np.array([[dataloss]]),
                    "blockloss": np.array([[False]]), "ratechange": np.array([[False]]),
                    "invalidtimestamp": np.array([[invalid]]),
                    "mindelta": np.array([[mindelta]], np.uint64)}])


def u64(v):
    return np.array([[v]], np.uint64)


def u32(v):
    return np.array([[v]], np.uint32)


def u8(v):
    return np.array([[v]], np.uint8)


def f64(v):
    return np.array([[v]], np.float64)


EMPTY = np.zeros((0, 0), np.uint8)
DEMOD_FIELDS = ["header", "timestamp", "x", "y", "frequency", "phase", "bits", "auxin0", "auxin1",
                "time"]


def demod(indices, shape, hdr=None, time=None):
    k = np.array(indices, dtype=np.float64)
    grid = lambda values, dtype: np.array(values, dtype).reshape(shape)
    return struct(DEMOD_FIELDS, [{
        "header": hdr if hdr is not None else header(), "timestamp": grid(1000 + k, np.uint64),
        "x": grid(k, np.float64), "y": grid(-k, np.float64),
        "frequency": grid(np.full(len(k), 1e6), np.float64),
        "phase": grid(np.full(len(k), 0.5), np.float64),
        "bits": grid(np.array(indices, np.uint32) | 0x80000000, np.uint32),
        "auxin0": grid(np.full(len(k), 0.25), np.float64),
        "auxin1": grid(np.zeros(len(k)), np.float64),
        "time": time if time is not None else status()}])


SCOPE_FIELDS = ["header", "wave", "timestamp", "triggertimestamp", "dt", "channelenable",
                "channelinput", "triggerenable", "triggerinput", "channelbwlimit", "channelmath",
                "channelscaling", "sequencenumber", "segmentnumber", "blocknumber", "totalsamples",
                "datatransfermode", "blockmarker", "flags", "sampleformat"]


def scope(wave, totalsamples, flags, sampleformat):
    return struct(SCOPE_FIELDS, [{
        "header": header(), "wave": wave, "timestamp": u64(500), "triggertimestamp": u64(400),
        "dt": f64(1e-9), "channelenable": row([1, 1, 0, 0], np.uint8),
        "channelinput": row([3, 4, 0, 0], np.uint8), "triggerenable": u8(1),
        "triggerinput": u8(2), "channelbwlimit": row([1, 0, 0, 0], np.uint8),
        "channelmath": row([0, 2, 0, 0], np.uint8),
        "channelscaling": row([1.5, 0.5, 1.0, 1.0], np.float32), "sequencenumber": u32(9),
        "segmentnumber": u32(1), "blocknumber": u32(2), "totalsamples": u64(totalsamples),
        "datatransfermode": u8(0), "blockmarker": u8(0), "flags": u8(flags),
        "sampleformat": u8(sampleformat)}])


def int16_samples(n):
    return (np.arange(n) * 100 - 300).astype(np.int16)


PWA_FIELDS = ["timestamp", "samplecount", "inputselect", "oscelect", "harmonic", "frequency", "type",
              "mode", "overflow", "commensurable", "binphase", "x", "y", "countbin"]


def pwa(bins):
    b = np.array(bins, dtype=np.float64).reshape(len(bins), 4)
    return {"timestamp": u64(50), "samplecount": u64(2), "inputselect": u32(1), "oscelect": u32(2),
            "harmonic": u32(3), "frequency": f64(1000.0), "type": u8(1), "mode": u8(2),
            "overflow": u8(0), "commensurable": u8(1), "binphase": row(b[:, 0], np.float64),
            "x": row(b[:, 1], np.float64), "y": row(b[:, 2], np.float64),
            "countbin": row(b[:, 3], np.uint32)}


def vector(value):
    return {"timestamp": u64(77), "flags": u8(3), "value": value}


SWEEP_FIXED = ["header", "timestamp", "samplecount", "flags", "sampleformat", "sweepmode",
               "bandwidthmode"]


def sweep(**signals):
    fields = {"header": header(), "timestamp": u64(70), "samplecount": u64(2), "flags": u8(0),
              "sampleformat": u8(0), "sweepmode": u8(0), "bandwidthmode": u8(0)}
    fields.update(signals)
    return fields


def expected_layouts():
    counter = {"header": header(gridrows=2, gridcols=3), "timestamp": row([5] * 6, np.uint64),
               "counter": row([-7] * 6, np.int32), "trigger": row([3] * 6, np.uint32)}
    counter_empty = {"header": header(), "timestamp": row([], np.uint64),
                     "counter": row([], np.int32), "trigger": row([], np.uint32)}
    trigger_fields = ["header", "timestamp", "sampletick", "trigger", "missedtrigger", "awgtrigger",
                      "dio", "sequenceindex"]
    trigger = {"header": header(), "timestamp": u64(1), "sampletick": u64(2), "trigger": u32(3),
               "missedtrigger": u32(4), "awgtrigger": u32(5), "dio": u32(6),
               "sequenceindex": u32(7)}
    trigger_empty = {f: row([], np.uint64 if f in ("timestamp", "sampletick") else np.uint32)
                     for f in trigger_fields[1:]}
    trigger_empty["header"] = header()
    reply_fields = ["timestamp", "sampletimestamp", "command", "resultcode", "tag"]
    lossy_header = header(name="ABC", moduleFlags=0xFFFFFFFF, triggernumber=42, nenbw=1.5)
    return [
        ("demod_empty", demod([], (0, 0))),
        ("demod_grid", demod([0, 1, 2, 3, 4, 5], (2, 3), header(gridrows=2, gridcols=3))),
        ("demod_nogrid", demod(range(6), (1, 6), header(gridrows=4, gridcols=3))),
        ("demod_wrapgrid", demod(range(6), (1, 6), header(gridrows=2, gridcols=2147483651))),
        ("demod_lossy", demod([], (0, 0), lossy_header,
                              status(trigger=0x1234, dataloss=True, invalid=True, mindelta=16))),
        ("counter", struct(["header", "timestamp", "counter", "trigger"], [counter])),
        ("counter_empty", struct(["header", "timestamp", "counter", "trigger"], [counter_empty])),
        ("trigger", struct(trigger_fields, [trigger])),
        ("trigger_empty", struct(trigger_fields, [trigger_empty])),
        ("aux", struct(["header", "timestamp", "ch0", "ch1", "time"],
                       [{"header": header(), "timestamp": u64(40), "ch0": f64(1.25),
                         "ch1": f64(-2.5), "time": status()}])),
        ("dio", struct(["header", "timestamp", "bits", "time"],
                       [{"header": header(), "timestamp": u64(41), "bits": u32(0xFFFFFFFF),
                         "time": status()}])),
        ("double", struct(["header", "timestamp", "value"],
                          [{"header": header(), "timestamp": row([1, 2], np.uint64),
                            "value": row([2.5, -0.0], np.float64)}])),
        ("integer", struct(["header", "timestamp", "value"],
                           [{"header": header(), "timestamp": row([30, 31], np.uint64),
                             "value": row([-2**63, 2**63 - 1], np.int64)}])),
        ("asyncreply", struct(reply_fields, [{"timestamp": u64(10), "sampletimestamp": u64(11),
                                              "command": u32(65535), "resultcode": u32(2**32 - 5),
                                              "tag": u32(12)}])),
        ("asyncreply_empty", struct(reply_fields, [])),
        ("treechange", struct(["action", "name"], [{"action": u32(2), "name": char("/dev1/x")}])),
        ("treechange_empty", struct(["action", "name"], [])),
        ("strings", struct(["timestamp", "value"],
                           [{"timestamp": cell(1, 2, [u64(20), u64(21)]),
                             "value": cell(1, 2, [row([97, 98, 99], np.uint8), row([], np.uint8)])}])),
        ("strings_empty", struct(["timestamp", "value"],
                                 [{"timestamp": cell(1, 0), "value": cell(1, 0)}])),
        ("bytes", cell(1, 2, [row([0, 255], np.uint8), row([], np.uint8)])),
        ("bytes_empty", cell(1, 0)),
        ("values64", row([0, 2**64 - 1, 7], np.uint64)),
        ("values64_empty", row([], np.uint64)),
        ("pwa", struct(PWA_FIELDS, [pwa([[0.5, 1, 2, 10], [1.5, 3, 4, 20]]), pwa([])])),
        ("pwa_empty", struct(PWA_FIELDS, [])),
        ("scope_blocks", scope(int16_samples(10).reshape(5, 2, order="F"), 5, 0, 0)),
        ("scope_interleaved", scope(int16_samples(10).reshape(2, 5, order="F"), 5, 0, 4)),
        ("scope_float", scope((np.float32(0.1) * np.arange(3, dtype=np.float32))
                              .astype(np.float64).reshape(3, 1), 3, 0, 2)),
        ("scope_totalsamples", scope(np.array([[-2], [99998]], np.int32), 2, 8, 1)),
        ("scope_mismatch", scope(row(int16_samples(7), np.int16), 5, 0, 0)),
        ("scope_empty", struct(SCOPE_FIELDS, [])),
        ("scope_old", struct(["dt", "scopechannel", "triggerchannel", "bwlimit", "wave"],
                             [{"dt": f64(1e-9), "scopechannel": u8(3), "triggerchannel": u8(2),
                               "bwlimit": u8(1), "wave": row(int16_samples(3), np.int16)}])),
        ("scope_old_empty", struct(["dt", "scopechannel", "triggerchannel", "bwlimit", "wave"], [])),
        ("vectors", struct(["timestamp", "flags", "value"], [
            vector(row([1, 65535], np.uint16)), vector(u32(1)), vector(EMPTY),
            vector(char("abc\0")), vector(char("")), vector(EMPTY), vector(f64(-1.5))])),
        ("vectors_empty", struct(["timestamp", "flags", "value"], [])),
        ("advisor", struct(["timestamp", "samplecount", "flags", "sampleformat", "grid", "x", "y"],
                           [{"timestamp": u64(60), "samplecount": u64(2), "flags": u8(0),
                             "sampleformat": u8(0), "grid": row([1, 2], np.float64),
                             "x": row([3, 4], np.float64), "y": row([5, 6], np.float64)}])),
        ("advisor_empty", EMPTY),
        ("spectrum", struct(["timestamp", "samplecount", "flags", "sampleformat", "spectrummode",
                             "window", "bandwidth", "rate", "center", "resolution",
                             "aliasingreject", "nenbw", "overlap", "power"],
                            [{"timestamp": u64(80), "samplecount": u64(1), "flags": u8(0),
                              "sampleformat": u8(0), "spectrummode": u8(0), "window": u8(0),
                              "bandwidth": f64(0), "rate": f64(1e3), "center": f64(0),
                              "resolution": f64(0), "aliasingreject": f64(0), "nenbw": f64(0),
                              "overlap": f64(0), "power": f64(0.5)}])),
        ("spectrum_empty", EMPTY),
        # Signals matched by name; "timestamp" (double) and "r" (integer) are
        # taken and renamed.
        ("sweeper", struct(SWEEP_FIXED + ["frequency", "r", "timestamp_2", "count", "r_2"], [
            sweep(frequency=row([10, 20], np.float64), r=row([1, 2], np.float64),
                  count=row([2**64 - 1, 1], np.uint64)),
            sweep(frequency=row([10, 20], np.float64), timestamp_2=f64(5.0),
                  count=row([2**64 - 1, 1], np.uint64), r_2=u64(8))])),
        ("sweeper_empty", EMPTY),
    ]


def expected_visitor():
    def doubles(timestamps, values, hdr=None):
        return struct(["header", "timestamp", "value"],
                      [{"header": hdr if hdr is not None else header(),
                        "timestamp": row(timestamps, np.uint64).reshape(-1, len(timestamps))
                        if timestamps else np.zeros((0, 0), np.uint64),
                        "value": row(values, np.float64) if values
                        else np.zeros((0, 0), np.float64)}])
    return [
        ("nochunks", EMPTY),
        ("none", EMPTY),
        ("lastvalue", doubles([123], [4.5])),
        ("demodlast", demod([], (0, 0))),
        ("multi_one_empty", cell(0, 0)),
        ("multi_first_empty", cell(1, 2, [doubles([], []), doubles([7], [1.0])])),
        ("three_chunks", doubles([8], [3.0])),
    ]


@pytest.fixture(scope="module")
def files(tmp_path_factory):
    folder = tmp_path_factory.mktemp("mat_layouts")
    program = os.path.join(os.environ["QVN_BUILD_DIR"], "tests", "tools", "qvn_mat_cases")
    subprocess.run([program, "layouts", str(folder)], check=True, capture_output=True)
    names = ["layouts.mat", "layouts_complex.mat", "visitor.mat"]
    paths = [str(folder / name) for name in names]
    return dict(zip(names, paths)), dict(zip(names, octave_lines(paths)))


@pytest.mark.parametrize("name, expected", [("layouts.mat", expected_layouts),
                                            ("visitor.mat", expected_visitor)])
def test_layouts_read_back_in_both_readers(files, name, expected):
    paths, octave = files
    lines = describe_variables(expected())
    assert scipy_lines(paths[name]) == lines
    assert octave[name] == lines


def test_complex_layouts_stay_complex(files):
    paths, octave = files
    data = dict(load_scipy(paths["layouts_complex.mat"], mat_dtype=False))
    z = data["impedance"][0, 0]["z"]
    # Imaginary parts that are all zero still make a complex array.
    assert z.dtype == np.complex128 and z.shape == (1, 2)
    np.testing.assert_array_equal(z, [[1 + 0j, 1 + 0j]])
    value = data["complex"][0, 0]["value"]
    assert value.dtype == np.complex128 and value.tolist() == [[1.5 - 2.5j]]
    assert data["complex_empty"][0, 0]["value"].shape == (0, 0)
    assert not np.iscomplexobj(data["complex_empty"][0, 0]["value"])
    cvector = data["cvector"][0, 0]["value"]
    assert cvector.dtype == np.complex64 and cvector.tolist() == [[1 + 2j, 3 + 4j]]
    lines = octave["layouts_complex.mat"]
    assert "complex[0].value|double complex|1x1|000000000000f83f|00000000000004c0" in lines
    assert "cvector[0].value|single complex|1x2|0000803f00004040|0000004000008040" in lines
    assert "complex_empty[0].value|double|0x0|" in lines
