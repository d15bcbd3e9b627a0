"""The library's modules end to end on every family of the simulated server
program, started as users start it."""

import ctypes
import time

import numpy as np
import pytest

import qvn.core as core
from simserver_process import start_server, stop_server, wait_for
from test_impedance_module import run_request

CENTRE, QUALITY, AMPLITUDE = 30000.0, 5.0, 0.5
GRID = [10000.0 + 10000.0 * i for i in range(5)]
# One device of every family and the models beside them that sweep; the WMB
# families sweep with the WMB sweeper, here over the binary-message protocol.
DEVICES = {"dev2345": "KRTLI", "dev8": "PLXLI", "dev3456": "TVLI", "dev10000": "NORAX4",
           "dev12000": "WMBLI", "dev13000": "DZNLI", "dev2346": "PLXQA", "dev10001": "NORAX8"}
# WMB models without a lock-in, beside a second WMB lock-in: no resonator,
# their inputs are a beat of 1e-3 V.
WMB_OTHERS = {"dev12002": "WMBQC", "dev12003": "WMBQA4"}


def resonance(f):
    return AMPLITUDE / complex(1.0, QUALITY * (f / CENTRE - CENTRE / f))


@pytest.fixture(scope="module")
def port():
    resonators = []
    for serial in DEVICES:
        resonators += ["--resonator", f"{serial}:{CENTRE},{QUALITY},{AMPLITUDE}"]
    devices = ",".join(f"{serial}:{model}" for serial, model in DEVICES.items())
    devices += "".join(f",{serial}:{model}" for serial, model in WMB_OTHERS.items())
    devices += ",dev12001:WMBLI,dev9:PLXLI:AWG"
    process, port = start_server("--devices", devices, *resonators)
    yield port
    stop_server(process)


def wait_until_finished(module, timeout=60):
    assert wait_for(module.finished, timeout), module.progress()


@pytest.mark.parametrize("serial", DEVICES)
def test_a_sweep_finds_the_resonator(port, serial):
    daq = core.qvDAQServer("127.0.0.1", port, 6)
    sweeper = daq.sweep()
    demod = f"/{serial}/demods/0/sample"
    try:
        sweeper.set("device", serial)
        sweeper.set("start", GRID[0])
        sweeper.set("stop", GRID[-1])
        sweeper.set("samplecount", len(GRID))
        sweeper.set("settling/inaccuracy", 1e-6)
        sweeper.subscribe(demod)
        sweeper.execute()
        wait_until_finished(sweeper)
        wave = sweeper.read(True)[demod][0][0]
    finally:
        sweeper.clear()
    assert list(wave["grid"]) == pytest.approx(GRID, rel=1e-9)
    r = list(wave["r"])
    assert r == pytest.approx([abs(resonance(f)) for f in GRID], abs=1e-3)
    assert GRID[int(np.argmax(r))] == CENTRE


@pytest.mark.parametrize("serial", ["dev12001", "dev12002"])
def test_a_daq_records_a_wmb_device_over_binary_messages(port, serial):
    daq = core.qvDAQServer("127.0.0.1", port, 6)
    module = daq.dataAcquisitionModule()
    node = f"/{serial}/demods/0/sample.r"
    try:
        module.set([("device", serial), ("type", 0), ("grid/rows", 2), ("grid/cols", 20),
                    ("duration", 0.1)])
        module.subscribe(node)
        module.execute()
        wait_until_finished(module)
        (grid,) = module.read(True)[node]
    finally:
        module.clear()
    assert grid["value"].shape == (2, 20)
    np.testing.assert_allclose(grid["value"], 1e-3, rtol=1e-9)


def test_a_program_compiles_and_uploads_to_a_wmb_quantum_analyzer(port, tmp_path):
    daq = core.qvDAQServer("127.0.0.1", port, 6)
    awg = daq.awgModule()
    try:
        awg.set("directory", str(tmp_path))
        awg.set("device", "dev12003")
        awg.execute()
        awg.set("compiler/sourcestring", "playZero(32);")
        assert wait_for(lambda: awg.getString("compiler/sourcestring") == ""
                        and awg.getInt("elf/upload") == 0 and awg.getDouble("progress") == 1.0)
        assert awg.getInt("compiler/status") == 0, awg.getString("compiler/statusstring")
        assert awg.getInt("elf/status") == 0
    finally:
        awg.clear()
    node = "/dev12003/qachannels/0/generator/elf/data"
    image = (tmp_path / "awg" / "elf" / "dev12003_0_awg_default.elf").read_bytes()
    assert daq.get(node, True)[node][0]["vector"].tobytes() == image


@pytest.mark.parametrize("serial", WMB_OTHERS)
def test_a_sweep_of_a_wmb_model_without_a_lock_in_is_refused(port, serial):
    daq = core.qvDAQServer("127.0.0.1", port, 6)
    sweeper = daq.sweep()
    refusal = f"The sweep does not support the device type: {WMB_OTHERS[serial]}\\."
    try:
        sweeper.set("device", serial)
        with pytest.raises(Exception, match=refusal):
            sweeper.subscribe(f"/{serial}/demods/0/sample")
    finally:
        sweeper.clear()


# Instrumented on both sides by the thread sanitizer, the transfer outlasts
# the 15 s the library waits for a vector's acknowledgement; the size is what
# the test is about.
@pytest.mark.skipif(hasattr(ctypes.CDLL(None), "__tsan_acquire"),
                    reason="too slow under the thread sanitizer for the acknowledgement limit")
def test_an_awg_image_of_100_mib_reads_back(port):
    daq = core.qvDAQServer("127.0.0.1", port, 6)
    node = "/dev9/awgs/0/elf/data"
    words = np.arange(25 << 20, dtype=np.uint32)
    daq.setVector(node, words)
    value = daq.get(node, True)[node][0]["vector"]
    assert value.dtype == np.uint32 and np.array_equal(value, words)


# Loads on the compensation's standards, as a user connects them in turn.
STANDARDS = {0: "0.01,0,1e-9", 1: "1e9,1e-11", 2: "1000"}


def test_a_validated_compensation_saves_and_loads(tmp_path):
    process, port = start_server("--devices", "dev2345:TVLI:IMP", "--speed", "50",
                                 "--impedance", "dev2345:1000")
    try:
        daq = core.qvDAQServer("127.0.0.1", port, 6)
        module = daq.impedanceModule()
        image = "/dev2345/raw/impedance/calib/user/binarydata"
        try:
            module.set([("device", "dev2345"), ("mode", 7), ("validation", 1),
                        ("freq/samplecount", 5)])
            module.execute()
            for step, load in STANDARDS.items():
                daq.set("/dev2345/sim/impedance/load", load)
                module.set("step", step)
                run_request(module, "calibrate")
                assert module.getInt("status") & (1 << step), module.getString("message")
            run_request(module, "todevice")
            assert module.getString("message").endswith("Transfer to device succeeded.")
            assert daq.getInt("/dev2345/system/impedance/calib/user/valid") == 1
            uploaded = bytes(daq.get(image, True)[image][0]["vector"])
            module.set([("path", str(tmp_path)), ("filename", "bench")])
            run_request(module, "save")
            assert "Successfully saved" in module.getString("message"), module.getString("message")
            assert (tmp_path / "bench.cal").read_text().lstrip().startswith("{")
            daq.setVector(image, np.zeros(4, dtype=np.uint8))
            assert daq.getInt("/dev2345/system/impedance/calib/user/valid") == 0
            run_request(module, "load")
            assert "Successfully loaded" in module.getString("message"), module.getString("message")
            # The text keeps eight digits, so the image loaded back is the same size,
            # not the same bytes.
            assert daq.getInt("/dev2345/system/impedance/calib/user/valid") == 1
            assert len(daq.get(image, True)[image][0]["vector"]) == len(uploaded)
        finally:
            module.clear()
        with pytest.raises(Exception, match="'1e9,-1'"):
            daq.set("/dev2345/sim/impedance/load", "1e9,-1")
    finally:
        stop_server(process)
