"""The sweeper module through qvn.core against the simulated server: it waits
for a device, then every call reaches the sweeper chosen for it."""

import ctypes
import math

import numpy as np
import pytest

import c_module_api
import qvn.core as core
from simserver_process import start_server, stop_server, wait_for

EMPTY = ("Device has not been set. The parameter 'device' must be set to a device ID in "
         "order for the sweeper module to work.")


@pytest.fixture(scope="module")
def port():
    process, port = start_server("--devices", "dev2345:KRTLI,dev8:PLXLI,dev9:WMBLI")
    yield port
    stop_server(process)


def test_sweeper_waits_for_a_device_then_takes_its_settings(port):
    daq = core.qvDAQServer("127.0.0.1", port, 6)
    sweeper = daq.sweep()
    assert len(sweeper.listNodes("sweep", 1)) == 35
    with pytest.raises(Exception, match="Device has not been set"):
        sweeper.getDouble("start")
    with pytest.raises(Exception, match=r"a set of \{KRT,WMB\} devices"):
        sweeper.set("device", "dev2345,dev9")
    sweeper.set("device", "dev8")
    assert sweeper.getString("device") == "dev8"
    sweeper.set("samplecount", 1)
    sweeper.set("bandwidthcontrol", "fixed")
    assert sweeper.getInt("samplecount") == 2
    assert sweeper.getInt("bandwidthcontrol") == 1
    assert math.isnan(sweeper.getDouble("remainingtime"))
    assert sweeper.progress() == 0
    sweeper.clear()


def test_c_callers_reach_the_chosen_sweeper(port):
    lib = c_module_api.library()
    conn, handle = c_module_api.open_module(lib, port, "sweep")
    value = ctypes.c_double()
    assert lib.qvAPIModGetDouble(conn, handle, b"start", ctypes.byref(value)) != 0
    text = ctypes.create_string_buffer(512)
    lib.qvAPIGetLastError(conn, text, 512)
    assert text.value.decode() == EMPTY
    assert lib.qvAPIModSetString(conn, handle, b"device", b"dev2345") == 0
    assert lib.qvAPIModGetDouble(conn, handle, b"stop", ctypes.byref(value)) == 0
    assert value.value == 1e6
    assert lib.qvAPIModClear(conn, handle) == 0
    lib.qvAPIDisconnect(conn)
    lib.qvAPIDestroy(conn)


CENTRE, QUALITY, AMPLITUDE = 30000.0, 5.0, 0.5
GRID = [1000.0 + 24750.0 * i for i in range(5)]


def resonance(f):
    return abs(AMPLITUDE / complex(1.0, QUALITY * (f / CENTRE - CENTRE / f)))


@pytest.fixture(scope="module")
def resonator_port():
    process, port = start_server("--devices", "dev3456:TVLI",
                                 "--resonator", "dev3456:30000,5,0.5")
    yield port
    stop_server(process)


def finished_sweep(port):
    """A sweeper that has measured the resonance at the five grid points."""
    import time
    daq = core.qvDAQServer("127.0.0.1", port, 6)
    sweeper = daq.sweep()
    sweeper.set("device", "dev3456")
    sweeper.set("start", GRID[0])
    sweeper.set("stop", GRID[-1])
    sweeper.set("samplecount", len(GRID))
    sweeper.set("settling/inaccuracy", 1e-6)
    sweeper.subscribe("/dev3456/demods/0/sample")
    started = time.monotonic()
    sweeper.execute()
    deadline = started + 60
    while not sweeper.finished() and time.monotonic() < deadline:
        time.sleep(0.01)
    print("wall time of the 5-point sweep: %.3f s" % (time.monotonic() - started))
    assert sweeper.finished()
    return daq, sweeper


def test_a_sweep_measures_the_resonance(resonator_port):
    daq, sweeper = finished_sweep(resonator_port)
    assert sweeper.progress()[0] == 1
    result = sweeper.read(True)
    chunks = result["/dev3456/demods/0/sample"]
    assert len(chunks) == 1
    wave = chunks[0][0]
    assert list(wave["grid"]) == pytest.approx(GRID, rel=1e-12)
    assert list(wave["frequency"]) == pytest.approx(GRID, rel=1e-9)
    assert list(wave["r"]) == pytest.approx([resonance(f) for f in GRID], rel=1e-3)
    assert all(wave["count"] >= 1)
    assert all(wave["settimestamp"] < wave["nexttimestamp"])
    assert daq.getDouble("/dev3456/demods/0/timeconstant") == wave["tc"][-1]
    sweeper.clear()


@pytest.mark.parametrize("fileformat", ["mat", "csv"])
def test_a_finished_sweep_saves_its_points(resonator_port, tmp_path, fileformat):
    import time
    daq, sweeper = finished_sweep(resonator_port)
    sweeper.set("save/directory", str(tmp_path))
    sweeper.set("save/fileformat", fileformat)
    sweeper.set("save/save", 1)
    deadline = time.monotonic() + 30
    while sweeper.getInt("save/save") != 0 and time.monotonic() < deadline:
        time.sleep(0.01)
    assert sweeper.getInt("save/save") == 0
    files = sorted(p for p in tmp_path.rglob("*") if p.is_file())
    expected_r = [resonance(f) for f in GRID]
    if fileformat == "csv":
        import csv
        data = [p for p in files if p.suffix == ".csv" and "header" not in p.name]
        assert data, files
        with open(data[0], newline="") as f:
            rows = list(csv.reader(f, delimiter=";"))
        # One row per signal: chunk, timestamp, size, field name, then the points.
        columns = {r[3]: [float(v) for v in r[4:]] for r in rows[1:] if r[3] in ("grid", "r")}
        assert columns["grid"] == pytest.approx(GRID, rel=1e-12)
        assert columns["r"] == pytest.approx(expected_r, rel=1e-3)
    else:
        import numpy
        import mat_readers
        mats = [p for p in files if p.suffix == ".mat"]
        assert len(mats) == 1, files

        def arrays(value, found):
            if isinstance(value, numpy.ndarray) and value.dtype.names:
                for name in value.dtype.names:
                    for item in value[name].flat:
                        if name in ("grid", "r"):
                            found.setdefault(name, numpy.ravel(item).astype(float))
                        arrays(item, found)
            elif isinstance(value, numpy.ndarray) and value.dtype == object:
                for item in value.flat:
                    arrays(item, found)
            return found

        found = {}
        for _, value in mat_readers.load_scipy(str(mats[0])):
            arrays(value, found)
        assert list(found["grid"]) == pytest.approx(GRID, rel=1e-12)
        assert list(found["r"]) == pytest.approx(expected_r, rel=1e-3)
        if mat_readers.OCTAVE:
            lines = mat_readers.octave_lines([str(mats[0])])[0]
            assert lines and not lines[0].startswith("!!"), lines
            assert any(".grid" in line for line in lines), lines
    sweeper.clear()


def test_a_c_program_sweeps_the_resonance(resonator_port):
    import os
    import subprocess
    program = os.path.join(os.environ["QVN_BUILD_DIR"], "tests", "api", "qvn_c_api_sweep")
    result = subprocess.run([program, str(resonator_port)], capture_output=True, text=True,
                            timeout=120)
    assert result.returncode == 0, result.stdout + result.stderr
    points = [[float(v) for v in line.split()] for line in result.stdout.splitlines()]
    assert [p[0] for p in points] == pytest.approx(GRID, rel=1e-12)
    assert [p[1] for p in points] == pytest.approx(GRID, rel=1e-9)
    assert [p[2] for p in points] == pytest.approx([resonance(f) for f in GRID], rel=1e-3)
    assert all(p[3] >= 1 for p in points)


def test_a_second_read_for_iteration_keeps_what_the_first_brought(resonator_port):
    """Guards against the second read for iteration of an idle sweeper
    emptying the buffer that the first one filled."""
    lib = c_module_api.library()
    conn, handle = c_module_api.open_module(lib, resonator_port, "sweep")
    try:
        assert lib.qvAPIModSetString(conn, handle, b"device", b"dev3456") == 0
        for name, value in ((b"start", GRID[0]), (b"stop", GRID[-1]),
                            (b"settling/inaccuracy", 1e-6)):
            assert lib.qvAPIModSetDoubleData(conn, handle, name, value) == 0
        assert lib.qvAPIModSetIntegerData(conn, handle, b"samplecount", len(GRID)) == 0
        assert lib.qvAPIModSubscribe(conn, handle, b"/dev3456/demods/0/sample") == 0
        assert lib.qvAPIModExecute(conn, handle) == 0
        c_module_api.wait_finished(lib, conn, handle, 60)

        def read_paths():
            assert lib.qvAPIModRead(conn, handle, b"") == 0
            path = ctypes.create_string_buffer(256)
            value_type, chunks = ctypes.c_int(), ctypes.c_uint64()
            paths = []
            while lib.qvAPIModNextNode(conn, handle, path, 256, ctypes.byref(value_type),
                                       ctypes.byref(chunks)) == 0:
                paths.append(path.value.decode().lower())
            return paths

        first = read_paths()
        assert "/dev3456/demods/0/sample" in first
        assert read_paths() == first
        assert lib.qvAPIModClear(conn, handle) == 0
    finally:
        lib.qvAPIDestroy(conn)


def test_a_sweeper_whose_server_went_away_answers_every_state_query():
    """Guards against a sweeper whose worker ended when its server went away
    answering finished False and a frozen progress for ever, so that a loop
    waiting for the sweep never ended."""
    process, port = start_server("--devices", "dev3456:TVLI")
    try:
        daq = core.qvDAQServer("127.0.0.1", port, 6)
        sweeper = daq.sweep()
        sweeper.set("device", "dev3456")
        sweeper.set("samplecount", 2000)
        sweeper.subscribe("/dev3456/demods/0/sample")
        sweeper.execute()
        assert wait_for(lambda: sweeper.progress()[0] > 0)
    finally:
        process.kill()
        process.wait(timeout=30)
    ended = "the worker thread of the module 'sweep' has ended"

    def reports_the_end(call):
        # The worker's own error comes first, once.
        try:
            call()
        except core.errors.CoreError as error:
            return ended in str(error)
        return False

    assert wait_for(lambda: reports_the_end(sweeper.finished), timeout=30)
    for call in (sweeper.finished, sweeper.progress):
        with pytest.raises(core.errors.CoreError, match=ended):
            call()
    # The points measured before the loss are read as they stand, once.
    wave = sweeper.read(True)["/dev3456/demods/0/sample"][0][0]
    measured = np.count_nonzero(wave["count"])
    assert len(wave["grid"]) == 2000 and 0 < measured < 2000
    assert not np.isnan(wave["r"][:measured]).any()
    assert "/dev3456/demods/0/sample" not in sweeper.read(True)
    sweeper.clear()
