"""Subscribed data polled through qvn.core from the simulated server: poll and
pollEvent, flat and nested results, _debug, the sample-loss flags, polling
beside another thread, and the dtype of every array the server's results
hold, read from the table in docs/python.md."""

import decimal
import fractions
import math
import os
import sys
import threading
import time

import numpy as np
import pytest

import qvn.core as core

sys.path.insert(0, os.path.dirname(__file__))
sys.path.insert(0, os.path.join(os.environ.get("QVN_BUILD_DIR", "build"), "tests", "tools"))
import qvn_testnodes as tn  # noqa: E402
from simserver_process import start_server, stop_server  # noqa: E402
from wire_writer import WireWriter  # noqa: E402

DOCS = os.path.join(os.path.dirname(__file__), "..", "..", "docs", "python.md")
SAMPLE = "/dev2/demods/0/sample"
SAMPLE10 = "/dev10/demods/0/sample"
VECTOR = "/dev2/awgs/0/waveform/waves/0"
FILL, ALIGN, THROW, DETECT = 0x1, 0x2, 0x4, 0x8
DEMOD_KEYS = ["timestamp", "x", "y", "frequency", "phase", "dio", "trigger", "auxin0", "auxin1",
              "time"]
errors = core.errors


@pytest.fixture(scope="module")
def port():
    process, port = start_server("--devices", "dev2,dev10")
    yield port
    stop_server(process)


@pytest.fixture
def daq(port):
    return core.qvDAQServer("127.0.0.1", port, 6)


@pytest.fixture
def writer(port):
    writer = WireWriter(port)
    yield writer
    writer.close()


def poll_until(daq, done, recording_s=0.1, flat=True, flags=0, limit_s=60):
    """Polls until a result satisfies done(result) and returns that result."""
    deadline = time.monotonic() + limit_s
    while True:
        result = daq.poll(recording_s, 100, flags, flat)
        if done(result):
            return result
        assert time.monotonic() < deadline, f"no such result within {limit_s} s"


def polled(daq, path, **kwargs):
    return poll_until(daq, lambda result: path in result, **kwargs)[path]


@pytest.mark.parametrize("recording_s, timeout_ms, message", [
    (-0.5, 100, "Illegal duration"),
    (36000.5, 100, "Illegal duration"),
    (math.nan, 100, "Illegal duration"),
    (math.inf, 100, "Illegal duration"),
    (-math.inf, 100, "Illegal duration"),
    (0.1, 100001, "Illegal timeout value"),
    (-1, 100001, "Illegal duration"),
])
def test_poll_refuses_durations_and_timeouts(daq, recording_s, timeout_ms, message):
    with pytest.raises(errors.CoreError) as caught:
        daq.poll(recording_s, timeout_ms)
    assert type(caught.value) is errors.CoreError
    assert caught.value.args == (message, 0x8000)


def test_poll_accepts_the_longest_duration_and_timeout(daq):
    # Disconnected, the session refuses at once: the arguments passed.
    daq.disconnect()
    with pytest.raises(errors.ConnectionError) as caught:
        daq.poll(36000, 100000)
    assert caught.value.code == 0x800C


# What the argument conversion makes of a timeout: whatever int() converts
# but a float, cut to a whole number.
TIMEOUTS_TAKEN = [True, np.int64(5), np.uint16(5), np.float32(2.7), decimal.Decimal("2.7"),
                  fractions.Fraction(27, 10)]
TIMEOUTS_REFUSED = [2.0, np.float64(2.0), "5", -1, 2**32, np.int64(-1), None]


@pytest.mark.parametrize("method", ["poll", "pollEvent"])
def test_timeouts_that_the_argument_conversion_takes(daq, method):
    call = {"poll": lambda timeout: daq.poll(0.0, timeout), "pollEvent": daq.pollEvent}[method]
    # Disconnected, the session refuses at once: the arguments passed.
    daq.disconnect()
    for timeout in TIMEOUTS_TAKEN:
        with pytest.raises(errors.ConnectionError):
            call(timeout)
    for timeout in TIMEOUTS_REFUSED:
        with pytest.raises(TypeError, match="incompatible function arguments"):
            call(timeout)


def test_nothing_subscribed_gives_empty_results(daq):
    assert daq.poll(0.1, 100) == {}
    assert daq.poll(0.1, 100, flat=True) == {}
    assert daq.pollEvent(100) == {}


def test_a_demodulator_flat_and_nested(daq):
    daq.subscribe(SAMPLE)
    flat = poll_until(daq, bool)
    assert list(flat) == [SAMPLE]
    samples = flat[SAMPLE]
    assert list(samples) == DEMOD_KEYS
    assert len(samples["timestamp"]) > 0
    assert set(np.diff(samples["timestamp"].astype(np.int64))) <= {60000}

    nested = poll_until(daq, bool, flat=False)
    assert list(nested) == ["dev2"]
    assert list(nested["dev2"]) == ["demods"]
    assert list(nested["dev2"]["demods"]) == ["0"]
    assert list(nested["dev2"]["demods"]["0"]) == ["sample"]
    assert list(nested["dev2"]["demods"]["0"]["sample"]) == DEMOD_KEYS
    daq.unsubscribe(SAMPLE)


def test_devices_dev2_and_dev10_in_byte_and_natural_order(daq):
    daq.subscribe([SAMPLE, SAMPLE10])
    flat = poll_until(daq, lambda result: len(result) == 2, recording_s=0.3)
    assert list(flat) == [SAMPLE10, SAMPLE]
    nested = poll_until(daq, lambda result: len(result) == 2, recording_s=0.3, flat=False)
    assert list(nested) == ["dev2", "dev10"]
    assert list(nested["dev10"]["demods"]["0"]["sample"]) == DEMOD_KEYS


def test_poll_event_gives_one_entry(daq):
    daq.subscribe(SAMPLE)
    deadline = time.monotonic() + 60
    event = {}
    while not event:
        assert time.monotonic() < deadline
        event = daq.pollEvent(500)
    assert list(event) == [SAMPLE]
    assert list(event[SAMPLE]) == DEMOD_KEYS
    assert event[SAMPLE]["x"].dtype == np.float64


def test_debug_adds_the_raw_header_to_vector_records(daq, writer):
    writer.set_vector(VECTOR, 5, np.arange(4, dtype=np.float64).tobytes(), 8)
    assert daq._debug is False
    daq.getAsEvent(VECTOR)
    [record] = polled(daq, VECTOR)
    assert list(record) == ["timestamp", "flags", "vector"]
    np.testing.assert_array_equal(record["vector"], [0, 1, 2, 3])

    daq._debug = True
    assert daq._debug is True
    daq.getAsEvent(VECTOR)
    [record] = polled(daq, VECTOR)
    assert list(record) == ["timestamp", "flags", "vector", "rawheader", "rawheaderversion"]
    assert record["rawheader"].dtype == np.uint32
    assert isinstance(record["rawheaderversion"], int)

    daq.subscribe(VECTOR)
    deadline = time.monotonic() + 60
    event = {}
    while VECTOR not in event:
        assert time.monotonic() < deadline
        daq.getAsEvent(VECTOR)
        event = daq.pollEvent(500)
    assert list(event[VECTOR][0])[-2:] == ["rawheader", "rawheaderversion"]
    daq._debug = False
    daq.getAsEvent(VECTOR)
    assert "rawheader" not in polled(daq, VECTOR)[0]


# One frame holds 65,488 bytes: 8,186 doubles.
@pytest.mark.parametrize("count", [8185, 8186, 8187, 100000])
def test_a_vector_of_several_frames_comes_whole_by_poll_and_by_poll_event(daq, count):
    # pollEvent made a node for each frame, so a vector of several frames
    # came as one event per frame, each with an empty vector.
    values = count + 0.5 * np.arange(count)
    daq.subscribe(VECTOR)
    daq.setVector(VECTOR, values)
    deadline = time.monotonic() + 60
    event = {}
    while VECTOR not in event:
        assert time.monotonic() < deadline
        event = daq.pollEvent(500)
    [record] = event[VECTOR]
    np.testing.assert_array_equal(record["vector"], values)

    reversed_values = values[::-1].copy()
    daq.setVector(VECTOR, reversed_values)
    record = polled(daq, VECTOR)[-1]
    np.testing.assert_array_equal(record["vector"], reversed_values)


def test_poll_event_converts_with_the_debug_flag_its_event_meets(daq, writer):
    daq.subscribe(VECTOR)
    got = []
    entered = threading.Event()

    def wait_for_event():
        entered.set()
        got.append(daq.pollEvent(60000))

    interval = sys.getswitchinterval()
    # The waiter keeps the interpreter until pollEvent gives it up to wait,
    # so the flag changes while the call waits, never before it starts.
    sys.setswitchinterval(1000)
    try:
        waiter = threading.Thread(target=wait_for_event)
        waiter.start()
        assert entered.wait(60)
        daq._debug = True
    finally:
        sys.setswitchinterval(interval)
    writer.set_vector(VECTOR, 5, np.arange(3, dtype=np.float64).tobytes(), 8)
    waiter.join(90)
    [event] = got
    assert list(event[VECTOR][0])[-2:] == ["rawheader", "rawheaderversion"]


@pytest.mark.parametrize("element_type, dtype", [
    (0, np.uint8), (1, np.uint16), (2, np.uint32), (3, np.uint64), (4, np.float32),
    (5, np.float64), (7, np.complex64), (8, np.complex128)])
def test_vectors_of_every_element_type_come_back_unchanged(daq, writer, element_type, dtype):
    values = (np.arange(1, 6) * 3).astype(dtype)
    if np.iscomplexobj(values):
        values = values - 2j * values
    writer.set_vector(VECTOR, element_type, values.tobytes(), values.itemsize)
    daq.getAsEvent(VECTOR)
    [record] = polled(daq, VECTOR)
    assert record["vector"].dtype == dtype
    np.testing.assert_array_equal(record["vector"], values)


def test_text_vectors_are_str(daq, writer):
    writer.set_vector(VECTOR, 6, "gr\u00fc\u00dfe\0".encode(), 1)
    daq.getAsEvent(VECTOR)
    assert polled(daq, VECTOR)[0]["vector"] == "gr\u00fc\u00dfe"


@pytest.fixture(scope="module")
def gap_port():
    process, port = start_server("--devices", "dev2,dev10", "--sample-gap", "5", "--rate", "2000")
    yield port
    stop_server(process)


def test_sample_gaps_are_filled_flagged_or_raised(gap_port):
    interval = 30000  # ticks at 2000 samples per second
    daq = core.qvDAQServer("127.0.0.1", gap_port, 6)
    daq.subscribe(SAMPLE)
    deadline = time.monotonic() + 60
    filled_polls = 0
    while filled_polls < 5:
        assert time.monotonic() < deadline, f"{filled_polls} filled polls within 60 s"
        result = daq.poll(0.3, 100, FILL, True)
        if SAMPLE not in result or len(result[SAMPLE]["timestamp"]) < 2:
            continue
        samples = result[SAMPLE]
        steps = np.diff(samples["timestamp"].astype(np.int64))
        if steps[0] != interval:
            # A poll that begins across a gap takes that step as the spacing.
            continue
        # Every gap is filled, wherever the server's messages end; only a
        # poll's last step may still wait for the sample that confirms it.
        assert set(steps[:-1]) <= {interval}, samples["timestamp"]
        # Filled samples carry no frequency (NaN).
        filled = np.nonzero(np.isnan(samples["frequency"]))[0]
        if len(filled):
            assert samples["time"]["dataloss"]
            assert set(steps) == {interval}
            runs = np.split(filled, np.nonzero(np.diff(filled) != 1)[0] + 1)
            assert {len(run) for run in runs} == {5}
            filled_polls += 1

    daq = core.qvDAQServer("127.0.0.1", gap_port, 6)
    daq.subscribe(SAMPLE)
    gap = 6 * interval
    samples = poll_until(
        daq, lambda r: SAMPLE in r and r[SAMPLE]["time"]["dataloss"]
        and gap in np.diff(r[SAMPLE]["timestamp"].astype(np.int64)),
        recording_s=0.3, flags=DETECT)[SAMPLE]
    assert not np.isnan(samples["frequency"]).any()

    daq = core.qvDAQServer("127.0.0.1", gap_port, 6)
    daq.subscribe(SAMPLE)
    with pytest.raises(errors.SampleLossError) as caught:
        poll_until(daq, lambda r: False, recording_s=0.3, flags=THROW | DETECT)
    assert caught.value.code == 0x8021


@pytest.fixture(scope="module")
def fast_port():
    process, port = start_server("--devices", "dev2", "--rate", "2000")
    yield port
    stop_server(process)


@pytest.mark.parametrize("flags", [0, ALIGN])
def test_a_poll_of_several_streams_keeps_their_samples_unless_aligned(fast_port, flags):
    # Each poll that found a stream it had not yet returned aligned the streams, dropping every
    # sample before the newest first one, though the caller never asked for ALIGN.
    interval = 30000  # ticks at 2000 samples per second
    daq = core.qvDAQServer("127.0.0.1", fast_port, 6)
    paths = [f"/dev2/demods/{n}/sample" for n in range(4)]
    for path in paths:
        daq.subscribe(path)
    results = [daq.poll(0.05, 100, flags, True) for _ in range(30)]
    for path in paths:
        stamps = np.concatenate([r[path]["timestamp"] for r in results if path in r]).astype(np.int64)
        steps = set(np.diff(stamps))
        assert steps == {interval} if flags == 0 else interval in steps, path
    if flags == ALIGN:
        whole = [result for result in results if all(path in result for path in paths)]
        assert len(whole) > 10
        for result in whole:
            assert len({result[path]["timestamp"][0] for path in paths}) == 1


def test_polled_columns_of_every_size_belong_to_numpy():
    process, port = start_server("--devices", "dev2", "--rate", "1000000")
    try:
        daq = core.qvDAQServer("127.0.0.1", port, 6)
        daq.subscribe(SAMPLE)
        # Float columns of 256 KiB and more, integer ones of half that.
        sample = poll_until(daq, lambda r: SAMPLE in r and r[SAMPLE]["x"].nbytes >= 1 << 18)[SAMPLE]
        del daq
    finally:
        stop_server(process)
    columns = [value for value in sample.values() if isinstance(value, np.ndarray)]
    assert len(columns) == 9
    for column in columns:
        assert column.flags.owndata and column.base is None
        kept = column.copy()
        column.resize(column.size + 1, refcheck=False)
        np.testing.assert_array_equal(column[:len(kept)], kept)


def test_poll_while_another_thread_reads_the_same_object(daq):
    daq.subscribe(SAMPLE)
    polling, done = threading.Event(), threading.Event()
    reads, ticks, failures = [], [], []

    def reader():
        polling.wait()
        try:
            for _ in range(20):
                reads.append(daq.getDouble("/dev2/demods/0/rate"))
        except Exception as error:  # noqa: BLE001
            failures.append(error)

    def ticker():
        polling.wait()
        while not done.is_set():
            ticks.append(1)
            time.sleep(0.01)

    threads = [threading.Thread(target=reader), threading.Thread(target=ticker)]
    for thread in threads:
        thread.start()
    polling.set()
    result = daq.poll(1.0, 100, flat=True)
    done.set()
    for thread in threads:
        thread.join(60)
    assert failures == []
    assert reads == [1000.0] * 20
    # The ticker ran while the poll waited.
    assert len(ticks) >= 5
    assert len(result[SAMPLE]["timestamp"]) > 0


def dtype_table():
    """{result: {key: dtype}} from the table in docs/python.md."""
    with open(DOCS, encoding="utf-8") as docs:
        text = docs.read()
    table = text[text.index("| result | keys | dtype |"):]
    kinds, kind = {}, None
    for line in table.splitlines()[2:]:
        if not line.startswith("|"):
            break
        name, keys, dtype = (cell.strip() for cell in line.strip("|").split("|"))
        kind = name or kind
        for key in keys.split(", "):
            kinds.setdefault(kind, {})[key] = dtype
    return kinds


DTYPES = dtype_table()


def getting(path):
    def produce(daq, writer):
        daq.getAsEvent(path)
        return polled(daq, path)
    return produce


def streamed(path):
    def produce(daq, writer):
        daq.subscribe(path)
        return polled(daq, path)
    return produce


def scope_shot(daq, writer):
    writer.set_int("/dev2/scopes/0/enable", 1)
    try:
        daq.subscribe("/dev2/scopes/0/wave")
        return polled(daq, "/dev2/scopes/0/wave", recording_s=0.3)[-1]
    finally:
        writer.set_int("/dev2/scopes/0/enable", 0)


def vector_of(element_type, debug=False):
    def produce(daq, writer):
        dtype = np.dtype(DTYPES[f"vector of element type {element_type}"]["vector"])
        writer.set_vector(VECTOR, element_type, np.zeros(3, dtype).tobytes(), dtype.itemsize)
        daq._debug = debug
        daq.getAsEvent(VECTOR)
        return polled(daq, VECTOR)[0]
    return produce


def chunk_header(daq, writer):
    node = tn.from_event(3, 1, bytes(64))
    node.set_header(flags=0x38)
    return node.convert()["header"]


PRODUCERS = {
    "demodulator samples": streamed(SAMPLE),
    "single demodulator sample": lambda daq, writer: daq.getSample(SAMPLE),
    "double values": getting("/dev2/demods/0/rate"),
    "integer values": getting("/dev2/demods/0/order"),
    "complex values": getting("/dev2/qas/0/rotations/0"),
    "string values": getting("/dev2/awgs/0/sequencer/program"),
    "counter samples": streamed("/dev2/cnts/0/sample"),
    "trigger samples": streamed("/dev2/triggers/0/sample"),
    "scope shots": scope_shot,
    "vector with _debug": vector_of(5, debug=True),
    "header": chunk_header,
    **{f"vector of element type {t}": vector_of(t) for t in (0, 1, 2, 3, 4, 5, 7, 8)},
}


def test_the_dtype_table_names_every_result_the_tests_produce():
    assert sorted(DTYPES) == sorted(PRODUCERS)


@pytest.mark.parametrize("kind", sorted(DTYPES))
def test_arrays_have_the_dtypes_of_the_table(daq, writer, kind):
    result = PRODUCERS[kind](daq, writer)
    arrays = {key: str(value.dtype) for key, value in result.items()
              if isinstance(value, np.ndarray)}
    assert arrays == DTYPES[kind]
