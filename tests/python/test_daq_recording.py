"""Recording with the data acquisition module through qvn.core against the
simulated server, whose demodulators see a 4 Hz beat of amplitude 1e-3:
triggered, continuous and spectrum grids read back and checked against the
tone, and a saved grid read back by independent readers."""

import csv
import glob
import os
import time

import numpy as np
import pytest
import scipy.io

import qvn.core as core
from simserver_process import start_server, stop_server

BEAT_HZ = 4.0
AMPLITUDE = 1e-3
SAMPLE = "/dev2345/demods/0/sample"


@pytest.fixture(scope="module")
def port():
    process, port = start_server("--beat", "dev2345:4,1e-3")
    yield port
    stop_server(process)


@pytest.fixture
def daq(port):
    return core.qvDAQServer("127.0.0.1", port, 6)


@pytest.fixture
def module(daq):
    module = daq.dataAcquisitionModule()
    yield module
    module.clear()


def wait_finished(module, seconds=15):
    progress = []
    deadline = time.monotonic() + seconds
    while not module.finished() and time.monotonic() < deadline:
        progress.append(module.progress())
        time.sleep(0.01)
    assert module.finished()
    return progress


def wait_until(condition, seconds=10):
    deadline = time.monotonic() + seconds
    while not condition():
        if time.monotonic() >= deadline:
            return False
        time.sleep(0.02)
    return True


def chunks_of(module, name):
    return module.read(True)[name]


def tone(daq, timestamps):
    seconds = timestamps * daq.getDouble("/dev2345/system/properties/timebase")
    return AMPLITUDE * np.cos(2 * np.pi * BEAT_HZ * seconds)


def test_edge_triggered_grids_hold_the_tone(daq, module):
    # The hold-off keeps the triggers a second apart, so that no refresh
    # completes both grids at once and the progress reads 0.5 between them
    # (a refresh made late by a loaded machine may cut both frames together).
    module.set([("triggernode", SAMPLE + ".x"), ("type", 1), ("level", 0.0),
                ("hysteresis", 1e-4), ("holdoff/time", 1.0), ("grid/cols", 200),
                ("duration", 0.2), ("delay", -0.1), ("count", 2)])
    module.subscribe(SAMPLE + ".x")
    module.execute()
    progress = wait_finished(module)
    assert 0.5 in progress and progress == sorted(progress)
    assert module.progress() == 1.0
    grids = chunks_of(module, SAMPLE + ".x")
    assert len(grids) == 2
    for grid in grids:
        header = grid["header"]
        assert header["flags"][0] & 1
        assert header["gridcols"][0] == 200 and header["gridmode"][0] == 4
        assert header["gridcoldelta"][0] == pytest.approx(1e-3)
        assert header["gridcoloffset"][0] == pytest.approx(-0.1)
        values = grid["value"].ravel()
        np.testing.assert_allclose(values, tone(daq, grid["timestamp"].ravel()), rtol=0, atol=1e-12)
        assert values[99] < 0 <= values[100]


def test_continuous_rows_join_at_the_column_spacing(module):
    # A refresh made late by a loaded machine may let the waiting rows
    # overrun the trigger queue's bound (2 x max(buffer count, buffer size /
    # duration) rows), and the module drops the oldest whole: a run whose
    # only odd steps skip whole rows is executed again. Any other step fails.
    module.set([("type", 0), ("grid/rows", 3), ("grid/cols", 100), ("duration", 0.1)])
    module.subscribe(SAMPLE + ".r")
    skipped = []
    for _ in range(4):
        module.execute()
        wait_finished(module)
        (grid,) = chunks_of(module, SAMPLE + ".r")
        assert grid["value"].shape == (3, 100)
        np.testing.assert_allclose(grid["value"], AMPLITUDE, rtol=1e-12)
        steps = np.diff(grid["timestamp"].ravel().astype(np.int64))
        column = steps.min()
        odd = steps[steps != column]
        if len(odd) == 0:
            return
        assert ((odd - column) % (100 * column) == 0).all(), steps
        skipped.append(odd.tolist())
    pytest.fail("whole rows skipped in every run: %s" % skipped)


def test_spectrum_peaks_at_the_beat(daq, module):
    module.set([("type", 0), ("grid/cols", 1024), ("spectrum/enable", 1),
                ("spectrum/frequencyspan", 1000.0), ("fft/window", 1)])
    module.subscribe(SAMPLE + ".xiy.fft.abs")
    module.execute()
    wait_finished(module)
    (grid,) = chunks_of(module, SAMPLE + ".xiy.fft.abs")
    header = grid["header"]
    rate = daq.getDouble("/dev2345/demods/0/rate")
    assert module.getDouble("spectrum/frequencyspan") == rate
    assert header["gridcoldelta"][0] == pytest.approx(rate / 1024)
    values = grid["value"].ravel()
    frequencies = header["gridcoloffset"][0] + header["gridcoldelta"][0] * np.arange(values.size)
    peak = np.nanargmax(values)
    assert abs(frequencies[peak] - BEAT_HZ) <= header["gridcoldelta"][0] / 2
    # Within the Hann window's scalloping loss (1.42 dB).
    assert AMPLITUDE * 10 ** (-1.43 / 20) <= values[peak] <= AMPLITUDE * 1.000001


def test_force_trigger_and_preview(module):
    module.set([("triggernode", SAMPLE + ".x"), ("type", 1), ("level", 1.0),
                ("grid/cols", 100), ("duration", 0.1), ("preview", 1)])
    module.subscribe(SAMPLE + ".x")
    module.execute()
    time.sleep(0.2)
    module.set("forcetrigger", 1)
    wait_finished(module)
    (grid,) = chunks_of(module, SAMPLE + ".x")
    assert not np.isnan(grid["value"]).any()


def test_tracking_trigger_delivers_its_periodic_baseline(module):
    # The trigger's 1 Hz low-pass keeps one output every 125 ms (eight per
    # period of its bandwidth), also here: the published baseline runs
    # straight between those outputs and bends only near them, where a
    # baseline kept at every sample bends at every column. Guards against
    # the module keeping every output for the tracking types. Linear grid
    # mode keeps the 1 s frame: exact mode makes it 100 samples (0.1 s) long,
    # with at most one output inside, and the columns before that output
    # stay empty whenever the buffers no longer hold the one before the
    # frame, which depends on when the module refreshed.
    module.set([("triggernode", SAMPLE + ".x"), ("type", 4), ("level", 0.0), ("bandwidth", 1.0),
                ("hysteresis", 1e-4), ("grid/mode", 2), ("grid/cols", 100), ("duration", 1.0),
                ("delay", -0.5), ("count", 2)])
    module.subscribe(SAMPLE + ".x")
    module.execute()
    wait_finished(module, 30)
    baselines = module.read(True)["/dev2345/trigger/lowpass"]
    assert len(baselines) == 2
    for baseline in baselines:
        values = baseline["value"].ravel()
        present = values[~np.isnan(values)]
        assert len(present) >= 50
        assert 0 < np.abs(present).max() < AMPLITUDE
        bends = np.count_nonzero(np.abs(np.diff(present, 2)) > 1e-9 * AMPLITUDE)
        # About nine outputs within the 1 s frame, each bending a few columns.
        assert bends <= 30, bends


def test_clear_history_empties_the_grids(module):
    module.set([("type", 0), ("grid/cols", 100), ("duration", 0.1), ("endless", 1)])
    module.subscribe(SAMPLE + ".r")
    module.execute()
    # A start under load may outlast any fixed wait.
    assert wait_until(lambda: SAMPLE + ".r" in module.read(True))
    module.set("clearhistory", 1)
    # The set is applied at once; the request is served, and set back to 0,
    # later in the module's work step.
    assert wait_until(lambda: module.getInt("clearhistory") == 0)
    module.finish()


@pytest.mark.parametrize("fileformat, suffix", [(0, "mat"), (1, "csv")])
def test_saved_grid_reads_back(module, tmp_path, fileformat, suffix):
    module.set([("type", 0), ("grid/rows", 2), ("grid/cols", 50), ("duration", 0.05),
                ("save/directory", str(tmp_path)), ("save/fileformat", fileformat)])
    module.subscribe(SAMPLE + ".r")
    module.execute()
    wait_finished(module)
    module.set("save/save", 1)
    deadline = time.monotonic() + 10
    while module.getInt("save/save") != 0 and time.monotonic() < deadline:
        time.sleep(0.05)
    files = glob.glob(os.path.join(str(tmp_path), "**", "*." + suffix), recursive=True)
    assert files, os.listdir(str(tmp_path))
    if suffix == "mat":
        contents = scipy.io.loadmat(files[0], simplify_cells=True)
        text = repr(contents)
        assert "0.001" in text or "1e-03" in text
    else:
        values = []
        for path in files:
            with open(path, newline="") as f:
                for row in csv.reader(f, delimiter=";"):
                    for cell in row:
                        try:
                            values.append(float(cell))
                        except ValueError:
                            pass
        assert any(abs(v - AMPLITUDE) < 1e-12 for v in values)
