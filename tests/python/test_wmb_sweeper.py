"""The sweep module of the WMB lock-ins through qvn.core and a C program, over
the Cap'n Proto side of the simulated server (its kernels answer the devices'
sync reads)."""

import os
import subprocess
import time

import pytest

import qvn.core as core
from simserver_process import start_server, stop_server

CENTRE, QUALITY, AMPLITUDE = 30000.0, 5.0, 0.5
GRID = [10000.0 + 22500.0 * i for i in range(5)]
DEMOD = "/dev12000/demods/0/sample"


def resonance(f):
    return AMPLITUDE / complex(1.0, QUALITY * (f / CENTRE - CENTRE / f))


@pytest.fixture(scope="module")
def orchestrator():
    process, _ = start_server("--capnp", "--devices", "dev12000",
                              "--resonator", "dev12000:30000,5,0.5")
    port = int(process.stdout.readline().split()[1])
    yield port
    stop_server(process)


def test_python_sweeps_a_wmb_lock_in(orchestrator):
    daq = core.qvDAQServer("127.0.0.1", orchestrator, 6)
    sweeper = daq.sweep()
    sweeper.set("device", "dev12000")
    sweeper.set("start", GRID[0])
    sweeper.set("stop", GRID[-1])
    sweeper.set("samplecount", len(GRID))
    sweeper.set("settling/inaccuracy", 1e-6)
    sweeper.subscribe(DEMOD)
    sweeper.execute()
    deadline = time.monotonic() + 60
    while not sweeper.finished() and time.monotonic() < deadline:
        time.sleep(0.01)
    assert sweeper.finished()
    assert sweeper.progress()[0] == 1
    chunks = sweeper.read(True)[DEMOD]
    assert len(chunks) == 1
    wave = chunks[0][0]
    assert wave["sampleformat"] in (3, 4)
    assert list(wave["grid"]) == pytest.approx(GRID, rel=1e-12)
    assert list(wave["r"]) == pytest.approx([abs(resonance(f)) for f in GRID], abs=1e-3)
    assert list(wave["x"]) == pytest.approx([resonance(f).real for f in GRID], abs=1e-3)
    sweeper.clear()


def test_a_c_program_sweeps_a_wmb_lock_in(orchestrator):
    program = os.path.join(os.environ["QVN_BUILD_DIR"], "tests", "api", "qvn_c_api_wmb_sweep")
    result = subprocess.run([program, str(orchestrator)], capture_output=True, text=True,
                            timeout=120)
    assert result.returncode == 0, result.stdout + result.stderr
    # One result node of sweeper waves; C events have no layout for the WMB
    # demodulator kinds (3 and 4), so its chunk is refused with their message.
    assert result.stdout.splitlines() == ["Unsupported conversion of WMB demodulator data."]
