"""Setting nodes from Python values, subscriptions and session commands of
qvDAQServer against the simulated server; every set is read back from it."""

import re
import threading
import time

import numpy as np
import pytest

import qvn.core as core
from simserver_process import start_server, stop_server

errors = core.errors

FREQ = "/dev2345/oscs/0/freq"          # double, clamped to [0, 5e6]
ORDER = "/dev2345/demods/0/order"      # integer, clamped to [1, 8]
OUTPUT = "/dev2345/dios/0/output"      # integer, any value
ROTATION = "/dev2345/qas/0/rotations/0"  # complex
PROGRAM = "/dev2345/awgs/0/sequencer/program"  # text
WAVE = "/dev2345/awgs/0/waveform/waves/0"      # vector
SAMPLES = [f"/dev2345/demods/{i}/sample" for i in range(4)]
LOG_ALL = 0xFFFFFFFF


@pytest.fixture(scope="module")
def port():
    process, port = start_server()
    yield port
    stop_server(process)


@pytest.fixture
def daq(port):
    return core.qvDAQServer("127.0.0.1", port, 6)


@pytest.fixture(scope="module")
def capnp_port():
    """The orchestrator's port, whose kernels speak Cap'n Proto."""
    process, _ = start_server("--capnp")
    orchestrator = int(process.stdout.readline().split()[1])
    yield orchestrator
    stop_server(process)


@pytest.fixture(params=["binmsg", "capnp"])
def any_daq(request):
    return core.qvDAQServer("127.0.0.1", request.getfixturevalue(
        "port" if request.param == "binmsg" else "capnp_port"), 6)


@pytest.fixture
def command_log(daq, tmp_path):
    """The lines of the command log that the calls of the test wrote."""
    path = tmp_path / "commands.py"
    daq.logOn(LOG_ALL, str(path))

    def lines():
        daq.logOff()
        return [line for line in path.read_text().splitlines()
                if line.startswith(("daq.set", " ")) or line.endswith("])")]
    return lines


def wave(daq):
    """The vector of the wave node as the server holds it."""
    return daq.get(WAVE, flat=True)[WAVE][0]["vector"]


CLASSIFIED = [
    (True, ORDER, "setInt", "getInt", 1),
    (7, OUTPUT, "setInt", "getInt", 7),
    (np.int16(-3), OUTPUT, "setInt", "getInt", -3),
    (1.5, FREQ, "setDouble", "getDouble", 1.5),
    (np.float32(2), FREQ, "setDouble", "getDouble", 2.0),
    (1j, ROTATION, "setComplex", "getComplex", 1j),
    # A NumPy complex scalar also converts to float, losing its imaginary part.
    (np.complex64(1 + 2j), ROTATION, "setComplex", "getComplex", 1 + 2j),
    ("text", PROGRAM, "setString", "getString", "text"),
]


@pytest.mark.parametrize("value, path, command, read, expected", CLASSIFIED)
def test_set_classifies_the_value(daq, command_log, value, path, command, read, expected):
    daq.set(path, value)
    assert getattr(daq, read)(path) == expected
    assert command_log()[0].startswith(f"daq.{command}('{path}', ")


@pytest.mark.parametrize("value, dtype", [
    (np.array([1.0]), np.float64),
    (b"abc", np.uint8),
])
def test_set_sends_arrays_and_bytes_as_vectors(daq, value, dtype):
    daq.set(WAVE, value)
    got = wave(daq)
    assert got.dtype == dtype and got.tobytes() == bytes(value)


def test_set_refuses_a_python_list_and_objects_without_length(daq):
    with pytest.raises(errors.CoreError, match="^Illegal type$"):
        daq.set(WAVE, [1, 2, 3])
    with pytest.raises(TypeError, match="has no len"):
        daq.set(WAVE, None)
    # Beyond 64 bits, and the same in a list: the binding's cast error.
    with pytest.raises(RuntimeError, match=r"^Unable to cast Python instance"):
        daq.set(OUTPUT, 2 ** 70)
    with pytest.raises(RuntimeError, match=r"^Unable to cast Python instance"):
        daq.set([(OUTPUT, 2 ** 70)])


# Every NumPy element type by its type number, and the element type the
# server receives: integers by size, signed and unsigned alike.
DTYPES = [
    (np.byte, np.uint8), (np.ubyte, np.uint8), (np.short, np.uint16), (np.ushort, np.uint16),
    (np.intc, np.uint32), (np.uintc, np.uint32), (np.int_, np.uint64), (np.uint, np.uint64),
    (np.longlong, np.uint64), (np.ulonglong, np.uint64), (np.single, np.float32),
    (np.double, np.float64), (np.csingle, np.complex64), (np.cdouble, np.complex128),
]


@pytest.mark.parametrize("sent, received", DTYPES)
def test_vector_element_types_follow_kind_and_size(daq, sent, received):
    array = np.array([-1, 2, 3], dtype=sent) if np.dtype(sent).kind == "i" else np.arange(1, 4, dtype=sent)
    daq.setVector(WAVE, array)
    got = wave(daq)
    assert got.dtype == received
    assert got.tobytes() == array.tobytes()


@pytest.mark.parametrize("array, message", [
    (np.zeros((2, 2)), r"^Illegal number of dimensions in array \(ndim != 1\)$"),
    (np.zeros(6)[::2], "^Numpy array must be contiguous in memory$"),
    (np.zeros(3, ">f8"), "^Numpy array must be in native byte order, not '>f8'$"),
    (np.zeros(3, bool), "^Illegal numpy array type$"),
    (np.zeros(3, np.float16), "^Illegal numpy array type$"),
    (np.zeros(3, np.longdouble), "^Illegal numpy array type$"),
    (np.zeros(3, np.clongdouble), "^Illegal numpy array type$"),
    (np.array([None, 1]), "^Illegal numpy array type$"),
    (np.array([b"a", b"b"]), "^Illegal numpy array type$"),
    (np.array(["a", "b"]), "^Illegal numpy array type$"),
])
def test_refused_arrays_leave_the_node_unchanged(daq, array, message):
    daq.setVector(WAVE, np.array([4.0, 5.0]))
    for setter in (daq.setVector, daq.set):
        with pytest.raises(errors.CoreError, match=message):
            setter(WAVE, array)
        with pytest.raises(errors.CoreError, match=message):
            daq.set([(WAVE, array)])
    assert wave(daq).tolist() == [4.0, 5.0]


@pytest.mark.parametrize("text", ["abc", "h\u00e9llo \u20ac \U0001F600"])
def test_str_as_vector_sends_all_of_its_utf8_bytes(daq, command_log, text):
    daq.setVector(WAVE, text)
    assert wave(daq) == text
    assert command_log() == [f"daq.setVector('{WAVE}', vector_asciiz_{len(text.encode())})"]


def test_str_with_nul_is_whole_alone_and_cut_in_a_list(daq):
    daq.set(PROGRAM, "a\0b")
    assert daq.getString(PROGRAM) == "a\0b"
    daq.set([(PROGRAM, "c\0d")])
    assert daq.getString(PROGRAM) == "c"
    daq.set([(PROGRAM, "e\0f"), (ORDER, 2)])
    assert daq.getString(PROGRAM) == "e"


def test_str_in_a_list_leaves_out_unpaired_surrogates(daq):
    # Two surrogates that pair up are one character; a lone one is skipped.
    daq.set([(PROGRAM, "a\ud800b\udc00\ud83d\ude00\udbff")])
    assert daq.getString(PROGRAM) == "ab\U0001F600"
    daq.set([(PROGRAM, "\udfff\u00e9"), (ORDER, 2)])
    assert daq.getString(PROGRAM) == "\u00e9"


def test_typed_setters_and_their_read_back(daq):
    daq.setDouble(FREQ, 1234.5)
    daq.setInt(OUTPUT, -9)
    daq.setComplex(ROTATION, 0.5 - 2j)
    assert (daq.getDouble(FREQ), daq.getInt(OUTPUT), daq.getComplex(ROTATION)) == (1234.5, -9, 0.5 - 2j)
    for setter, value, expected in [
        (daq.setString, "s\u00e9t", "s\u00e9t"), (daq.setString, b"raw", "raw"),
        (daq.setByte, "byt\u00e9", "byt\u00e9"), (daq.setByte, b"\x01\x02", "\x01\x02"),
        (daq.syncSetString, "synced", "synced"),
    ]:
        assert setter(PROGRAM, value) is None
        assert daq.getString(PROGRAM) == expected
    with pytest.raises(TypeError):
        daq.setInt(OUTPUT, 1.5)
    with pytest.raises(TypeError):
        daq.setDouble(FREQ, "1")


def test_synchronous_setters_return_the_clamped_values(daq):
    assert daq.syncSetDouble(FREQ, 1e9) == 5e6
    assert daq.syncSetInt(ORDER, 100) == 8
    assert daq.syncSetInt(ORDER, 3) == 3
    assert (daq.getDouble(FREQ), daq.getInt(ORDER)) == (5e6, 3)


def test_asynchronous_setters_return_before_the_reply():
    process, port = start_server("--reply-delay", "1000")
    try:
        daq = core.qvDAQServer("127.0.0.1", port, 6)
        start = time.monotonic()
        daq.asyncSetDouble(FREQ, 9.0)
        daq.asyncSetInt(ORDER, 5)
        daq.asyncSetString(PROGRAM, "later")
        # Any one of them waiting for its reply would take a whole second.
        assert time.monotonic() - start < 1.0
        assert (daq.getDouble(FREQ), daq.getInt(ORDER), daq.getString(PROGRAM)) == (9.0, 5, "later")
    finally:
        stop_server(process)


def test_lists_of_none_and_one_pair_run_without_transaction(daq, command_log):
    daq.set([])
    daq.setDeprecated([])
    daq.set([(OUTPUT, 11)])
    # A single pair may name a reset node: the server refuses it, not the list.
    with pytest.raises(errors.NotFoundError, match="/dev2345/system/shutdown"):
        daq.set([("/dev2345/system/shutdown", 1)])
    assert daq.getInt(OUTPUT) == 11
    assert command_log() == [f"daq.setInt('{OUTPUT}', 11)", "daq.setInt('/dev2345/system/shutdown', 1)"]


def test_several_pairs_go_in_one_transaction(daq, command_log):
    daq.set([(FREQ, 250.0), (["/dev2345", "/dios/0/output"], 12), (ROTATION, 3j), [PROGRAM, "txn"],
             (WAVE, np.array([1, 2], np.uint16))])
    assert (daq.getDouble(FREQ), daq.getInt(OUTPUT), daq.getComplex(ROTATION)) == (250.0, 12, 3j)
    assert daq.getString(PROGRAM) == "txn"
    assert wave(daq).tolist() == [1, 2]
    lines = command_log()
    assert lines[0].startswith(f"daq.set([['{FREQ}', 250]") and lines[-1].endswith("]])")
    assert not any(line.startswith("daq.set") for line in lines[1:])


@pytest.mark.parametrize("reset_path", [
    "/dev2345/system/shutdown", "/DEV2345/System/ShutDown/", " /dev2345/raw/system/restart ",
    "dev2345/system/shutdown", ["/dev2345", "/system/shutdown"],
])
def test_reset_nodes_are_refused_before_anything_is_set(daq, command_log, reset_path):
    daq.setInt(OUTPUT, 1)
    with pytest.raises(ValueError) as caught:
        daq.set([(OUTPUT, 2), (reset_path, 1)])
    assert str(caught.value) == ("Nodes that trigger a device reset may not be set within a "
                                 "transaction. ")
    assert daq.getInt(OUTPUT) == 1
    assert command_log() == [f"daq.setInt('{OUTPUT}', 1)"]
    # Without a transaction the rule does not apply: the server refuses the path.
    with pytest.raises(errors.CoreError):
        daq.setDeprecated([(OUTPUT, 2), (reset_path, 1)])
    assert daq.getInt(OUTPUT) == 2


NOT_ITERABLE = (TypeError, "^Object of type 'int' is not an instance of 'iterable'$")
NO_PAIR = (errors.CoreError, "^Path and value must form a pair in the list.$")


@pytest.mark.parametrize("items, by_set, by_set_deprecated", [
    ([1], NOT_ITERABLE, NOT_ITERABLE),
    # Several items are checked for their length before anything else.
    ([(OUTPUT, 1), 1], (TypeError, "has no len"), NOT_ITERABLE),
    ([(OUTPUT, 1, 2)], NO_PAIR, NO_PAIR),
    ([(OUTPUT, 1), (FREQ, 1, 2)], NO_PAIR, NO_PAIR),
])
def test_malformed_items_set_nothing(daq, items, by_set, by_set_deprecated):
    daq.setInt(OUTPUT, 5)
    for setter, (error, message) in ((daq.set, by_set), (daq.setDeprecated, by_set_deprecated)):
        with pytest.raises(error, match=message):
            setter(items)
    assert daq.getInt(OUTPUT) == 5


def test_a_value_that_fails_to_convert_sets_nothing(daq, command_log):
    daq.setInt(OUTPUT, 5)
    with pytest.raises(TypeError, match="has no len"):
        daq.set([(OUTPUT, 6), (FREQ, object())])
    assert daq.getInt(OUTPUT) == 5
    assert command_log() == [f"daq.setInt('{OUTPUT}', 5)"]


def test_a_failing_pair_ends_the_transaction(daq, command_log):
    daq.setInt(OUTPUT, 5)
    with pytest.raises(errors.CoreError, match="'/dev2345/bad path' is an illegal node path"):
        daq.set([(OUTPUT, 6), ("/dev2345/bad path", 1), (FREQ, 77.0)])
    # An open transaction would hold this set back until the reply times out.
    daq.setDouble(FREQ, 78.0)
    assert (daq.getInt(OUTPUT), daq.getDouble(FREQ)) == (6, 78.0)
    lines = command_log()
    assert lines[1].startswith(f"daq.set([['{OUTPUT}', 6]") and lines[1].endswith("]])")
    assert lines[2] == f"daq.setDouble('{FREQ}', 78)"
    with pytest.raises(errors.CoreError, match="illegal node path"):
        daq.setDeprecated([(OUTPUT, 7), ("/dev2345/bad path", 1), (FREQ, 79.0)])
    assert (daq.getInt(OUTPUT), daq.getDouble(FREQ)) == (7, 78.0)


def test_no_other_set_lands_inside_a_transaction(daq, command_log):
    failures = []
    items = [(FREQ, 100.0 + i) if i % 2 else (OUTPUT, i) for i in range(100)]
    # On a loaded machine the lists could all land before a single set was made.
    singles_began = threading.Event()

    def lists():
        try:
            singles_began.wait()
            for _ in range(20):
                daq.set(items)
        except Exception as error:  # noqa: BLE001
            failures.append(error)

    thread = threading.Thread(target=lists)
    thread.start()
    daq.setInt(ORDER, 2)
    singles = 1
    singles_began.set()
    while thread.is_alive():
        daq.setInt(ORDER, 2)
        singles += 1
    thread.join()
    assert failures == []
    lines = command_log()
    opened = [i for i, line in enumerate(lines) if line.startswith("daq.set([")]
    assert len(opened) == 20 and singles > 0
    for start in opened:
        assert all(line.startswith(" ") for line in lines[start + 1:start + 100])
        assert lines[start + 99].endswith("]])")


def test_subscribe_and_unsubscribe_take_paths_and_sequences(daq):
    def subscribed():
        return daq.listNodes("/dev2345/demods", recursive=True, leavesonly=True, subscribedonly=True)

    daq.subscribe(SAMPLES[0])
    assert subscribed() == [SAMPLES[0]]
    daq.subscribe([])
    daq.subscribe([SAMPLES[1].encode(), SAMPLES[2]])
    assert subscribed() == SAMPLES[:3]
    daq.unsubscribe(np.array(SAMPLES[:2]))
    assert subscribed() == [SAMPLES[2]]
    with pytest.raises(errors.CoreError, match="^Illegal type$"):
        daq.subscribe([SAMPLES[3], 5])
    assert subscribed() == SAMPLES[2:]
    with pytest.raises(TypeError, match="has no len"):
        daq.subscribe(5)
    with pytest.raises(errors.CoreError, match="^Illegal type$"):
        daq.unsubscribe((SAMPLES[2], np.array([SAMPLES[3]])))
    daq.unsubscribe("/dev2345/demods/*/sample")
    assert subscribed() == []


def test_sync_update_and_program(daq, tmp_path):
    daq.sync()
    daq.update()
    with pytest.raises(errors.CoreError, match="^Can't read mem file .*missing.mem. IO error.$"):
        daq.programRT("dev2345", str(tmp_path / "missing.mem"))
    daq.disconnect()
    # Once the session is not connected, update and disconnectDevice do nothing.
    daq.update()
    daq.disconnectDevice("dev2345")
    with pytest.raises(errors.ConnectionError):
        daq.sync()


def test_a_list_with_a_missing_node_fails_as_a_single_set_does(daq):
    missing = "/dev2345/oscs/0/nosuchnode"
    with pytest.raises(errors.NotFoundError, match=missing):
        daq.set(missing, 1.0)
    # The server answers each set of the transaction; the missing node's
    # answer was read by nobody and the list reported success.
    with pytest.raises(errors.NotFoundError, match=missing):
        daq.set([(FREQ, 81.0), (missing, 1.0), (ORDER, 3)])
    assert (daq.getDouble(FREQ), daq.getInt(ORDER)) == (81.0, 3)
    daq.set([(FREQ, 82.0), (ORDER, 4)])
    assert (daq.getDouble(FREQ), daq.getInt(ORDER)) == (82.0, 4)


REFUSED_PAIRS = [
    (ORDER, "3"),                                 # the status word: type mismatch
    (WAVE, "abc"),
    ("/dev2345/oscs/0/nosuchnode", "on"),         # the status word: no node
    ("/dev2345/oscs/0/nosuchnode", 1.0),          # the count of nodes: none
    ("/dev2345/features/serial", "dev1"),         # an error reply: read-only
    (ORDER, 1 + 2j),
    (ORDER, np.array([1.0, 2.0])),
]


@pytest.mark.parametrize("path, value", REFUSED_PAIRS)
def test_a_list_raises_the_refusal_of_a_pair_as_the_pair_alone_does(any_daq, path, value):
    # A type mismatch in a list was dropped: the list returned without an
    # error and the value was not set. Over Cap'n Proto a text in a list went
    # as a byte vector: the wave node took its bytes, the order node was
    # refused for a vector.
    daq = any_daq
    with pytest.raises(errors.CoreError) as alone:
        daq.set(path, value)
    for pairs in ([(path, value), ("/dev2345/demods/1/rate", 500.0)], [(path, value)]):
        with pytest.raises(errors.CoreError) as listed:
            daq.set(pairs)
        assert (type(listed.value), str(listed.value)) == (type(alone.value), str(alone.value))


def test_a_text_in_a_list_is_set_as_the_text_alone_is(any_daq):
    # Over Cap'n Proto a text in a list went as a byte vector, which a text
    # node refused.
    daq = any_daq
    for pairs in ([(PROGRAM, "listed"), (ORDER, 2)], [(PROGRAM, "alone")]):
        daq.set(pairs)
        assert daq.getString(PROGRAM) == pairs[0][1]


def test_a_path_with_a_non_ascii_character_is_a_core_error(daq):
    # The error named the first byte of the character only, which Python
    # could not decode: UnicodeDecodeError hid the error.
    with pytest.raises(errors.CoreError, match="'ä' is disallowed"):
        daq.getDouble("/dev2345/oscs/0/fräq")
    with pytest.raises(errors.CoreError, match="'€' is disallowed"):
        daq.set([(FREQ, 1.0), ("/dev2345/€", 2.0)])


def test_a_save_directory_holding_a_nul_is_refused_not_cut(daq, tmp_path):
    module = daq.dataAcquisitionModule()
    try:
        module.set("save/directory", str(tmp_path))
        # The folder name went to the system cut at the NUL: files landed
        # in another folder.
        cut = re.escape(str(tmp_path / "a"))
        # The module takes parameter sets on its own thread: the refusal
        # reaches the caller by the next call at the latest.
        with pytest.raises(errors.InvalidArgumentError, match=f"holds a NUL character after '{cut}'"):
            module.set("save/directory", str(tmp_path / "a") + "\0b")
            module.getString("save/directory")
        assert module.getString("save/directory") == str(tmp_path)
    finally:
        module.clear()
