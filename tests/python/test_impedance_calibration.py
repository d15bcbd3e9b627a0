"""Impedance calibration data read by Python's json and interpolated beside
SciPy's PchipInterpolator.

qvn_impedance_calibration (tests/tools/impedance_calibration.cpp) writes the
JSON text of a calibration or interpolates points given on standard input."""

import json
import math
import os
import struct
import subprocess

import numpy as np
import pytest

TOOL = os.path.join(os.environ.get("QVN_BUILD_DIR", "build"), "tests", "tools",
                    "qvn_impedance_calibration")
HEADER_KEYS = ["MODE", "VERSION", "TIME", "DEVICE", "COMMENT", "PREAMP", "LASTINTERNALCALIB",
               "START", "STOP", "POINTS", "COMPDELAY", "FREQLIMIT4T", "FREQLIMIT2T",
               "CURRENTINPUT", "VOLTAGEINPUT"]
CONDITION_KEYS = ["FLAGS", "VOLTAGECHANNEL", "VOLTAGERANGES", "CURRENTCHANNEL", "CURRENTRANGES",
                  "OUTPUTCHANNEL", "EXTVOLTAGEGAIN", "EXTCURRENTGAIN", "VOLTAGEOFFSET",
                  "CURRENTOFFSET", "SHORTRL", "OPENRC", "LOADRC", "SHORT2TRL", "OPEN2TRC",
                  "LOAD2TRC"]
LIMITS_4T = [[0.01, 1e7], [0.001, 1e6], [1e-5, 1000]] + [[0, 0]] * 5
LIMITS_2T = [[0.01, 1e7], [0.001, 1e6], [1e-4, 5e4], [1e-5, 1000]] + [[0, 0]] * 4


def run(*args, stdin=None):
    result = subprocess.run([TOOL, *args], input=stdin, capture_output=True, text=True)
    assert result.returncode == 0, result.stderr
    return result.stdout


def eight_digits(value):
    return float(f"{value:.8g}")


def ordered(pairs):
    """Objects as lists of (key, value), so that the order can be checked."""
    return pairs


def load(case):
    return json.loads(run("json", case), object_pairs_hook=ordered)


def expected_trace(points, scale, slots):
    frequency = [1000.0 * (k + 1) * scale for k in range(points)]
    data = {slot: [[scale * (slot + k) / 3.0, -1e-7 * scale] for k in range(points)]
            for slot in slots}
    return frequency, data


def check_numbers(written, expected):
    assert np.shape(written) == np.shape(expected)
    for w, e in zip(np.ravel(written), np.ravel(expected)):
        assert w == eight_digits(e)


def check_trace(trace, points, scale, keys):
    assert [k for k, _ in trace] == ["CONDITION", "TRACE"]
    condition = dict(trace[0][1])
    assert [k for k, _ in trace[0][1]] == CONDITION_KEYS
    assert condition["FLAGS"] == int(scale)
    check_numbers(condition["VOLTAGERANGES"], [3.0, np.float32(0.1)])
    check_numbers(condition["CURRENTRANGES"], [np.float32(0.01)])
    check_numbers(condition["SHORTRL"], [1e-3 * scale, 0])
    check_numbers(condition["LOAD2TRC"], [0, 0])
    check_numbers(condition["LOADRC"], [1000, 1e-12])
    data = trace[1][1]
    assert [k for k, _ in data] == ["FREQUENCY"] + [key for key, _ in keys]
    frequency, values = expected_trace(points, scale, [slot for _, slot in keys])
    check_numbers(data[0][1], frequency)
    for (key, slot), (name, written) in zip(keys, data[1:]):
        check_numbers(written, values[slot])


def test_a_calibration_without_traces():
    assert run("json", "none") == '{\n  "HEADER":\n  {\n  },\n  "TRACES":\n  [\n  ]\n}\n'
    assert json.loads(run("json", "none")) == {"HEADER": {}, "TRACES": []}


@pytest.mark.parametrize("case,mode,inputs,traces", [
    ("one", "SOL", ["CURRENTINPUT1", "VOLTAGEINPUT1"],
     [(3, 1, [("LOAD", 2), ("SHORT", 0), ("COMMONMODE", 3), ("SHORT2PT", 4), ("LOAD2PT", 5)])]),
    ("three", "LLL", ["AUXIN2", "AUXIN1"],
     [(points, scale, [("LOAD2", 2), ("LOAD1", 1), ("LOAD0", 0), ("COMMONMODE", 3),
                       ("SHORT2PT", 4), ("LOAD2PT", 5)])
      for points, scale in ((2, 1), (4, 2), (1, 123456789))]),
])
def test_calibrations_read_back_with_every_key_in_order(case, mode, inputs, traces):
    root = load(case)
    assert [k for k, _ in root] == ["HEADER", "TRACES"]
    header = root[0][1]
    assert [k for k, _ in header] == HEADER_KEYS
    values = dict(header)
    assert values["MODE"] == mode
    assert values["VERSION"] == 1
    assert values["DEVICE"] == "dev1234"
    assert values["TIME"] == "2026-12-15 10:00"
    assert values["COMMENT"] == 'say "hi" \\ then\ttab \u00e4'
    assert (values["START"], values["STOP"], values["POINTS"]) == (1000, 10000, 2)
    check_numbers(values["COMPDELAY"], [1.23456789e-9, 1e-5])
    check_numbers(values["FREQLIMIT4T"], LIMITS_4T)
    check_numbers(values["FREQLIMIT2T"], LIMITS_2T)
    assert [values["CURRENTINPUT"], values["VOLTAGEINPUT"]] == inputs
    written = root[1][1]
    assert len(written) == len(traces)
    for trace, (points, scale, keys) in zip(written, traces):
        check_trace(trace, points, scale, keys)


def interpolate(x, y, u):
    lines = [str(len(x))] + [f"{a!r} {b.real!r} {b.imag!r}" for a, b in zip(x, y)]
    lines += [str(len(u))] + [repr(v) for v in u]
    out = run("pchip", stdin="\n".join(lines) + "\n")
    return np.array([complex(*map(float, line.split())) for line in out.splitlines()])


@pytest.mark.parametrize("factor", [1, 1j])
def test_monotone_data_interpolates_as_scipy_does(factor):
    interpolate_module = pytest.importorskip("scipy.interpolate")
    x = np.array([1.0, 2.0, 4.0, 7.0, 11.0, 12.5])
    y = np.array([0.0, 1.0, 1.5, 4.0, 4.2, 9.0])
    u = np.linspace(1.0, 12.5, 47)
    expected = interpolate_module.PchipInterpolator(x, y)(u) * factor
    got = interpolate(x, y * factor, u)
    assert np.max(np.abs(got - expected)) < 1e-12
    assert not math.isnan(got.sum().real)


def read_image(data):
    """The image as the device reads it, field by field, checking each offset."""
    def u32(at):
        return struct.unpack_from("<I", data, at)[0]

    def f64(at):
        return struct.unpack_from("<d", data, at)[0]

    def text(at, width):
        return data[at:at + width].split(b"\0", 1)[0].decode()

    m = u32(160)
    header = {
        "length": u32(0), "VERSION": u32(4), "headerlength": u32(8), "MODE": u32(12),
        "traces": u32(16), "version2": u32(20), "DEVICE": text(24, 8), "PREAMP": text(32, 8),
        "TIME": text(40, 32), "COMMENT": text(72, 32), "LASTINTERNALCALIB": text(104, 32),
        "START": f64(136), "STOP": f64(144), "POINTS": struct.unpack_from("<q", data, 152)[0],
        "COMPDELAY": [f64(168 + 8 * i) for i in range(m)], "raw_device": data[24:32],
    }
    at = 168 + 8 * m
    for key in ("FREQLIMIT4T", "FREQLIMIT2T"):
        assert u32(at) == 8 and u32(at + 4) == 0
        header[key] = [[f64(at + 8 + 16 * i), f64(at + 16 + 16 * i)] for i in range(8)]
        at += 136
    assert at == 440 + 8 * m
    traces = []
    for _ in range(header["traces"]):
        start = at
        end, table = u32(at), u32(at + 4)
        trace = {"start": start, "end": end, "table": table, "FLAGS": u32(at + 8),
                 "VOLTAGECHANNEL": u32(at + 12)}
        nv = u32(at + 16)
        trace["VOLTAGERANGES"] = list(struct.unpack_from(f"<{nv}f", data, at + 20))
        at += 20 + 4 * nv
        trace["CURRENTCHANNEL"] = u32(at)
        nc = u32(at + 4)
        trace["CURRENTRANGES"] = list(struct.unpack_from(f"<{nc}f", data, at + 8))
        b = at + 8 + 4 * nc
        for i, key in enumerate(("SHORTRL", "OPENRC", "LOADRC")):
            trace[key] = [f64(b + 16 * i), f64(b + 16 * i + 8)]
        trace["OUTPUTCHANNEL"] = u32(b + 48)
        trace["EXTVOLTAGEGAIN"], trace["EXTCURRENTGAIN"] = struct.unpack_from("<2f", data, b + 52)
        assert u32(b + 60) == 0
        trace["VOLTAGEOFFSET"], trace["CURRENTOFFSET"] = f64(b + 64), f64(b + 72)
        for i, key in enumerate(("SHORT2TRL", "OPEN2TRC", "LOAD2TRC")):
            trace[key] = [f64(b + 80 + 16 * i), f64(b + 88 + 16 * i)]
        assert table == b + 128
        n = u32(table)
        assert u32(table + 4) == 104
        points = [struct.unpack_from("<13d", data, table + 8 + 104 * k) for k in range(n)]
        trace["FREQUENCY"] = [p[0] for p in points]
        trace["slots"] = [[[p[1 + 2 * s], p[2 + 2 * s]] for p in points] for s in range(6)]
        at = table + 8 + 104 * n
        assert end == at
        traces.append(trace)
    assert header["length"] == at == len(data)
    return header, traces


SOL_KEYS = ["SHORT", "OPEN", "LOAD", "COMMONMODE", "SHORT2PT", "LOAD2PT"]


def same(binary, written):
    """The JSON holds the image's value to 8 significant digits."""
    check_numbers(np.array(written, dtype=float), np.array(binary, dtype=float))


@pytest.mark.parametrize("case,starts", [("none", []), ("one", [440]),
                                         ("three", [456, 456 + 384, 456 + 384 + 600])])
def test_images_hold_what_the_json_beside_them_says(tmp_path, case, starts):
    run("binary", case, str(tmp_path))
    data = (tmp_path / f"{case}.bin").read_bytes()
    text = json.loads((tmp_path / f"{case}.json").read_text())
    if case == "none":
        assert data == b"" and text["TRACES"] == []
        return
    header, traces = read_image(data)
    expected = text["HEADER"]
    assert header["headerlength"] == 432 + 8 * len(expected["COMPDELAY"])
    assert header["MODE"] == 7 and expected["MODE"] == "SOL"
    assert header["VERSION"] == header["version2"] == expected["VERSION"]
    for key in ("PREAMP", "TIME", "LASTINTERNALCALIB"):
        assert header[key] == expected[key]
    assert header["COMMENT"] == expected["COMMENT"][:32]
    assert header["DEVICE"] == expected["DEVICE"][:8]
    assert header["raw_device"].endswith(b"\0") == (len(expected["DEVICE"]) < 8)
    for key in ("START", "STOP", "POINTS", "COMPDELAY", "FREQLIMIT4T", "FREQLIMIT2T"):
        same(header[key], expected[key])
    assert [t["start"] for t in traces] == starts
    if case == "one":
        assert traces[0]["table"] == 604 and header["length"] == 612 + 312
    for trace, written in zip(traces, text["TRACES"]):
        condition = written["CONDITION"]
        for key in ("FLAGS", "VOLTAGECHANNEL", "CURRENTCHANNEL", "OUTPUTCHANNEL"):
            assert trace[key] == condition[key]
        for key in ("VOLTAGERANGES", "CURRENTRANGES", "EXTVOLTAGEGAIN", "EXTCURRENTGAIN",
                    "VOLTAGEOFFSET", "CURRENTOFFSET", "SHORTRL", "OPENRC", "LOADRC",
                    "SHORT2TRL", "OPEN2TRC", "LOAD2TRC"):
            same(trace[key], condition[key])
        same(trace["FREQUENCY"], written["TRACE"]["FREQUENCY"])
        for slot, key in enumerate(SOL_KEYS):
            same(trace["slots"][slot], written["TRACE"][key])
