"""A trigger set on a running data acquisition module or recorder, type and
node in one call or in two, and the data acquisition module's "enable",
against the simulated server: dev2345's demodulator 0 sees a 5 Hz tone of
amplitude 1, so x rises through 0 every 200 ms."""

import time

import numpy as np
import pytest

import qvn.core as core
from simserver_process import start_server, stop_server, wait_for

SAMPLE = "/dev2345/demods/0/sample"
WARNING = 4
NODE_WARNING = "needs a trigger node: nothing is recorded until"


@pytest.fixture(scope="module")
def port():
    process, port = start_server("--devices", "dev2345", "--beat", "dev2345:5,1")
    yield port
    stop_server(process)


def daq_module(daq):
    module = daq.dataAcquisitionModule()
    module.set([("device", "dev2345"), ("type", 0), ("grid/mode", 2), ("grid/cols", 50),
                ("duration", 0.05), ("delay", 0.0), ("endless", 1)])
    module.subscribe(SAMPLE + ".x")
    return module, "", lambda result: [grid["value"][0] for grid in result.get(SAMPLE + ".x", [])]


def recorder(daq):
    module = daq.record()
    module.set([("device", "dev2345"), ("buffersize", 0.2), ("0/type", 0), ("0/duration", 0.05),
                ("0/delay", 0.0), ("endless", 1)])
    module.subscribe(SAMPLE)
    return module, "0/", lambda result: [chunk["x"][1:] for chunk in result.get(SAMPLE, [])]


@pytest.mark.parametrize("make", [daq_module, recorder], ids=["daq", "recorder"])
@pytest.mark.parametrize("one_call", [True, False], ids=["one call", "two calls"])
def test_a_trigger_set_while_running_raises_nothing_and_records_once_its_node_came(
        port, tmp_path, make, one_call):
    # The restart that the type causes refused the missing node as execute
    # does: the next call raised, though the node came with the type.
    daq = core.qvDAQServer("127.0.0.1", port, 6)
    daq.setDebugLogpath(str(tmp_path))
    daq.setDebugLevel(WARNING)
    module, prefix, frames_of = make(daq)
    module.execute()
    assert wait_for(lambda: frames_of(module.read(True)))
    trigger = [(prefix + "type", 1), (prefix + "level", 0.0), (prefix + "edge", 1),
               (prefix + "holdoff/time", 0.0)]
    node = (prefix + "triggernode", SAMPLE + ".x")
    if one_call:
        module.set(trigger + [node])
    else:
        module.set(trigger)
        time.sleep(0.5)
        # Nothing is recorded while the node is missing.
        assert not frames_of(module.read(True))
        module.set(*node)
    assert not module.finished()
    frames = []
    assert wait_for(lambda: len(frames.extend(frames_of(module.read(True))) or frames) >= 3)
    module.finish()
    module.clear()
    # Each frame begins where x rises through 0.
    for x in frames:
        assert abs(x[0]) < 0.1 and x[-1] > 0.5, x
    logged = "".join(path.read_text(errors="replace") for path in tmp_path.rglob("*.log"))
    assert NODE_WARNING in logged


@pytest.mark.parametrize("make", [daq_module, recorder], ids=["daq", "recorder"])
def test_the_missing_node_is_logged_when_recording_stops_for_it(port, tmp_path, make):
    # The recorder restarted before it took the new node: it warned as the
    # node came and said nothing as it went.
    daq = core.qvDAQServer("127.0.0.1", port, 6)
    daq.setDebugLogpath(str(tmp_path))
    daq.setDebugLevel(WARNING)
    module, prefix, frames_of = make(daq)
    module.execute()
    assert wait_for(lambda: frames_of(module.read(True)))

    def warnings_after(name, value):
        module.set(prefix + name, value)
        # The get waits until the set is applied.
        module.getInt(prefix + "type")
        return "".join(path.read_text(errors="replace")
                       for path in tmp_path.rglob("*.log")).count(NODE_WARNING)

    counts = [warnings_after("type", 1), warnings_after("triggernode", SAMPLE + ".x"),
              warnings_after("triggernode", ""), warnings_after("triggernode", SAMPLE + ".x")]
    module.finish()
    module.clear()
    assert counts == [1, 1, 2, 2]


@pytest.mark.parametrize("ran", [False, True], ids=["idle", "finished"])
def test_enable_without_a_trigger_node_is_refused_as_execute_refuses_it(port, ran):
    # "enable" started a triggered run without a node: nothing was raised,
    # and the run waited for ever, unfinished.
    daq = core.qvDAQServer("127.0.0.1", port, 6)
    module, _, frames_of = daq_module(daq)
    if ran:
        module.execute()
        assert wait_for(lambda: frames_of(module.read(True)))
        module.set("enable", 0)
        assert module.getInt("enable") == 0 and module.finished()
    module.set([("type", 1), ("level", 0.0), ("edge", 1), ("holdoff/time", 0.0)])
    with pytest.raises(core.errors.CoreError, match="trigger type '1' needs a trigger node: "
                                                    "set 'trigger/triggernode' before executing"):
        module.set("enable", 1)
        module.getInt("enable")
    assert module.getInt("enable") == 0 and module.finished()
    # Once the node is set, "enable" starts the run.
    module.set("triggernode", SAMPLE + ".x")
    module.set("enable", 1)
    assert module.getInt("enable") == 1 and not module.finished()
    frames = []
    assert wait_for(lambda: frames.extend(frames_of(module.read(True))) or frames)
    module.finish()
    module.clear()
    for x in frames:
        assert abs(x[0]) < 0.1 and x[-1] > 0.5, x
