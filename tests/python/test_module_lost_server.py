"""What was measured before the simulated server went away reaches the caller:
the data acquisition module and the recorder raise the lost connection once and
then hand over their results, and the polls of both protocols hand over the
values received before, then raise the loss."""

import tempfile
import threading
import time

import numpy as np
import pytest

import qvn.core as core
from simserver_process import start_server, wait_for

SAMPLE = "/dev2345/demods/0/sample"
SCOPE_WAVE = "/dev2345/scopes/0/wave"


def kill(process):
    process.kill()
    process.wait(timeout=30)


def raises_the_loss(call):
    try:
        call()
    except core.errors.CoreError:
        return True
    return False


@pytest.fixture
def server():
    process, port = start_server("--devices", "dev2345", "--rate", "2000")
    yield process, port
    if process.poll() is None:
        kill(process)


def test_a_finished_acquisition_is_read_after_its_server_went_away(server):
    process, port = server
    daq = core.qvDAQServer("127.0.0.1", port, 6)
    module = daq.dataAcquisitionModule()
    module.set([("type", 0), ("grid/cols", 50), ("duration", 0.05), ("count", 2)])
    module.subscribe(SAMPLE + ".r")
    module.execute()
    assert wait_for(module.finished)
    kill(process)
    # The loss is raised once; the grids measured before it are still the caller's.
    assert wait_for(lambda: raises_the_loss(module.progress), timeout=30)
    grids = module.read(True)[SAMPLE + ".r"]
    assert len(grids) == 2
    assert all(grid["header"]["flags"][0] & 1 for grid in grids)
    assert not np.isnan(grids[-1]["value"]).any()
    assert SAMPLE + ".r" not in module.read(True)
    module.clear()


def test_a_recording_is_read_after_its_server_went_away(server):
    process, port = server
    daq = core.qvDAQServer("127.0.0.1", port, 6)
    rec = daq.record()
    rec.set([("device", "dev2345"), ("0/type", 0), ("buffersize", 0.2), ("endless", 1)])
    rec.subscribe(SAMPLE)
    rec.execute()
    time.sleep(0.6)
    kill(process)
    # A read before the worker noticed hands over as usual: count every sample.
    stamps = []

    def read_stamps():
        for chunk in rec.read(True).get(SAMPLE, []):
            stamps.extend(chunk["timestamp"])

    deadline = time.monotonic() + 30
    while not raises_the_loss(read_stamps):
        assert time.monotonic() < deadline
    read_stamps()
    steps = set(np.diff(np.sort(np.asarray(stamps, dtype=np.int64))))
    assert len(stamps) > 600 and steps == {30000}
    assert SAMPLE not in rec.read(True)
    rec.clear()


def test_scope_records_are_read_after_their_server_went_away(server):
    process, port = server
    daq = core.qvDAQServer("127.0.0.1", port, 6)
    daq.setInt("/dev2345/scopes/0/length", 4096)
    daq.setDouble("/dev2345/scopes/0/trigholdoff", 0.0)
    daq.setInt("/dev2345/scopes/0/enable", 1)
    module = daq.scopeModule()
    module.set([("mode", "passthrough"), ("historylength", 5)])
    module.subscribe(SCOPE_WAVE)
    module.execute()
    assert wait_for(lambda: module.getInt("records") >= 3)
    kill(process)
    # Every read raised "Cannot run the command 'read'" once the loss was
    # raised: the shots the module held were lost.
    assert wait_for(lambda: raises_the_loss(module.progress), timeout=30)
    shots = [record[-1] for record in module.read(True)[SCOPE_WAVE]]
    assert 1 <= len(shots) <= 5
    whole = [shot for shot in shots if shot["header"]["flags"][0] & 1]
    assert whole and all(np.asarray(shot["wave"]).size == 4096 for shot in whole)
    assert SCOPE_WAVE not in module.read(True)
    module.clear()


@pytest.mark.parametrize("make, settings, path", [
    (lambda daq: daq.record(), [("0/type", 0), ("endless", 1)], SAMPLE),
    (lambda daq: daq.dataAcquisitionModule(), [("type", 0), ("endless", 1)], SAMPLE + ".r"),
])
def test_a_save_after_the_loss_names_the_save(server, make, settings, path):
    process, port = server
    daq = core.qvDAQServer("127.0.0.1", port, 6)
    module = make(daq)
    module.set([("device", "dev2345")] + settings)
    module.subscribe(path)
    module.execute()
    kill(process)
    assert wait_for(lambda: raises_the_loss(module.progress), timeout=30)
    # The ended worker's refusal named the 'set' the save is made of.
    for _ in range(2):
        with pytest.raises(core.errors.CoreError, match="Cannot run the command 'save'"):
            module.save("after")
    module.clear()


def test_continuous_recording_keeps_the_running_window_at_finish(server):
    _, port = server
    daq = core.qvDAQServer("127.0.0.1", port, 6)
    rec = daq.record()
    rec.set([("device", "dev2345"), ("0/type", 0), ("buffersize", 5.0)])
    rec.subscribe(SAMPLE)
    rec.execute()
    time.sleep(1.0)
    rec.finish()
    chunks = rec.read(True)[SAMPLE]
    samples = sum(len(chunk["timestamp"]) for chunk in chunks)
    assert 1500 < samples < 5000
    rec.clear()


@pytest.mark.parametrize("make, parameter", [
    (lambda daq: daq.record(), "trigger/0/triggernode"),
    (lambda daq: daq.dataAcquisitionModule(), "trigger/triggernode"),
])
def test_a_triggered_run_without_a_trigger_node_is_refused(server, make, parameter):
    _, port = server
    daq = core.qvDAQServer("127.0.0.1", port, 6)
    module = make(daq)
    module.set("device", "dev2345")
    module.subscribe(SAMPLE)
    with pytest.raises(core.errors.CoreError, match=f"trigger type '1' needs a trigger node: "
                                                    f"set '{parameter}'"):
        module.execute()
    assert module.finished()
    module.clear()


def start_protocol(protocol):
    """The server process and the port that the protocol's sessions connect to."""
    if protocol == "binmsg":
        return start_server("--devices", "dev2345", "--rate", "2000")
    process, _ = start_server("--devices", "dev2345", "--rate", "2000", "--capnp")
    return process, int(process.stdout.readline().split()[1])


def subscribed_then_lost(protocol):
    """A session that received the sample for 0.5 s before its server went."""
    process, port = start_protocol(protocol)
    try:
        daq = core.qvDAQServer("127.0.0.1", port, 6)
        daq.subscribe(SAMPLE)
        time.sleep(0.5)
    finally:
        kill(process)
    return daq


def test_a_poll_event_after_the_broker_lost_its_server_brings_what_was_received():
    daq = subscribed_then_lost("broker")
    # The device's time base was never asked for: each event used to be lost
    # with the failed question.
    received = 0
    for _ in range(5):
        try:
            received += SAMPLE in daq.pollEvent(100)
        except core.errors.CoreError:
            pass
    assert received == 5


def sample_count(value):
    """Demodulator samples in a poll result: records over the data server,
    vectors of them over the broker."""
    if isinstance(value, list):
        return sum(sample_count(chunk) for chunk in value)
    if "vector" in value:
        return len(value["vector"]["x"])
    return len(value["timestamp"])


POLLS = {
    "pollEvent": lambda daq: daq.pollEvent(100).get(SAMPLE),
    "poll": lambda daq: daq.poll(0.2, 100, flat=True).get(SAMPLE),
}


@pytest.mark.parametrize("call", POLLS)
@pytest.mark.parametrize("protocol", ["binmsg", "broker"])
def test_polls_after_a_lost_server_hand_over_what_arrived_before_then_raise(protocol, call):
    daq = subscribed_then_lost(protocol)
    # The binary-message poll raised at once, dropping all that was queued.
    samples = 0
    with pytest.raises(core.errors.CoreError):
        for _ in range(10000):
            samples += sample_count(POLLS[call](daq) or [])
    assert samples > 200
    with pytest.raises(core.errors.CoreError):
        POLLS[call](daq)


@pytest.mark.parametrize("protocol", ["binmsg", "broker"])
def test_a_poll_running_when_the_server_goes_hands_over_what_it_collected(protocol):
    process, port = start_protocol(protocol)
    daq = core.qvDAQServer("127.0.0.1", port, 6)
    daq.subscribe(SAMPLE)
    daq.sync()
    killer = threading.Timer(0.5, kill, [process])
    killer.start()
    try:
        # The poll raised the loss, and what it had collected went with it.
        polled = daq.poll(3.0, 100, flat=True)
    finally:
        killer.join()
    assert sample_count(polled[SAMPLE]) > 200
    with pytest.raises(core.errors.CoreError):
        daq.poll(0.2, 100)


def test_a_reconnected_server_polls_without_the_loss_of_the_last_poll():
    process, port = start_protocol("binmsg")
    daq = core.qvDAQServer("127.0.0.1", port, 6)
    daq.subscribe(SAMPLE)
    time.sleep(0.3)
    kill(process)
    assert SAMPLE in daq.poll(0.5, 100, flat=True)
    process, _ = start_server("--devices", "dev2345", "--port", str(port))
    try:
        daq.connect()
        daq.subscribe(SAMPLE)
        # The loss kept for the next poll outlived the connection it belonged to.
        assert SAMPLE in daq.poll(0.3, 100, flat=True)
    finally:
        kill(process)


@pytest.mark.parametrize("make, settings, subscribed", [
    (lambda daq: daq.record(), [("0/type", 0), ("buffersize", 0.2)], SAMPLE),
    (lambda daq: daq.dataAcquisitionModule(),
     [("type", 0), ("grid/cols", 50), ("duration", 0.05), ("count", 1000)], SAMPLE + ".r"),
], ids=["recorder", "daq"])
def test_a_read_after_the_raised_loss_hands_over_whatever_came_before(make, settings,
                                                                      subscribed):
    def lose_then_read(results):
        process, port = start_server("--devices", "dev2345", "--rate", "2000")
        try:
            daq = core.qvDAQServer("127.0.0.1", port, 6)
            module = make(daq)
            module.set([("device", "dev2345"), ("endless", 1),
                        ("save/directory", tempfile.mkdtemp())] + settings)
            module.subscribe(subscribed)
            module.execute()
            time.sleep(1.0)
        finally:
            kill(process)
        # Saves queued while the worker still ran, until one raises the loss:
        # the read after it raised "Cannot run the command 'set'" for the
        # sets the ended worker never applied, instead of handing over.
        with pytest.raises(core.errors.CoreError):
            for _ in range(100000):
                module.save("lost")
        try:
            results.append(subscribed in module.read(True))
        except core.errors.CoreError as e:
            results.append(str(e))
        module.clear()

    # Side by side, so that the races meet a loaded machine.
    results = []
    runs = [threading.Thread(target=lose_then_read, args=(results,)) for _ in range(6)]
    for run in runs:
        run.start()
    for run in runs:
        run.join()
    assert results == [True] * len(runs)
