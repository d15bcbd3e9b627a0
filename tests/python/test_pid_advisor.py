"""The PID advisor made through qvn.core against the simulated server: it publishes the
modelled loop of the PLX's PID and writes the PID's settings into the device."""

import pytest

import qvn.core as core
from simserver_process import start_server, stop_server, wait_for


@pytest.fixture(scope="module")
def port():
    process, port = start_server()
    yield port
    stop_server(process)


def test_models_the_loop_and_writes_it_to_the_device(port):
    daq = core.qvDAQServer("127.0.0.1", port, 6)
    module = daq.pidAdvisor()
    assert isinstance(module, core.PidAdvisorModule)
    module.set("device", "dev2345")
    module.set("pid/i", 2500.0)
    module.execute()
    assert wait_for(lambda: module.getDouble("bw") > 0)
    module.set("todevice", 1)
    assert wait_for(lambda: daq.getDouble("/dev2345/pids/0/i") == 2500.0)
    assert module.getInt("todevice") == 0
    module.clear()
