"""What the simulated devices measure, seen through the library's front ends:
a frequency sweep written in C99 over libqvn.so finds the resonance, and
streams polled through qvn.core keep their promises."""

import os
import subprocess
import sys
import time

import numpy as np
import pytest

import qvn.core as core

sys.path.insert(0, os.path.dirname(__file__))
from simserver_process import start_server, stop_server  # noqa: E402

BUILD = os.environ.get("QVN_BUILD_DIR", "build")
SWEEP = os.path.join(BUILD, "tests", "tools", "qvn_frequency_sweep")
F0, Q, AMPLITUDE = 1e5, 50.0, 0.01


@pytest.fixture(scope="module")
def port():
    process, port = start_server("--devices", "dev77,dev3456,dev12001", "--rate", "20000",
                                 "--resonator", f"dev77:{F0},{Q},{AMPLITUDE}",
                                 "--trigger-period", "0.01")
    yield port
    stop_server(process)


@pytest.fixture
def daq(port):
    return core.qvDAQServer("127.0.0.1", port, 6)


def polled(daq, path, enough, limit_s=30):
    """Polls until enough(values so far) holds; the values of the path, in order."""
    values = []
    deadline = time.monotonic() + limit_s
    while not enough(values):
        result = daq.poll(0.05, 100, 0, True)
        if path in result:
            values.append(result[path])
        assert time.monotonic() < deadline, f"not enough of {path} within {limit_s} s"
    return values


def test_a_sweep_in_c_finds_the_centre_frequency_and_the_peak(port, daq):
    for path, value in [("/dev77/demods/0/order", 4), ("/dev77/demods/0/sinc", 1)]:
        daq.setInt(path, value)
    daq.setDouble("/dev77/demods/0/timeconstant", 1e-4)
    done = subprocess.run([SWEEP, "127.0.0.1", str(port), "dev77", str(F0 * 0.95),
                           str(F0 * 1.05), "101"], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    word, frequency, amplitude = done.stdout.split()
    assert word == "peak"
    assert abs(float(frequency) - F0) <= F0 / (10 * Q)
    assert float(amplitude) == pytest.approx(AMPLITUDE, rel=0.01)


def test_the_counter_stream_counts_its_step_without_a_gap(daq):
    path = "/dev3456/cnts/1/sample"
    daq.subscribe(path)
    chunks = polled(daq, path, lambda values: sum(len(v["counter"]) for v in values) >= 20)
    daq.unsubscribe(path)
    counts = np.concatenate([chunk["counter"] for chunk in chunks]).astype(np.int64)
    stamps = np.concatenate([chunk["timestamp"] for chunk in chunks]).astype(np.int64)
    assert set(np.diff(counts)) == {2}, "counter 1 counts 2 per sample"
    assert set(np.diff(stamps)) == {600000}


def test_trigger_edges_come_at_the_period(daq):
    path = "/dev3456/demods/0/sample"
    daq.setDouble("/dev3456/demods/0/rate", 5000)
    daq.subscribe(path)
    chunks = polled(daq, path, lambda values: sum(len(v["timestamp"]) for v in values) >= 5200)
    daq.unsubscribe(path)
    stamps = np.concatenate([chunk["timestamp"] for chunk in chunks]).astype(np.int64)
    triggers = np.concatenate([chunk["trigger"] for chunk in chunks])
    assert set(np.diff(stamps)) == {12000}, "no gap"
    seconds = (stamps[-1] - stamps[0]) / 60e6
    assert abs(int(np.sum(triggers & 1)) - seconds / 0.01) <= 1


def test_a_vector_device_streams_demodulator_vectors(daq):
    path = "/dev12001/demods/0/sample"
    daq.setDouble("/dev12001/demods/0/rate", 14.0625e6 / 700)
    daq.subscribe(path)
    chunks = polled(daq, path, lambda values: len(values) >= 1)
    daq.unsubscribe(path)
    vectors = [vector for chunk in chunks for vector in chunk]
    for vector in vectors:
        properties = vector["properties"]
        assert properties["dt"] == 700 * 128, "maximum-rate samples of 128 ticks each"
        assert properties["timestamp"] == vector["timestamp"]
        amplitude = np.hypot(vector["vector"]["x"], vector["vector"]["y"])
        assert amplitude == pytest.approx(1e-3, rel=1e-9)
    stamps = [vector["timestamp"] for vector in vectors]
    assert all(b - a == 128 * 700 * len(v["vector"]["x"])
               for a, b, v in zip(stamps, stamps[1:], vectors))
