"""The scope module made through qvn.core against the simulated server: its
records in the pass-through and averaging modes, reads while executing and
after finish, and its saves read back with Python's csv and scipy.io.loadmat."""

import csv
import time

import numpy as np
import pytest
import scipy.io

import qvn.core as core
from simserver_process import start_server, stop_server

WAVE = "/dev2345/scopes/0/wave"


@pytest.fixture(scope="module")
def port():
    process, port = start_server()
    yield port
    stop_server(process)


@pytest.fixture
def daq(port):
    daq = core.qvDAQServer("127.0.0.1", port, 6)
    daq.setInt("/dev2345/scopes/0/length", 4096)
    daq.setDouble("/dev2345/scopes/0/trigholdoff", 0.0)
    daq.setInt("/dev2345/scopes/0/enable", 1)
    yield daq
    daq.setInt("/dev2345/scopes/0/enable", 0)


def wait_for(condition, timeout=20.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if condition():
            return True
        time.sleep(0.02)
    return False


def running(daq, settings, records=1):
    module = daq.scopeModule()
    module.set(settings)
    module.subscribe(WAVE)
    module.execute()
    assert wait_for(lambda: module.getInt("records") >= records)
    return module


def records(module):
    """The wave of every record read (a record is a list of its waves)."""
    return [record[-1] for record in module.read(True).get(WAVE, [])]


def test_pass_through_records_are_the_shots(daq):
    module = running(daq, [("mode", "passthrough"), ("historylength", 5)], records=2)
    shots = records(module)
    assert len(shots) >= 2
    for shot in shots:
        wave = np.asarray(shot["wave"]).ravel()
        assert wave.dtype == np.int16 and wave.size == 4096
        assert abs(int(np.max(np.abs(wave))) - 16384) < 200
        assert shot["channelscaling"][0] == np.float32(2.0**-15)
    module.clear()


def test_averaged_records_are_scaled_and_read_once(daq):
    module = running(daq, [("mode", 1), ("averager/weight", 1)])
    first = records(module)
    assert first and all(abs(np.max(np.abs(np.asarray(r["wave"]))) - 0.5) < 0.01 for r in first)
    stamps = {r["timestamp"] for r in first}
    module.finish()
    rest = records(module)
    # One-segment shots finish their records at once: none is read twice.
    assert not stamps & {r["timestamp"] for r in rest}
    assert records(module) == []
    module.clear()


@pytest.mark.parametrize("fileformat", [0, 1])
def test_saves_are_read_back(daq, tmp_path, fileformat):
    module = running(daq, [("mode", 0), ("save/directory", str(tmp_path)),
                           ("save/fileformat", fileformat), ("save/filename", "shots")])
    module.set("save/save", 1)
    assert wait_for(lambda: module.getInt("save/save") == 0)
    module.clear()
    if fileformat == 1:
        (data,) = [p for p in tmp_path.rglob("*.csv") if "header" not in p.name]
        with open(data, newline="") as f:
            rows = list(csv.reader(f, delimiter=";"))
        # A header line, then one line per record: its header fields, then its samples.
        assert rows[0][:2] == ["chunk", "timestamp"]
        assert len(rows) >= 2 and all(len(row) > 4096 for row in rows[1:])
    else:
        (mat,) = tmp_path.rglob("*.mat")
        content = scipy.io.loadmat(mat)
        assert any(not key.startswith("__") for key in content)
