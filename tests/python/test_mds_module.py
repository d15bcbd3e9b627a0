"""The multi-device sync module made by name from Python and through
libqvn.so, synchronising two simulated KRT devices."""

import time

import pytest

import qvn.core as core
from c_module_api import module_integer
from simserver_process import start_server, stop_server


@pytest.fixture(scope="module")
def port():
    process, port = start_server("--devices", "dev77,dev78")
    yield port
    stop_server(process)


def wait_for(condition, limit=10.0):
    deadline = time.monotonic() + limit
    while not condition():
        assert time.monotonic() < deadline
        time.sleep(0.01)


def test_python_synchronises_a_group_and_releases_it(port):
    daq = core.qvDAQServer("127.0.0.1", port, 6)
    module = daq.multiDeviceSyncModule()
    try:
        assert module.getInt("group") == -1
        with pytest.raises(Exception, match="read-only"):
            module.set("status", 1)
        module.set("group", 0)
        module.set("devices", "dev77,dev78")
        module.execute()
        module.set("start", 1)
        wait_for(lambda: module.getInt("status") == 2)
        assert module.getString("message") == "Sync Done. Monitoring..."
        assert daq.getInt("/qv/mds/groups/0/locked") == 1
        module.set("start", 0)
        wait_for(lambda: daq.getInt("/qv/mds/groups/0/locked") == 0)
        assert daq.getInt("/qv/mds/groups/0/status") == 0
    finally:
        module.clear()


def test_c_api_makes_it_by_name(port):
    assert module_integer(port, "multiDeviceSyncModule", "group") == -1
