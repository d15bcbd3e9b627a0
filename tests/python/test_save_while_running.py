"""save() of a module that is measuring, against the simulated server: the file
holds the results as they stood, the measurement goes on where it was, and the
next read hands over everything recorded, for every module that saves.

The name save() sets used to count as the caller's change of "save/filename"
and restarted the run, so the restart emptied the results before the save
took them: the DAQ and zoom FFT wrote nothing, the sweepers threw away or cut
off the points measured, the scope started its records over."""

import csv

import numpy as np
import pytest

import qvn.core as core
from simserver_process import start_server, stop_server, wait_for

DAQ_R = "/dev2345/demods/0/sample.r"
ZOOM = "/dev2345/demods/0/sample"
SWEEP = "/dev3456/demods/0/sample"
WMB = "/dev12000/demods/0/sample"
WAVE = "/dev2345/scopes/0/wave"


@pytest.fixture(scope="module")
def ports():
    """The binary-message port and the orchestrator port of one server."""
    process, port = start_server("--capnp", "--devices", "dev2345,dev3456:TVLI,dev12000",
                                 "--resonator", "dev3456:30000,5,0.5",
                                 "--resonator", "dev12000:30000,5,0.5")
    capnp = int(process.stdout.readline().split()[1])
    yield {"binmsg": port, "capnp": capnp}
    stop_server(process)


def saved_rows(folder):
    """The rows of the data files of one save, header row left out."""
    rows = []
    for path in sorted(folder.glob("*.csv")):
        if "_header_" not in path.name:
            with open(path, newline="") as f:
                rows += list(csv.reader(f, delimiter=";"))[1:]
    return rows


def field(rows, name):
    """The values a sweep save holds for one field of its only chunk."""
    (row,) = [r for r in rows if r[3] == name]
    return np.array([float(v) for v in row[4:] if v != ""])


def progress(module):
    return module.progress()[0]


# --- the modules: set-up, when to save, and what the next read must hold -----

def daq_module(daq):
    module = daq.dataAcquisitionModule()
    # Long enough never to end during the test; the next read takes every grid.
    module.set([("type", 0), ("grid/cols", 50), ("duration", 0.05), ("count", 1000),
                ("historylength", 1000)])
    module.subscribe(DAQ_R)
    return module


def daq_kept(module, read, rows):
    # Every sample saved comes back, and more were recorded after the save.
    saved = {int(r[1]) for r in rows}
    grids = read[DAQ_R]
    stamps = set(np.concatenate([np.ravel(g["timestamp"]) for g in grids]).tolist())
    assert saved <= stamps
    assert len(stamps) > len(saved)
    assert [g["header"]["triggernumber"] for g in grids] == list(range(len(grids)))


def zoom_module(daq):
    module = daq.zoomFFT()
    module.set([("device", "dev2345"), ("bit", 10), ("loopcount", 2)])
    module.subscribe(ZOOM)
    return module


def zoom_kept(module, read, rows):
    spectra = [w for record in read[ZOOM] for w in record]
    assert [w["flags"] & 8 for w in spectra] == [8, 8]
    # The spectrum saved while growing is the first one of the run.
    assert spectra[0]["timestamp"] >= int(rows[0][1])


def sweep_module(daq, device):
    module = daq.sweep()
    module.set("device", device)
    module.set([("start", 10000.0), ("stop", 100000.0), ("samplecount", 60)])
    module.subscribe(f"/{device}/demods/0/sample")
    return module


def sweep_kept(path):
    def check(module, read, rows):
        (chunk,) = read[path]
        wave = chunk[0]
        assert not np.isnan(wave["r"]).any()
        measured = field(rows, "settimestamp")
        points = measured != 0
        assert points.any()
        # The points saved are the ones the finished sweep hands over.
        assert np.array_equal(np.asarray(wave["settimestamp"])[points], measured[points])
        np.testing.assert_allclose(np.asarray(wave["r"])[points], field(rows, "r")[points],
                                   rtol=1e-5)
    return check


def scope_module(daq):
    daq.setInt("/dev2345/scopes/0/length", 4096)
    # A shot every 0.1 s: a restart could not record as many again at once.
    daq.setDouble("/dev2345/scopes/0/trigholdoff", 0.1)
    daq.setInt("/dev2345/scopes/0/enable", 1)
    module = daq.scopeModule()
    module.set([("mode", 0), ("historylength", 1000)])
    module.subscribe(WAVE)
    return module


def scope_kept(module, read, rows):
    saved = {int(r[1]) for r in rows}
    stamps = {record[-1]["timestamp"] for record in read[WAVE]}
    assert saved <= stamps and len(stamps) > len(saved)


CASES = {
    # port, module, a count that never falls within a run and the count to
    # save at, whether the run ends by itself, the check of the next read
    "daq": ("binmsg", daq_module, progress, 0.01, False, daq_kept),
    "zoom_fft": ("binmsg", zoom_module, progress, 0.3, True, zoom_kept),
    "sweeper": ("binmsg", lambda d: sweep_module(d, "dev3456"), progress, 0.4, True,
                sweep_kept(SWEEP)),
    "wmb_sweeper": ("capnp", lambda d: sweep_module(d, "dev12000"), progress, 0.4, True,
                    sweep_kept(WMB)),
    "scope": ("binmsg", scope_module, lambda m: m.getInt("records"), 5, False, scope_kept),
}


@pytest.mark.parametrize("name", list(CASES))
def test_save_while_running_writes_the_results_and_the_run_goes_on(ports, tmp_path, name):
    port, make, count, at, ends, kept = CASES[name]
    daq = core.qvDAQServer("127.0.0.1", ports[port], 6)
    module = make(daq)
    try:
        module.set([("save/directory", str(tmp_path)), ("save/fileformat", "csv")])
        module.execute()
        assert wait_for(lambda: count(module) >= at, 30)
        before = count(module)
        module.save("mid")
        # A get applies the queued sets first: a restart would have run.
        assert wait_for(lambda: module.getInt("save/save") == 0, 30)
        at_save = count(module)
        assert at_save >= before
        assert module.getString("save/filename") == "mid"
        rows = saved_rows(tmp_path / "mid_000")
        assert rows
        if ends:
            assert wait_for(module.finished, 60)
        else:
            assert wait_for(lambda: count(module) > at_save, 30)
            module.finish()
        kept(module, module.read(True), rows)
        assert not (tmp_path / "mid_001").exists()
    finally:
        module.clear()
        if name == "scope":
            daq.setInt("/dev2345/scopes/0/enable", 0)
