"""The data acquisition module made through qvn.core against the simulated
server: parameters set and read back, keywords, refusals and its listing."""

import json
import time

import numpy as np
import pytest

import qvn.core as core
from simserver_process import start_server, stop_server


@pytest.fixture(scope="module")
def port():
    process, port = start_server()
    yield port
    stop_server(process)


@pytest.fixture
def module(port):
    daq = core.qvDAQServer("127.0.0.1", port, 6)
    module = daq.dataAcquisitionModule()
    yield module
    module.clear()


def test_sets_are_read_back_with_their_rules(module):
    module.set("dataAcquisitionModule/grid/cols", 1000)
    module.set([("duration", 5.0), ("type", "continuous"), ("eventcount/mode", "every_sample")])
    assert module.getInt("grid/cols") == 1000
    assert module.getInt("type") == 0
    assert module.getInt("eventcount/mode") == 0
    assert module.getDouble("buffersize") == 0.2
    assert module.getInt("buffercount") == 27
    module.set("device", "DEV2345")
    assert module.getString("device") == "DEV2345"


def test_refusals_name_the_value(module):
    with pytest.raises(Exception, match="read-only"):
        module.set("buffercount", 3)
    module.set("device", "dev12a")
    with pytest.raises(Exception, match="Device serial 'dev12a' is ill formed"):
        module.getString("device")


def test_listing_is_json(module):
    listing = json.loads(module.listNodesJSON("grid/mode"))
    (node,) = listing.values()
    assert node["Node"].endswith("grid/mode")
    assert "linear" in json.dumps(node)


def test_a_window_too_long_at_the_measured_interval_is_raised_and_the_columns_follow():
    """Exact grid mode at 10 samples per second: the window of 'grid/cols'
    8388608 is refused. Kept, those columns made grids of one-tick columns
    holding one value each, and the refusal was only logged."""
    process, port = start_server("--rate", "10")
    try:
        daq = core.qvDAQServer("127.0.0.1", port, 6)
        module = daq.dataAcquisitionModule()
        module.set([("type", 0), ("grid/cols", 8388608)])
        module.subscribe("/dev2345/demods/0/sample.r")
        module.execute()
        refusal = "'grid/cols' returns to '2' in place of '8388608' at the measured sample interval"
        with pytest.raises(core.errors.CoreError, match=refusal):
            deadline = time.monotonic() + 10
            while time.monotonic() < deadline and not module.finished():
                time.sleep(0.02)
        assert module.getInt("grid/cols") == 2
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline and not module.finished():
            time.sleep(0.02)
        (grid,) = module.read(True)["/dev2345/demods/0/sample.r"]
        assert grid["value"].shape == (1, 2) and not np.isnan(grid["value"]).any()
        module.clear()
    finally:
        stop_server(process)
