"""Data polled from the simulated server into nodes and saved by MATFile
(qvn_mat_server_save, tests/tools/mat_server_save.cpp): SciPy and Octave give
back exactly the values the nodes held."""

import json
import os
import subprocess

import numpy as np
import pytest

from mat_readers import OCTAVE, load_scipy, octave_lines, scipy_lines

# SciPy with mat_dtype=True drops imaginary parts (and says so); complex values
# are read with mat_dtype=False.
pytestmark = [pytest.mark.skipif(OCTAVE is None, reason="octave-cli is not installed"),
              pytest.mark.filterwarnings("ignore:Casting complex values")]


@pytest.fixture(scope="module")
def saved(tmp_path_factory):
    folder = tmp_path_factory.mktemp("mat_server")
    program = os.path.join(os.environ["QVN_BUILD_DIR"], "tests", "tools", "qvn_mat_server_save")
    result = subprocess.run([program, str(folder)], check=True, capture_output=True, text=True,
                            timeout=120)
    path = str(folder / "server_000" / "server_00000.mat")
    polled = json.loads(result.stdout)
    (dev,) = load_scipy(path)
    assert dev[0] == "dev2345"
    return path, polled, dev[1][0, 0]


def column(record, field):
    return record[0, 0][field].ravel()


def test_streamed_samples_read_back_exactly(saved):
    _, polled, dev = saved
    demods = np.array(polled["/dev2345/demods/0/sample"], dtype=object)
    assert len(demods) == 1000
    sample = dev["demods"][0, 0]["sample"]
    for k, (field, dtype) in enumerate([("timestamp", np.uint64), ("x", float), ("y", float),
                                        ("frequency", float), ("phase", float),
                                        ("bits", np.uint32), ("auxin0", float),
                                        ("auxin1", float)]):
        np.testing.assert_array_equal(column(sample, field), np.array(demods[:, k], dtype=dtype))

    counter = np.array(polled["/dev2345/cnts/0/sample"])
    sample = dev["cnts"][0, 0]["sample"]
    for k, field in enumerate(["timestamp", "counter", "trigger"]):
        np.testing.assert_array_equal(column(sample, field), counter[:, k])

    trigger = np.array(polled["/dev2345/triggers/0/sample"], dtype=np.uint64)
    sample = dev["triggers"][0, 0]["sample"]
    for k, field in enumerate(["timestamp", "sampletick", "trigger", "missedtrigger", "awgtrigger",
                               "dio", "sequenceindex"]):
        np.testing.assert_array_equal(column(sample, field), trigger[:, k])


def test_scope_shots_read_back_exactly(saved):
    _, polled, dev = saved
    shots = polled["/dev2345/scopes/0/wave"]
    wave = dev["scopes"][0, 0]["wave"]
    assert wave.shape == (1, len(shots)) and len(shots) > 1
    for k, shot in enumerate(shots):
        assert shot["channels"] == 2 and shot["format"] & 3 == 0
        rows, cols = ((2, shot["perchannel"]) if shot["format"] & 4
                      else (shot["perchannel"], 2))
        expected = np.array(shot["int16"], np.int16).reshape(rows, cols, order="F")
        np.testing.assert_array_equal(wave[0, k]["wave"], expected)
        assert wave[0, k]["wave"].dtype == np.int16
        assert wave[0, k]["timestamp"][0, 0] == shot["timestamp"]


def test_values_read_by_get_read_back_exactly(saved):
    path, polled, dev = saved
    ((t, freq),) = polled["/dev2345/oscs/0/freq"]
    assert column(dev["oscs"][0, 0]["freq"], "value").tolist() == [freq]
    assert column(dev["oscs"][0, 0]["freq"], "timestamp").tolist() == [t]
    ((_, order),) = polled["/dev2345/demods/0/order"]
    assert column(dev["demods"][0, 0]["order"], "value").tolist() == [order]
    assert dev["demods"][0, 0]["order"][0, 0]["value"].dtype == np.int64
    ((_, text),) = polled["/dev2345/features/devtype"]
    assert dev["features"][0, 0]["devtype"][0, 0]["value"][0, 0].ravel().tolist() == text
    ((_, element_type, data),) = polled["/dev2345/awgs/0/waveform/waves/0"]
    assert element_type == 5
    value = dev["awgs"][0, 0]["waveform"][0, 0]["waves"][0, 0]["value"][0, 0]["value"]
    np.testing.assert_array_equal(value.ravel(), np.frombuffer(bytes(data), "<f8"))
    ((_, re, im),) = polled["/dev2345/qas/0/rotations/0"]
    complex_dev = dict(load_scipy(path, mat_dtype=False))["dev2345"][0, 0]
    rotation = complex_dev["qas"][0, 0]["rotations"][0, 0]["value"][0, 0]["value"]
    assert rotation.tolist() == [[complex(re, im)]]


def test_octave_reads_what_scipy_reads(saved):
    path, _, _ = saved
    (lines,) = octave_lines([path])
    complex_place = "dev2345[0].qas[0].rotations[0].value[0].value|"
    keep = lambda all_lines: [line for line in all_lines if not line.startswith(complex_place)]
    assert keep(lines) == keep(scipy_lines(path))
