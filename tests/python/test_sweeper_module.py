"""The sweeper module through qvn.core against the simulated server: it waits
for a device, then every call reaches the sweeper chosen for it."""

import math

import pytest

import qvn.core as core
from simserver_process import start_server, stop_server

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
