"""A resonator sweep on one device of every family the simulated server
offers, run from Python as a user would, runs executed one after another,
and a sweep over two devices whose clocks are not one time base, refused
from Python and from C."""

import ctypes
import time

import pytest

import c_module_api
import qvn.core as core
from simserver_process import start_server, stop_server, wait_for

CENTRE, QUALITY, AMPLITUDE = 30000.0, 5.0, 0.5
GRID = [10000.0 + 22500.0 * i for i in range(5)]
# KRT, PLX, TV and NORAX over binary messages; WMB and DZN over Cap'n Proto.
BINMSG_DEVICES = ["dev77", "dev2345", "dev3456", "dev8001"]
CAPNP_DEVICES = ["dev12000", "dev22000"]


def resonance(f):
    return abs(AMPLITUDE / complex(1.0, QUALITY * (f / CENTRE - CENTRE / f)))


def resonators(serials):
    return [arg for s in serials for arg in ("--resonator", s + ":30000,5,0.5")]


@pytest.fixture(scope="module")
def binmsg_port():
    process, port = start_server("--devices", ",".join(BINMSG_DEVICES),
                                 *resonators(BINMSG_DEVICES))
    yield port
    stop_server(process)


@pytest.fixture(scope="module")
def capnp_port():
    process, _ = start_server("--capnp", "--devices", ",".join(CAPNP_DEVICES),
                              *resonators(CAPNP_DEVICES))
    port = int(process.stdout.readline().split()[1])
    yield port
    stop_server(process)


def sweeper_of(port, devices):
    """The server connection, which the module needs alive, and the sweeper."""
    daq = core.qvDAQServer("127.0.0.1", port, 6)
    sweeper = daq.sweep()
    sweeper.set("device", ",".join(devices))
    sweeper.set("start", GRID[0])
    sweeper.set("stop", GRID[-1])
    sweeper.set("samplecount", len(GRID))
    sweeper.set("settling/inaccuracy", 1e-6)
    for serial in devices:
        sweeper.subscribe("/%s/demods/0/sample" % serial)
    return daq, sweeper


def measured_wave(port, serial):
    _daq, sweeper = sweeper_of(port, [serial])
    try:
        sweeper.execute()
        deadline = time.monotonic() + 60
        while not sweeper.finished() and time.monotonic() < deadline:
            time.sleep(0.01)
        assert sweeper.finished()
        chunks = sweeper.read(True)["/%s/demods/0/sample" % serial]
        assert len(chunks) == 1
        return chunks[0][0]
    finally:
        sweeper.clear()


@pytest.mark.parametrize("serial", BINMSG_DEVICES + CAPNP_DEVICES)
def test_every_family_sweeps_the_resonance(binmsg_port, capnp_port, serial):
    port = capnp_port if serial in CAPNP_DEVICES else binmsg_port
    wave = measured_wave(port, serial)
    assert list(wave["grid"]) == pytest.approx(GRID, rel=1e-12)
    assert list(wave["r"]) == pytest.approx([resonance(f) for f in GRID], rel=1e-3, abs=1e-4)


# The general sweeper (dev3456) and the WMB sweeper (dev12000).
@pytest.mark.parametrize("serial, historylength, kept", [
    ("dev3456", 100000, 3), ("dev12000", 100000, 3), ("dev3456", 2, 2), ("dev12000", 2, 2)])
def test_runs_executed_one_after_another_stay_in_the_history(
        binmsg_port, capnp_port, serial, historylength, kept):
    # The WMB sweeper's next run wrote over the finished one: one chunk.
    _daq, sweeper = sweeper_of(capnp_port if serial in CAPNP_DEVICES else binmsg_port, [serial])
    try:
        sweeper.set("historylength", historylength)
        for _ in range(3):
            sweeper.execute()
            assert wait_for(sweeper.finished, 60)
        chunks = sweeper.read(True)["/%s/demods/0/sample" % serial]
    finally:
        sweeper.clear()
    assert len(chunks) == kept
    for chunk in chunks:
        assert list(chunk[0]["grid"]) == pytest.approx(GRID, rel=1e-12)
        assert list(chunk[0]["r"]) == pytest.approx([resonance(f) for f in GRID], rel=1e-3,
                                                    abs=1e-4)


REFUSAL = (r"The sweep of the devices 'dev77' and 'dev3456' is refused: their clocks are not "
           r"one time base .* multi-device sync module \(multiDeviceSyncModule\) first\.")


def test_python_hears_at_execute_that_the_clocks_differ(binmsg_port):
    _daq, sweeper = sweeper_of(binmsg_port, ["dev77", "dev3456"])
    try:
        with pytest.raises(Exception, match=REFUSAL):
            sweeper.execute()
        assert sweeper.finished()
    finally:
        sweeper.clear()


def test_c_hears_at_execute_that_the_clocks_differ(binmsg_port):
    lib = c_module_api.library()
    conn, handle = c_module_api.open_module(lib, binmsg_port, "sweep")
    try:
        assert lib.qvAPIModSetString(conn, handle, b"device", b"dev77,dev3456") == 0
        for serial in (b"dev77", b"dev3456"):
            assert lib.qvAPIModSubscribe(conn, handle, b"/%s/demods/0/sample" % serial) == 0
        assert lib.qvAPIModExecute(conn, handle) != 0
        text = ctypes.create_string_buffer(1024)
        lib.qvAPIGetLastError(conn, text, 1024)
        assert "multiDeviceSyncModule" in text.value.decode()
        assert "'dev77' and 'dev3456'" in text.value.decode()
    finally:
        assert lib.qvAPIModClear(conn, handle) == 0
        lib.qvAPIDisconnect(conn)
        lib.qvAPIDestroy(conn)
