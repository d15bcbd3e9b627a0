"""The recorder module through qvn.core and the C API against the simulated
server: dev2345's demodulator 0 sees a 5 Hz tone of amplitude 1 (x rises
through 0 every 200 ms) and its trigger input rises every 250 ms."""

import csv
import time

import numpy as np
import pytest
import scipy.io

import c_module_api
import qvn.core as core
from simserver_process import start_server, stop_server

SAMPLE = "/dev2345/demods/0/sample"
FINISHED = 0x1


@pytest.fixture(scope="module")
def port():
    process, port = start_server("--devices", "dev2345", "--beat", "dev2345:5,1",
                                 "--trigger-period", "0.25")
    yield port
    stop_server(process)


@pytest.fixture
def daq(port):
    return core.qvDAQServer("127.0.0.1", port, 6)


def recorder(daq, **settings):
    rec = daq.record()
    rec.set("device", "dev2345")
    rec.set("buffersize", 0.2)
    rec.set("0/holdoff/time", 0.05)
    for name, value in settings.items():
        rec.set(name.replace("__", "/"), value)
    rec.subscribe(SAMPLE)
    return rec


def progress(rec):
    return float(np.asarray(rec.progress()).ravel()[0])


def wait_finished(rec, seen=None, limit_s=20):
    end = time.monotonic() + limit_s
    while not rec.finished():
        if seen is not None:
            seen.append(progress(rec))
        assert time.monotonic() < end, "the recorder did not finish"
        time.sleep(0.02)


def timebase(daq):
    return daq.getDouble("/dev2345/system/properties/timebase")


def header(chunk, key):
    return chunk["header"][key][0]


def test_plain_frames_on_x_rising_through_zero(daq):
    rec = recorder(daq, **{"0/triggernode": SAMPLE + ".x", "0/type": 1, "0/edge": 1,
                           "0/level": 0.0, "0/count": 3, "0/duration": 0.01, "0/delay": -0.001})
    rec.execute()
    seen = []
    wait_finished(rec, seen)
    assert seen == sorted(seen)
    assert set(np.round(seen, 9)) <= {0.0, round(1 / 3, 9), round(2 / 3, 9), 1.0}
    assert progress(rec) == 1.0
    chunks = rec.read(True)[SAMPLE]
    assert len(chunks) == 3
    ticks = round(0.01 / timebase(daq))
    widened = 0
    for number, chunk in enumerate(chunks):
        assert header(chunk, "triggernumber") == number
        assert header(chunk, "flags") & FINISHED
        assert chunk["header"]["name"]
        start = int(header(chunk, "createdtimestamp"))
        end = start + ticks
        stamps = chunk["timestamp"].astype(np.int64)
        step = stamps[1] - stamps[0]
        assert np.all(np.diff(stamps) == step)
        # One sample more on each side of the frame, except where the frame
        # crosses from one buffer window into the next right at its edge: the
        # buffer of the earlier window then gives no sample at that side.
        assert abs(stamps[0] - start) <= step and abs(stamps[-1] - end) <= step
        widened += stamps[0] < start and stamps[-1] >= end
        trigger = start + round(0.001 / timebase(daq))
        x = chunk["x"]
        assert x[stamps < trigger][-1] <= 0.0 < x[stamps >= trigger][1]
    assert widened >= 1
    rec.clear()


def test_retriggered_frames_continue_a_chunk(daq):
    # Frames of 300 ms every 200 ms overlap: a frame continues the chunk of the
    # one before it in the same window.
    rec = recorder(daq, **{"buffersize": 1.0, "0/triggernode": SAMPLE + ".x", "0/type": 1,
                           "0/count": 3, "0/retrigger": 1, "0/duration": 0.3})
    rec.execute()
    wait_finished(rec)
    chunks = rec.read(True)[SAMPLE]
    assert 1 <= len(chunks) < 3
    spans = [int(c["timestamp"][-1]) - int(c["timestamp"][0]) for c in chunks]
    assert max(spans) * timebase(daq) > 0.45
    for chunk in chunks:
        assert np.all(np.diff(chunk["timestamp"].astype(np.int64)) > 0)
    rec.clear()


def test_hardware_trigger_gives_one_frame_per_period(daq):
    rec = recorder(daq, **{"0/triggernode": SAMPLE + ".TrigIn3", "0/type": 6, "0/count": 4,
                           "0/holdoff/time": 0.0})
    rec.execute()
    wait_finished(rec)
    chunks = rec.read(True)[SAMPLE]
    starts = np.array([int(header(c, "createdtimestamp")) for c in chunks])
    period = 0.25 / timebase(daq)
    assert len(chunks) == 4
    assert np.allclose(np.diff(starts), period, atol=0.002 / timebase(daq))
    rec.clear()


def test_grid_rows_then_a_new_grid(daq):
    rec = recorder(daq, **{"0/triggernode": SAMPLE + ".x", "0/type": 1, "0/count": 2,
                           "0/grid/mode": 1, "0/grid/rows": 4, "0/grid/cols": 10})
    rec.execute()
    # Every read hands over the grid being filled again, with more rows.
    seen = {}
    end = time.monotonic() + 20
    while True:
        done = rec.finished()
        for grid in rec.read(True).get(SAMPLE, []):
            seen.setdefault(int(header(grid, "triggernumber")), []).append(
                (int(header(grid, "activerow")), bool(header(grid, "flags") & FINISHED)))
        if done:
            break
        assert time.monotonic() < end, "the recorder did not finish"
        time.sleep(0.03)
    assert sorted(seen) == [0, 1]
    for number in (0, 1):
        rows = [row for row, _ in seen[number]]
        assert rows == sorted(rows) and set(rows) <= {0, 1, 2, 3} and rows[-1] == 3, rows
        assert seen[number][-1][1], "a grid is finished when the next trigger would begin one"
        assert not any(finished for _, finished in seen[number][:-1] if _ < 3)
    rec.clear()


def test_grid_count_one_finishes_the_grid_at_the_fifth_trigger(daq):
    # 4 rows x 2**62 would wrap to 0 frames per window without saturation.
    rec = recorder(daq, **{"0/triggernode": SAMPLE + ".x", "0/type": 1, "0/count": 1,
                           "0/grid/mode": 1, "0/grid/rows": 4, "0/grid/cols": 10,
                           "historylength": 2**62})
    rec.execute()
    wait_finished(rec)
    grids = rec.read(True)[SAMPLE]
    assert len(grids) == 1
    grid = grids[0]
    assert header(grid, "activerow") == 3
    assert header(grid, "flags") & FINISHED
    assert (header(grid, "gridrows"), header(grid, "gridcols")) == (4, 10)
    assert grid["x"].shape == (4, 10)
    assert progress(rec) == 1.0
    rec.clear()


def test_awg_control_takes_rows_from_the_trigger_word(daq):
    # The server's trigger words carry no bits above 17: every row is 0.
    rec = recorder(daq, **{"0/triggernode": SAMPLE + ".x", "0/type": 1, "0/count": 1,
                           "awgcontrol": 1, "0/grid/mode": 1, "0/grid/rows": 4,
                           "0/grid/cols": 10})
    rec.execute()
    wait_finished(rec)
    grid = rec.read(True)[SAMPLE][0]
    assert header(grid, "activerow") == 0
    rec.clear()


def test_continuous_recording_is_contiguous_and_skips_raw_paths(daq):
    rec = recorder(daq, **{"0/type": 0})
    rec.subscribe("/dev2345/raw/mds/trigger")
    rec.execute()
    stamps = []
    chunk_count = 0
    end = time.monotonic() + 20
    while chunk_count < 4:
        assert time.monotonic() < end
        result = rec.read(True)
        assert not any("raw" in path for path in result)
        daq.setInt("/dev2345/raw/mds/trigger", chunk_count % 2)
        for chunk in result.get(SAMPLE, []):
            stamps.extend(chunk["timestamp"].astype(np.int64))
            chunk_count += 1
        time.sleep(0.1)
    steps = np.diff(stamps)
    assert len(set(steps)) == 1, "samples are contiguous across chunks and reads"
    rec.finish()
    rec.clear()


def test_continuous_grid_rows(daq):
    rec = recorder(daq, **{"0/type": 0, "0/grid/mode": 1, "0/grid/rows": 2, "0/grid/cols": 8,
                           "0/duration": 0.008, "0/delay": 0.0, "0/count": 1})
    rec.execute()
    wait_finished(rec)
    grid = rec.read(True)[SAMPLE][0]
    assert grid["x"].shape == (2, 8)
    assert header(grid, "flags") & FINISHED
    rec.clear()


@pytest.mark.parametrize("mode", [
    {"0/type": 1, "0/triggernode": SAMPLE + ".x"},
    {"0/type": 1, "0/triggernode": SAMPLE + ".x", "0/grid/mode": 1, "0/grid/rows": 4,
     "0/grid/cols": 10},
    {"0/type": 0, "0/grid/mode": 2, "0/grid/rows": 4, "0/grid/cols": 10},
], ids=["plain", "grid", "continuous grid"])
def test_finish_hands_over_what_the_running_window_recorded(daq, mode):
    # A 5 s window never ends before the finish: its triggers were dropped
    # with it, and a read after the finish came back empty. The buffer size
    # comes last, as a duration set would make it 1 s.
    rec = recorder(daq, **{"endless": 1, "0/holdoff/time": 0.0, "0/duration": 0.05}, **mode,
                   buffersize=5.0)
    rec.execute()
    time.sleep(2.5)
    rec.finish()
    chunks = rec.read(True).get(SAMPLE, [])
    rec.clear()
    if "0/grid/mode" not in mode:
        # One frame at every rise of x, none skipped.
        starts = np.array([int(header(c, "createdtimestamp")) for c in chunks])
        assert len(chunks) >= 5
        assert np.allclose(np.diff(starts) * timebase(daq), 0.2, atol=0.002)
        assert all(header(c, "flags") & FINISHED for c in chunks)
        return
    rows = sum(int(np.isfinite(grid["x"]).all(axis=1).sum()) for grid in chunks)
    assert rows >= (5 if mode["0/type"] else 20)
    for grid in chunks[:-1]:
        assert header(grid, "flags") & FINISHED and np.isfinite(grid["x"]).all()
    # The grid that was filling comes as it stood.
    assert not header(chunks[-1], "flags") & FINISHED


TRIGGERED = {"buffersize": 1.0, "0/type": 1, "0/triggernode": SAMPLE + ".x", "0/duration": 0.5}


@pytest.mark.parametrize("mode", [
    TRIGGERED,
    {**TRIGGERED, "0/grid/mode": 1, "0/grid/rows": 4, "0/grid/cols": 10},
    {"0/type": 0, "0/grid/mode": 2, "0/grid/rows": 4, "0/grid/cols": 10, "0/duration": 0.1},
], ids=["plain", "grid", "continuous grid"])
def test_execute_after_finish_records_only_the_new_run(daq, mode):
    # Triggers still waiting for their frames at the finish, and the samples
    # and time of the finished run, came back in the next run: its first
    # frames held the old run's samples and NaN over the pause between.
    rec = recorder(daq, **{"endless": 1, "0/holdoff/time": 0.0, "0/delay": 0.0}, **mode)
    rec.execute()
    time.sleep(1.5)
    rec.finish()
    old_end = max(int(c["timestamp"].astype(np.int64).max())
                  for c in rec.read(True)[SAMPLE])
    time.sleep(1.0)
    rec.execute()
    time.sleep(1.5)
    rec.finish()
    chunks = rec.read(True)[SAMPLE]
    rec.clear()
    assert chunks and header(chunks[0], "triggernumber") == 0
    pause = round(0.5 / timebase(daq))
    for chunk in chunks:
        recorded = np.isfinite(chunk["x"])
        assert recorded.all() if recorded.ndim == 1 else recorded.all(axis=1).any()
        stamps = chunk["timestamp"].astype(np.int64)[recorded]
        assert stamps.min() > old_end + pause, header(chunk, "triggernumber")


def test_lowpass_node_and_aligned_demodulators(daq):
    daq.setDouble("/dev2345/demods/1/rate", 500)
    rec = recorder(daq, **{"0/triggernode": SAMPLE + ".x", "0/type": 1, "0/count": 2,
                           "0/bandwidth": 50.0, "flags": 3})
    rec.subscribe("/dev2345/demods/1/sample")
    rec.execute()
    wait_finished(rec)
    result = rec.read(True)
    assert "/dev2345/trigger/0/lowpass" in result
    first = result[SAMPLE]
    second = result["/dev2345/demods/1/sample"]
    assert len(first) == len(second) == 2
    for a, b in zip(first, second):
        assert header(a, "createdtimestamp") == header(b, "createdtimestamp")
        assert abs(int(a["timestamp"][1]) - int(b["timestamp"][1])) < 0.004 / timebase(daq)
    rec.clear()


def test_deprecated_factory_arguments_read_back(daq):
    with pytest.warns(DeprecationWarning):
        rec = daq.record(2.5, 500, 3)
    assert rec.getDouble("buffersize") == 2.5
    assert rec.getInt("flags") == 3
    rec.clear()


def test_without_a_time_base_execute_fails_naming_device(daq):
    rec = daq.record()
    rec.set("0/type", 0)
    rec.set("0/grid/mode", 1)
    rec.execute()
    with pytest.raises(core.errors.CoreError, match="'device'"):
        end = time.monotonic() + 10
        while time.monotonic() < end:
            progress(rec)
            time.sleep(0.02)
    rec.clear()


def test_continuous_grid_of_tiny_columns_stops_with_an_error(daq):
    # 1 us over 512 columns is less than a tick a column: columns take one.
    rec = recorder(daq, **{"0/type": 0, "0/grid/mode": 1, "0/grid/cols": 512,
                           "0/duration": 0.0, "0/delay": 0.0})
    rec.execute()
    with pytest.raises(core.errors.CoreError,
                       match="Too many pending frame events during continuous grid transfer."):
        end = time.monotonic() + 10
        while time.monotonic() < end:
            progress(rec)
            time.sleep(0.02)
    rec.clear()


@pytest.mark.parametrize("fileformat", [0, 1])
def test_saved_recording_reads_back(daq, tmp_path, fileformat):
    rec = recorder(daq, **{"0/type": 6, "0/triggernode": SAMPLE + ".TrigIn3", "0/count": 2})
    rec.set("save/directory", str(tmp_path))
    rec.set("save/fileformat", fileformat)
    rec.execute()
    wait_finished(rec)
    rec.set("save/save", 1)
    end = time.monotonic() + 20
    while rec.getInt("save/save") != 0:
        assert time.monotonic() < end
        time.sleep(0.05)
    files = sorted(p for p in tmp_path.rglob("*") if p.suffix in (".mat", ".csv"))
    assert files, list(tmp_path.rglob("*"))
    if fileformat == 0:
        content = scipy.io.loadmat(files[0])
        assert any(not key.startswith("__") for key in content)
    else:
        sample = [p for p in files if p.name.startswith("dev2345_demods_0_sample_0")][0]
        with open(sample, newline="") as stream:
            rows = list(csv.reader(stream, delimiter=";"))
        assert {row[0] for row in rows[1:]} == {"0", "1"}
    rec.clear()


def test_c_callers_make_the_recorder_as_trigger(port):
    # In a process of its own: this one imported qvn.core, and under the
    # Python front end's kind the C API refuses "trigger".
    c_module_api.run_fresh(r"""
import ctypes, sys, time
import c_module_api
lib = c_module_api.library()
conn, module = c_module_api.open_module(lib, int(sys.argv[1]), "trigger")
assert lib.qvAPIModSetString(conn, module, b"trigger/device", b"dev2345") == 0
assert lib.qvAPIModSetString(conn, module, b"trigger/0/triggernode", (sys.argv[2] + ".x").encode()) == 0
assert lib.qvAPIModSetDoubleData(conn, module, b"trigger/buffersize", 0.05) == 0
value = ctypes.c_double()
assert lib.qvAPIModGetDouble(conn, module, b"trigger/buffersize", ctypes.byref(value)) == 0
assert value.value == 0.1
assert lib.qvAPIModSubscribe(conn, module, sys.argv[2].encode()) == 0
assert lib.qvAPIModExecute(conn, module) == 0
time.sleep(0.3)
assert lib.qvAPIModTrigger(conn, module) == 0
c_module_api.wait_finished(lib, conn, module, timeout=20)
assert lib.qvAPIModClear(conn, module) == 0
assert lib.qvAPIDestroy(conn) == 0
""", port, SAMPLE)
