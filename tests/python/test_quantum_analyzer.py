"""The quantum analyzer module against the simulated server: a second client
writes complex vectors into a vector node the module subscribed to, and each
record must hold NumPy's shift, rotation and scaling of what was written."""

import csv
import ctypes
import time

import numpy as np
import pytest

import c_module_api
import qvn.core as core
from simserver_process import start_server, stop_server, wait_for
from wire_writer import WireWriter

VECTOR = "/dev2/awgs/0/waveform/waves/0"
SETTINGS = {"shifti": 0.25, "shiftq": -0.5, "rotation": 30.0, "scalingi": 2.0, "scalingq": 0.5}


@pytest.fixture(scope="module")
def port():
    process, port = start_server("--devices", "dev2")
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


def write(writer, values):
    values = np.asarray(values, dtype=np.complex128)
    writer.set_vector(VECTOR, 8, values.tobytes(), 16)


def transformed(values, shifti=0.0, shiftq=0.0, rotation=0.0, scalingi=1.0, scalingq=1.0):
    h = (np.real(values) + shifti) + 1j * (np.imag(values) + shiftq)
    rotated = h * np.exp(1j * np.deg2rad(rotation))
    return scalingi * rotated.real + 1j * scalingq * rotated.imag


def records(read):
    """The vectors of each record read, oldest first."""
    return [[wave["vector"] for wave in record] for record in read.get(VECTOR, [])]


def running(daq, writer, first, **settings):
    """A module that has taken `first` as its first record."""
    write(writer, first)
    module = daq.quantumAnalyzerModule()
    module.set(list(settings.items()))
    module.subscribe(VECTOR)
    module.execute()
    return module


def collect(module, got, finished_seen):
    """Reads once; every record but the last is finished and must come only once.
    Records are keyed by their vector's length (the written vectors differ)."""
    recs = records(module.read(True))
    for index, vectors in enumerate(recs):
        key = len(vectors[0])
        if index < len(recs) - 1:
            assert key not in finished_seen, "a finished record was read twice"
            finished_seen.add(key)
        got[key] = vectors
    return len(got)


def test_records_are_the_transforms_of_the_written_vectors(daq, writer):
    rng = np.random.default_rng(5)
    # The first is larger than one block of the server's vector frames.
    written = [rng.normal(size=40000) + 1j * rng.normal(size=40000),
               np.array([1 + 0j, 0.5 - 2j]), np.arange(7) * (1 - 1j)]
    module = running(daq, writer, written[0], **SETTINGS)
    got, finished_seen = {}, set()
    assert wait_for(lambda: collect(module, got, finished_seen) >= 1)
    for count, values in enumerate(written[1:], start=2):
        time.sleep(0.05)
        write(writer, values)
        assert wait_for(lambda: collect(module, got, finished_seen) >= count)
    for values in written:
        want = transformed(values, **SETTINGS)
        for vector in got[len(values)]:
            np.testing.assert_allclose(vector, want, rtol=0, atol=1e-12 * np.abs(want).max())
    module.finish()
    # After finishing a read takes everything left: the last record, once.
    (last,) = records(module.read(True))
    assert len(last[0]) == 7
    assert records(module.read(True)) == []
    module.clear()


def test_records_are_read_after_the_server_went_away():
    process, port = start_server("--devices", "dev2")
    try:
        daq = core.qvDAQServer("127.0.0.1", port, 6)
        writer = WireWriter(port)
        module = running(daq, writer, np.arange(5) * (1 + 1j))
        got, finished_seen = {}, set()
        assert wait_for(lambda: collect(module, got, finished_seen) >= 1)
        write(writer, np.arange(7) * (1 + 1j))
        # The open record is read as a copy and stays with the module.
        assert wait_for(lambda: collect(module, got, finished_seen) >= 2)
        writer.close()
    finally:
        process.kill()
        process.wait(timeout=30)
    # Every read raised "Cannot run the command 'read'" once the loss was
    # raised: the records the module held were lost with its worker.
    with pytest.raises(core.errors.CoreError):
        for _ in range(100000):
            module.progress()
    assert [len(vectors[0]) for vectors in records(module.read(True))] == [7]
    assert records(module.read(True)) == []
    module.clear()


def test_a_new_parameter_adds_a_copy_to_the_open_record(daq, writer):
    module = running(daq, writer, [1 + 0j], rotation=90.0)
    assert wait_for(lambda: bool(records(module.read(True))))
    module.set("shifti", 1.0)
    assert wait_for(lambda: [len(r) for r in records(module.read(True))] == [2])
    (record,) = records(module.read(True))
    np.testing.assert_allclose(record[0], [1j], atol=1e-12)
    np.testing.assert_allclose(record[1], [2j], atol=1e-12)
    module.clear()


def test_history_length_and_clear_history(daq, writer):
    module = running(daq, writer, [0j], historylength=3)
    for i in range(1, 5):
        time.sleep(0.05)
        write(writer, [complex(i, 0)])
    time.sleep(1.0)
    module.finish()
    kept = records(module.read(True))
    assert [r[0][0].real for r in kept] == [2.0, 3.0, 4.0]
    assert module.getInt("historylength") == 3
    module.set("historylength", 2 ** 40)
    assert module.getInt("historylength") == 2 ** 32 - 1
    # Clearing while finished keeps the records and reads back 0.
    module.set("clearhistory", 1)
    assert module.getInt("clearhistory") == 0
    module.clear()


def test_saved_records_are_read_by_csv(daq, writer, tmp_path):
    module = running(daq, writer, [1 + 2j, 3 - 4j], **{"save/directory": str(tmp_path),
                                                        "save/fileformat": 1,
                                                        "save/filename": "qa"})
    time.sleep(0.3)
    module.set("save/save", 1)
    assert wait_for(lambda: module.getInt("save/save") == 0)
    module.clear()
    (data,) = [p for p in tmp_path.rglob("*.csv") if "header" not in p.name]
    with open(data, newline="") as f:
        rows = list(csv.reader(f, delimiter=";"))
    assert rows[0][:4] == ["chunk", "timestamp", "size", "vector"]
    assert rows[1][2] == "2"
    values = [complex(*map(float, v.strip("()").split(","))) for v in rows[1][3:]]
    assert values == [1 + 2j, 3 - 4j]


def test_c_callers_make_the_module_by_name(port, writer):
    lib = c_module_api.library()
    conn, module = c_module_api.open_module(lib, port, "quantumAnalyzerModule")
    assert lib.qvAPIModSetIntegerData(conn, module, b"historylength", 2 ** 40) == 0
    value = ctypes.c_int64()
    assert lib.qvAPIModGetInteger(conn, module, b"historylength", ctypes.byref(value)) == 0
    assert value.value == 2 ** 32 - 1
    assert lib.qvAPIModSetDoubleData(conn, module, b"rotation", 45.0) == 0
    write(writer, [1j])
    assert lib.qvAPIModSubscribe(conn, module, VECTOR.encode()) == 0
    assert lib.qvAPIModExecute(conn, module) == 0
    path = ctypes.create_string_buffer(256)
    value_type, chunks = ctypes.c_int(), ctypes.c_uint64()

    def listed():
        assert lib.qvAPIModRead(conn, module, b"") == 0
        while lib.qvAPIModNextNode(conn, module, path, 256, ctypes.byref(value_type),
                                   ctypes.byref(chunks)) == 0:
            if path.value.decode().lower() == VECTOR:
                return value_type.value == 67 and chunks.value == 1
        return False

    assert wait_for(listed)
    assert lib.qvAPIModClear(conn, module) == 0
    assert lib.qvAPIDestroy(conn) == 0
