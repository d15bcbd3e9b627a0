"""The impedance module made by name from Python and through libqvn.so, on a
simulated KRT device: the device sets the family's sweep; and a compensation
on a simulated TV device driven from Python."""

import time

import numpy as np
import pytest

import qvn.core as core
from c_module_api import module_integer
from simserver_process import start_server, stop_server
from test_impedance_calibration import read_image


@pytest.fixture(scope="module")
def port():
    process, port = start_server("--devices", "dev1000:KRTLI:IMP")
    yield port
    stop_server(process)


def test_python_makes_it_and_a_device_sets_the_sweep(port):
    daq = core.qvDAQServer("127.0.0.1", port, 6)
    module = daq.impedanceModule()
    try:
        assert module.getInt("freq/samplecount") == 201
        module.set("device", "dev1000")
        assert module.getDouble("freq/start") == 1000.0
        assert module.getDouble("freq/stop") == 1e8
        with pytest.raises(Exception, match="read-only"):
            module.set("status", 1)
    finally:
        module.clear()


def test_c_api_makes_it_by_name(port):
    assert module_integer(port, "impedanceModule", "validation") == 1


def run_request(module, name, limit=120.0):
    """Sets the request and waits until the module has served it."""
    module.set(name, 1)
    deadline = time.monotonic() + limit
    while module.getInt(name) == 1:
        assert time.monotonic() < deadline, module.getString("message")
        time.sleep(0.01)


def test_a_sol_compensation_goes_to_the_device(tmp_path):
    """Short, open and load with validation off, then "todevice"; the image the
    device received reads back field by field."""
    process, port = start_server("--devices", "dev2345:TVLI:IMP", "--speed", "50")
    try:
        daq = core.qvDAQServer("127.0.0.1", port, 6)
        module = daq.impedanceModule()
        try:
            started = time.monotonic()
            module.set("device", "dev2345")
            module.set("mode", 7)
            module.set("validation", 0)
            module.set("freq/samplecount", 5)
            module.execute()
            for step in (0, 1, 2):
                module.set("step", step)
                run_request(module, "calibrate")
                assert module.getInt("status") & (1 << step), module.getString("message")
            assert module.getInt("status") == module.getInt("expectedstatus") == 7
            run_request(module, "todevice")
            assert module.getString("message").endswith("Transfer to device succeeded.")
            print(f"SOL compensation and transfer: {time.monotonic() - started:.1f} s")
        finally:
            module.clear()
        node = "/dev2345/raw/impedance/calib/user/binarydata"
        value = daq.get(node, True)[node]
        data = bytes(np.asarray(value[0]["vector"], dtype=np.uint8))
        header, traces = read_image(data)
        assert header["MODE"] == 7 and header["POINTS"] == 5
        assert [t["CURRENTRANGES"] for t in traces] == [[np.float32(0.01)], [np.float32(1e-4)],
                                                         [np.float32(1e-6)]]
        assert daq.getInt("/dev2345/imps/0/calib/user/enable") == 1
    finally:
        stop_server(process)
