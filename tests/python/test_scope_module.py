"""The scope module made through qvn.core against the simulated server: its
records in the pass-through and averaging modes, reads while executing and
after finish, and its saves read back with Python's csv and scipy.io.loadmat."""

import csv
import ctypes
import struct

import numpy as np
import pytest
import scipy.io

import c_module_api
import qvn.core as core
from simserver_process import start_server, stop_server, wait_for

WAVE = "/dev2345/scopes/0/wave"


@pytest.fixture(scope="module")
def port():
    process, port = start_server()
    yield port
    stop_server(process)


@pytest.fixture
def daq(port):
    daq = core.qvDAQServer("127.0.0.1", port, 6)
    daq.setInt("/dev2345/scopes/0/length", 4096)
    daq.setDouble("/dev2345/scopes/0/trigholdoff", 0.0)
    daq.setInt("/dev2345/scopes/0/enable", 1)
    yield daq
    daq.setInt("/dev2345/scopes/0/enable", 0)


def running(daq, settings, records=1):
    module = daq.scopeModule()
    module.set(settings)
    module.subscribe(WAVE)
    module.execute()
    assert wait_for(lambda: module.getInt("records") >= records)
    return module


def records(module):
    """The wave of every record read (a record is a list of its waves)."""
    return [record[-1] for record in module.read(True).get(WAVE, [])]


def test_pass_through_records_are_the_shots(daq):
    module = running(daq, [("mode", "passthrough"), ("historylength", 5)], records=2)
    shots = records(module)
    assert len(shots) >= 2
    for shot in shots:
        wave = np.asarray(shot["wave"]).ravel()
        assert wave.dtype == np.int16 and wave.size == 4096
        assert abs(int(np.max(np.abs(wave))) - 16384) < 200
        assert shot["channelscaling"][0] == np.float32(2.0**-15)
    module.clear()


def test_averaged_records_are_scaled_and_read_once(daq):
    module = running(daq, [("mode", 1), ("averager/weight", 1)])
    first = records(module)
    assert first and all(abs(np.max(np.abs(np.asarray(r["wave"]))) - 0.5) < 0.01 for r in first)
    stamps = {r["timestamp"] for r in first}
    module.finish()
    rest = records(module)
    # One-segment shots finish their records at once: none is read twice.
    assert not stamps & {r["timestamp"] for r in rest}
    assert records(module) == []
    module.clear()


@pytest.mark.parametrize("fileformat", [0, 1])
def test_saves_are_read_back(daq, tmp_path, fileformat):
    module = running(daq, [("mode", 0), ("save/directory", str(tmp_path)),
                           ("save/fileformat", fileformat), ("save/filename", "shots")])
    module.set("save/save", 1)
    assert wait_for(lambda: module.getInt("save/save") == 0)
    module.clear()
    if fileformat == 1:
        (data,) = [p for p in tmp_path.rglob("*.csv") if "header" not in p.name]
        with open(data, newline="") as f:
            rows = list(csv.reader(f, delimiter=";"))
        # A header line, then one line per record: its header fields, then its samples.
        assert rows[0][:2] == ["chunk", "timestamp"]
        assert len(rows) >= 2 and all(len(row) > 4096 for row in rows[1:])
    else:
        (mat,) = tmp_path.rglob("*.mat")
        content = scipy.io.loadmat(mat)
        assert any(not key.startswith("__") for key in content)


def tone(daq, channel, trigger, dt, count, bits):
    """The server's rounded tone of a channel at the first `count` samples
    after a trigger, as a signed value of `bits` bits."""
    clockbase = daq.getDouble("/dev2345/clockbase")
    frequency = daq.getDouble("/dev2345/oscs/%d/freq" % channel)
    tick = int(round(dt * clockbase))
    stamps = np.uint64(trigger) + np.arange(count, dtype=np.uint64) * np.uint64(tick)
    cycles = frequency * stamps.astype(np.float64) / clockbase
    return np.rint(2.0 ** (bits - 2) * np.sin(2 * np.pi * (cycles - np.floor(cycles))))


def finished_shots(daq, encoding, channels, length, segments, settings, count=2):
    """The finished records of a run (the open last one may be partial)."""
    daq.setInt("/dev2345/scopes/0/encoding", encoding)
    daq.setInt("/dev2345/scopes/0/channel", 3 if channels == 2 else 1)
    daq.setInt("/dev2345/scopes/0/length", length)
    daq.setInt("/dev2345/scopes/0/segments/count", segments)
    try:
        module = running(daq, settings, records=count)
        shots = [s for s in records(module) if s["header"]["flags"][0] & 1]
        module.clear()
    finally:
        for node, value in (("encoding", 2), ("channel", 1), ("segments/count", 1)):
            daq.setInt("/dev2345/scopes/0/" + node, value)
    assert shots
    return shots


def channel_rows(shot, channels):
    wave = np.asarray(shot["wave"])
    return wave if wave.shape[0] == channels else wave.T


# Encoding, channels, samples per channel, segments; the sample width follows
# from the encoding (12, 16 or 24 bits), its place in the word from the width.
FRAMES = [(2, 2, 2 ** 20, 1), (5, 1, 4096, 1), (6, 2, 4096, 3), (7, 1, 4096, 3)]
BITS = {2: 16, 5: 12, 6: 16, 7: 24}
WORD = {12: 16, 16: 16, 24: 32}


@pytest.mark.parametrize("encoding,channels,length,segments", FRAMES)
def test_pass_through_records_are_the_servers_tone(daq, encoding, channels, length, segments):
    shots = finished_shots(daq, encoding, channels, length, segments, [("mode", 0)])
    bits = BITS[encoding]
    extended = encoding >= 5
    for shot in shots[:3]:
        rows = channel_rows(shot, channels)
        assert rows.shape == (channels, length)
        for c in range(channels):
            want = tone(daq, c, shot["triggertimestamp"], shot["dt"], length, bits)
            got = rows[c].astype(np.int64) >> (WORD[bits] - bits)
            assert np.max(np.abs(got - want)) <= 1
        assert shot["channelscaling"][0] == np.float32(2.0 ** (1 - WORD[bits]))
        assert shot["channeloffset"][0] == (0.125 if extended else 0.0)
    # Each segment is a record of its own, numbered within its shot.
    numbers = [shot["segmentnumber"] for shot in shots]
    assert set(numbers) == set(range(segments))


@pytest.mark.parametrize("encoding,channels,length,segments", [(6, 2, 4096, 3), (7, 1, 4096, 1)])
def test_averaged_records_of_one_shot_are_the_scaled_tone(daq, encoding, channels, length,
                                                          segments):
    shots = finished_shots(daq, encoding, channels, length, segments,
                           [("mode", 1), ("averager/weight", 1)], count=3)
    bits = BITS[encoding]
    # The first record may have begun in the middle of a shot, its first segments zero.
    assert len(shots) >= 2
    for shot in shots[1:3]:
        rows = channel_rows(shot, channels)
        assert rows.shape == (channels, segments * length)
        # The record's stamp is its last segment's; the segments ran back to back.
        first = shot["triggertimestamp"] - (segments - 1) * length * int(
            round(shot["dt"] * daq.getDouble("/dev2345/clockbase")))
        for c in range(channels):
            want = tone(daq, c, first, shot["dt"], segments * length, bits)
            want = want * 2.0 ** (2 - bits) / 2 + (0.125, -0.25)[c]
            np.testing.assert_allclose(rows[c], want, rtol=0, atol=2.0 ** (2 - bits) + 1e-6)


def test_c_callers_read_the_records_as_scope_events(daq, port):
    lib = c_module_api.library()
    daq.setInt("/dev2345/scopes/0/encoding", 7)
    conn = None
    try:
        conn, module = c_module_api.open_module(lib, port, "scopeModule")
        assert lib.qvAPIModSetIntegerData(conn, module, b"mode", 0) == 0
        assert lib.qvAPIModSubscribe(conn, module, WAVE.encode()) == 0
        assert lib.qvAPIModExecute(conn, module) == 0
        count = ctypes.c_int64()
        assert wait_for(lambda: lib.qvAPIModGetInteger(conn, module, b"records",
                                                       ctypes.byref(count)) == 0
                        and count.value >= 2)
        assert lib.qvAPIModRead(conn, module, b"") == 0
        # The read lists the parameters too; the wave's node is selected once found.
        _, chunks = c_module_api.select_node(lib, conn, module, WAVE)
        assert chunks >= 1
        event = ctypes.c_void_p()
        assert lib.qvAPIModGetChunk(conn, module, 0, ctypes.byref(event)) == 0
        # The event's head, then a QVScopeWave head of 376 bytes and its 32-bit samples.
        head = ctypes.string_at(event.value, 472 + 376)
        value_type, count = struct.unpack_from("<II", head, 16)
        assert (value_type, count) == (36, 1)
        wave = head[472:]
        trigger, dt = struct.unpack_from("<Qd", wave, 8)
        scaling = struct.unpack_from("<f", wave, 44)[0]
        sampleformat, samplecount = struct.unpack_from("<BI", wave, 83)
        offset = struct.unpack_from("<d", wave, 88)[0]
        assert (sampleformat, samplecount, scaling, offset) == (1, 4096, 2.0 ** -31, 0.125)
        samples = np.frombuffer(ctypes.string_at(event.value + 472 + 376, 4 * 4096), np.int32)
        want = tone(daq, 0, trigger, dt, 4096, 24)
        assert np.max(np.abs((samples.astype(np.int64) >> 8) - want)) <= 1
        assert lib.qvAPIModEventDeallocate(conn, module, event) == 0
        assert lib.qvAPIModClear(conn, module) == 0
    finally:
        daq.setInt("/dev2345/scopes/0/encoding", 2)
        if conn:
            lib.qvAPIDestroy(conn)
