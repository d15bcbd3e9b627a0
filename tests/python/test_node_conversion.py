"""Node data converted to Python objects, against an independent decode.

qvn_testnodes (tests/tools/testnodes_module.cpp) builds nodes from event bytes
with the node data model and converts them with the library's conversions;
here the same bytes are decoded with NumPy structured dtypes."""

import os
import sys

import numpy as np
import pytest

sys.path.insert(0, os.path.join(os.environ.get("QVN_BUILD_DIR", "build"), "tests", "tools"))
import qvn_testnodes as tn  # noqa: E402

U8, U4, I4, I8, F8 = "<u8", "<u4", "<i4", "<i8", "<f8"

# value type: (event record dtype, [(key, dtype, record field)], ends with "time")
RECORDS = {
    3: (
        [("timestamp", U8), ("x", F8), ("y", F8), ("frequency", F8), ("phase", F8),
         ("dio", U4), ("trigger", U4), ("auxin0", F8), ("auxin1", F8)],
        [("timestamp", "uint64", "timestamp"), ("x", "float64", "x"), ("y", "float64", "y"),
         ("frequency", "float64", "frequency"), ("phase", "float64", "phase"),
         ("dio", "uint32", "dio"), ("trigger", "uint32", "trigger"),
         ("auxin0", "float64", "auxin0"), ("auxin1", "float64", "auxin1")],
        True,
    ),
    5: (
        [("timestamp", U8), ("ch0", F8), ("ch1", F8)],
        [("timestamp", "uint64", "timestamp"), ("auxin0", "float64", "ch0"),
         ("auxin1", "float64", "ch1")],
        True,
    ),
    6: (
        [("timestamp", U8), ("bits", U4), ("reserved", U4)],
        [("timestamp", "uint64", "timestamp"), ("dio", "uint32", "bits")],
        True,
    ),
    68: (
        [("timestamp", U8), ("realz", F8), ("imagz", F8), ("frequency", F8), ("phase", F8),
         ("flags", U4), ("trigger", U4), ("param0", F8), ("param1", F8), ("drive", F8),
         ("bias", F8)],
        [("timestamp", "uint64", "timestamp"), ("z", "complex128", ("realz", "imagz")),
         ("frequency", "float64", "frequency"), ("phase", "float64", "phase"),
         ("flags", "uint32", "flags"), ("trigger", "uint32", "trigger"),
         ("param0", "float64", "param0"), ("param1", "float64", "param1"),
         ("drive", "float64", "drive"), ("bias", "float64", "bias")],
        True,
    ),
    46: (
        [("timestamp", U8), ("counter", U4), ("trigger", U4)],
        [("timestamp", "uint64", "timestamp"), ("counter", "int32", "counter"),
         ("trigger", "int32", "trigger")],
        False,
    ),
    47: (
        [("timestamp", U8), ("sampletick", U8), ("trigger", U4), ("missedtriggers", U4),
         ("awgtrigger", U4), ("dio", U4), ("sequenceindex", U4), ("reserved", U4)],
        [("timestamp", "uint64", "timestamp"), ("sampletick", "uint64", "sampletick"),
         ("trigger", "uint32", "trigger"), ("missedtriggers", "uint32", "missedtriggers"),
         ("awgtrigger", "uint32", "awgtrigger"), ("dio", "uint32", "dio"),
         ("sequenceindex", "uint32", "sequenceindex")],
        False,
    ),
    34: (
        [("timestamp", U8), ("real", F8), ("imag", F8)],
        [("timestamp", "uint64", "timestamp"), ("value", "complex128", ("real", "imag"))],
        False,
    ),
    32: (
        [("timestamp", U8), ("value", F8)],
        [("timestamp", "uint64", "timestamp"), ("value", "float64", "value")],
        False,
    ),
    33: (
        [("timestamp", U8), ("value", I8)],
        [("timestamp", "uint64", "timestamp"), ("value", "int64", "value")],
        False,
    ),
}


def random_records(dtype, count, seed):
    """Records with increasing time stamps and every other field random."""
    rng = np.random.default_rng(seed)
    records = np.zeros(count, dtype=np.dtype(dtype))
    for name in records.dtype.names:
        kind = records.dtype[name]
        if name == "timestamp":
            records[name] = 1000 + 8 * np.arange(count, dtype=np.uint64)
        elif kind.kind == "f":
            records[name] = rng.normal(0.0, 1e3, count)
        else:
            records[name] = rng.integers(0, np.iinfo(kind).max, count, dtype=kind, endpoint=True)
    return records


def expected_column(records, source, dtype):
    if isinstance(source, tuple):
        return records[source[0]] + 1j * records[source[1]]
    return records[source].astype(dtype)


@pytest.mark.parametrize("value_type", sorted(RECORDS))
def test_column_arrays_match_the_event_bytes(value_type):
    dtype, columns, with_time = RECORDS[value_type]
    records = random_records(dtype, 7, seed=value_type)
    result = tn.from_event(value_type, len(records), records.tobytes()).convert()
    keys = [key for key, _, _ in columns] + (["time"] if with_time else [])
    assert list(result) == keys
    for key, array_dtype, source in columns:
        assert result[key].dtype == np.dtype(array_dtype), key
        assert result[key].shape == (7,), key
        np.testing.assert_array_equal(result[key], expected_column(records, source, array_dtype))
    if with_time:
        assert list(result["time"]) == ["trigger", "dataloss", "blockloss", "ratechange",
                                        "invalidtimestamp", "mindelta"]


def test_counter_and_trigger_words_keep_their_specified_signedness():
    counter = np.zeros(1, np.dtype(RECORDS[46][0]))
    counter["counter"] = 4294967295
    assert tn.from_event(46, 1, counter.tobytes()).convert()["counter"][0] == -1
    trigger = np.zeros(1, np.dtype(RECORDS[47][0]))
    trigger["dio"] = 4294967295
    assert tn.from_event(47, 1, trigger.tobytes()).convert()["dio"][0] == 4294967295


def demod_node(count, seed=1):
    records = random_records(RECORDS[3][0], count, seed)
    return tn.from_event(3, count, records.tobytes()), records


def large_demod_node(count, seed):
    records = random_records(RECORDS[3][0], count, seed=seed)
    node = tn.from_event(3, 65536, records[:65536].tobytes())
    for start in range(65536, len(records), 65536):
        part = records[start:start + 65536]
        node.append(3, len(part), part.tobytes())
    return node, records


def assert_demod_columns(result, records):
    for key, array_dtype, source in RECORDS[3][1]:
        column = result[key]
        assert column.flags.c_contiguous and column.flags.writeable, key
        np.testing.assert_array_equal(column, expected_column(records, source, array_dtype))


def test_large_columns_hold_every_sample_and_outlive_their_node():
    # 2.4 MB float columns and 1.2 MB integer ones: both sizes of array memory.
    node, records = large_demod_node(300_000, seed=3)
    result = node.convert()
    del node
    assert_demod_columns(result, records)
    result["x"][:] = 0
    assert not result["x"].any() and result["y"].any()

    # Memory of dropped arrays serves later ones, never memory still in use:
    # shorter and longer columns of the same size classes.
    kept_node, kept_records = large_demod_node(280_000, seed=4)
    kept = kept_node.convert()
    del result
    for count, seed in ((260_000, 5), (310_000, 6)):
        node, records = large_demod_node(count, seed)
        assert_demod_columns(node.convert(), records)
    assert_demod_columns(kept, kept_records)


def test_shapes_follow_the_grid_of_the_chunk_header():
    empty, _ = demod_node(0)
    result = empty.convert()
    assert all(result[key].shape == (0,) for key in result if key != "time")
    empty.set_header(gridrows=0, gridcols=5, flags=0)
    assert empty.convert()["x"].shape == (0, 5)
    twenty, _ = demod_node(20)
    twenty.set_header(gridrows=4, gridcols=5, flags=0)
    assert twenty.convert()["y"].shape == (4, 5)

    node, records = demod_node(10)
    node.set_header(gridrows=2, gridcols=5, flags=0x8)
    result = node.convert()
    assert list(result)[0] == "header"
    assert result["x"].shape == (2, 5)
    assert result["x"][1, 2] == records["x"][7]
    assert result["timestamp"][1, 2] == records["timestamp"][7]

    for rows, cols in [(3, 5), (2, 4), (0, 10)]:
        node.set_header(gridrows=rows, gridcols=cols, flags=0)
        result = node.convert()
        if rows * cols == 10:
            assert result["x"].shape == (rows, cols)
        else:
            assert result["x"].shape == (10,), (rows, cols)
            np.testing.assert_array_equal(result["x"], records["x"])


HEADER_KEYS = [
    ("systemtime", "uint64"), ("createdtimestamp", "uint64"), ("changedtimestamp", "uint64"),
    ("flags", "uint32"), ("moduleflags", "uint32"), ("chunksizebytes", "uint64"), ("name", None),
    ("status", "uint32"), ("groupindex", "uint32"), ("color", "uint32"), ("activerow", "uint32"),
    ("triggernumber", "uint64"), ("gridrows", "uint32"), ("gridcols", "uint32"),
    ("gridmode", "uint32"), ("gridoperation", "uint32"), ("griddirection", "uint32"),
    ("gridrepetitions", "uint32"), ("gridcoldelta", "float64"), ("gridcoloffset", "float64"),
    ("gridrowdelta", "float64"), ("gridrowoffset", "float64"), ("bandwidth", "float64"),
    ("center", "float64"), ("nenbw", "float64"),
]


def test_header_dictionary_has_25_one_element_arrays_and_the_name():
    node, _ = demod_node(3)
    fields = {key: (index + 1) * (0.5 if dtype == "float64" else 1)
              for index, (key, dtype) in enumerate(HEADER_KEYS) if key not in ("name", "flags")}
    fields.update(gridrows=0, gridcols=0, systemtime=2**64 - 1)
    node.set_header(flags=0x38, name="sweep \u00b5", spare=99, **fields)
    header = node.convert()["header"]
    assert [key for key, _ in HEADER_KEYS] == list(header)
    assert header["name"] == "sweep \u00b5"
    assert header["flags"][0] == 0x38
    for key, dtype in HEADER_KEYS:
        if dtype is not None:
            assert header[key].dtype == np.dtype(dtype) and header[key].shape == (1,), key
            if key != "flags":
                assert header[key][0] == fields[key], key
    node.set_header(flags=0x30)
    assert "header" not in node.convert()


def test_chunk_flags_are_exact_and_warnings_logged_once_per_conversion():
    node, _ = demod_node(2)
    node.set_status(trigger=2**63, mindelta=2**64 - 1, dataloss=True, invalidtimestamp=True,
                    blockloss=True)
    log = tn.LogCapture()
    time = node.convert()["time"]
    assert time == {"trigger": 2**63, "dataloss": True, "blockloss": True, "ratechange": False,
                    "invalidtimestamp": True, "mindelta": 2**64 - 1}
    node.convert()
    warnings = [m for m in log.messages() if "detected" in m]
    del log
    assert warnings == ["Data loss detected. Check data loss indicators.",
                        "Timestamp delta detected. Timestamp data may be invalid."] * 2


@pytest.mark.parametrize("timestamped_type, bare_type, dtype, numpy_type",
                         [(32, 1, "float64", F8), (33, 2, "int64", I8)])
def test_values_without_time_stamps_are_bare_arrays(timestamped_type, bare_type, dtype,
                                                    numpy_type):
    values = np.array([1.5, -2.0, 7.0]).astype(numpy_type)
    bare = tn.from_event(bare_type, 3, values.tobytes()).convert()
    assert isinstance(bare, np.ndarray) and bare.dtype == np.dtype(dtype)
    np.testing.assert_array_equal(bare, values)
    stamped = np.zeros(3, [("timestamp", U8), ("value", numpy_type)])
    stamped["value"] = values
    result = tn.from_event(timestamped_type, 3, stamped.tobytes()).convert()
    assert list(result) == ["timestamp", "value"]


def test_replies_and_tree_changes_become_lists_of_dictionaries():
    replies = tn.reply_node([(1, 2, 3, -5, 7), (4, 5, 6, 0, 2**32 - 1)]).convert()
    assert replies == [
        {"timestamp": 1, "sampletimestamp": 2, "command": 3, "resultcode": -5, "tag": 7},
        {"timestamp": 4, "sampletimestamp": 5, "command": 6, "resultcode": 0, "tag": 2**32 - 1},
    ]
    changes = np.zeros(2, [("timestamp", U8), ("action", U4), ("name", "S32"), ("pad", U4)])
    changes["action"] = [1, 2]
    changes["name"] = [b"/dev1/added", b"/dev1/removed"]
    node = tn.from_event(48, 2, changes.tobytes())
    assert node.convert() == [{"action": 1, "name": "/dev1/added"},
                              {"action": 2, "name": "/dev1/removed"}]
    node.set_header(flags=0x8)
    assert list(node.convert()[0]) == ["header", "action", "name"]


def byte_array_event(text, timestamped):
    head = np.array([(9, len(text))], [("timestamp", U8), ("length", U4)]) if timestamped \
        else np.array([len(text)], U4)
    return head.tobytes() + text


def test_byte_arrays_with_and_without_header_and_invalid_utf8():
    node = tn.from_event(7, 1, byte_array_event(b"caf\xc3\xa9", False))
    node.append(7, 1, byte_array_event(b"\xff\xfe raw", False))
    node.append(7, 1, byte_array_event(b"a\x00b", False))
    assert node.convert() == ["caf\u00e9", b"\xff\xfe raw", "a\x00b"]
    node.set_header(flags=0x8)
    entries = node.convert()
    assert [list(entry) for entry in entries] == [["header", "value"]] * 3
    assert entries[1]["value"] == b"\xff\xfe raw"


def test_string_values_keep_undecodable_bytes():
    node = tn.from_event(38, 1, byte_array_event(b"ok", True), api_level=6)
    node.append(38, 1, byte_array_event(b"\xc3(", True))
    result = node.convert()
    assert list(result) == ["timestamp", "value"]
    assert result["value"].dtype == np.dtype(object)
    assert list(result["value"]) == ["ok", b"\xc3("]
    np.testing.assert_array_equal(result["timestamp"], [9, 9])


def test_single_samples_name_aux_inputs_ch0_and_ch1():
    records = random_records(RECORDS[5][0], 1, seed=5)
    single = tn.auxin_sample(records.tobytes())
    assert list(single) == ["timestamp", "ch0", "ch1"]
    assert all(value.shape == (1,) for value in single.values())
    assert single["ch1"][0] == records["ch1"][0]
    assert list(tn.from_event(5, 1, records.tobytes()).convert())[1:3] == ["auxin0", "auxin1"]

    demod = random_records(RECORDS[3][0], 1, seed=6)
    sample = tn.demod_sample(demod.tobytes())
    assert list(sample) == [key for key, _, _ in RECORDS[3][1]]
    assert sample["dio"].dtype == np.dtype("uint32") and sample["x"][0] == demod["x"][0]
    dio = tn.dio_sample(random_records(RECORDS[6][0], 1, seed=7).tobytes())
    assert list(dio) == ["timestamp", "dio"] and dio["dio"].dtype == np.dtype("uint32")


VECTOR_TYPES = [(0, "uint8"), (1, "uint16"), (2, "uint32"), (3, "uint64"), (4, "float32"),
                (5, "float64"), (7, "complex64"), (8, "complex128")]


@pytest.mark.parametrize("element_type, dtype", VECTOR_TYPES)
def test_vector_arrays_per_element_type(element_type, dtype):
    data = bytes(range(1, 49))
    [entry] = tn.vector_node(element_type, data, timestamp=5, flags=2).convert()
    assert list(entry) == ["timestamp", "flags", "vector"]
    assert entry["timestamp"] == 5 and entry["flags"] == 2
    np.testing.assert_array_equal(entry["vector"], np.frombuffer(data, dtype))


@pytest.mark.parametrize("element_type, size, count",
                         [(1, 7, 3), (8, 15, 0), (8, 16, 1), (0, 0, 0), (3, 23, 2)])
def test_vector_arrays_drop_partial_elements(element_type, size, count):
    [entry] = tn.vector_node(element_type, bytes(range(size))).convert()
    assert entry["vector"].shape == (count,)
    dtype = dict(VECTOR_TYPES)[element_type]
    np.testing.assert_array_equal(entry["vector"], np.frombuffer(bytes(range(size))[:count * np.dtype(dtype).itemsize], dtype))


@pytest.mark.parametrize("data, text", [(b"abc\x00", "abc"), (b"", ""), (b"\x00abc", ""),
                                        (b"a\x00b", "a\x00b"), (b"\xe9t\xe9\x00", b"\xe9t\xe9")])
def test_text_vectors(data, text):
    [entry] = tn.vector_node(6, data).convert()
    assert entry["vector"] == text and type(entry["vector"]) is type(text)


def test_unknown_vector_element_type_is_an_error():
    with pytest.raises(Exception, match="Unknown vector element type 9"):
        tn.vector_node(9, b"1234").convert()


def test_debug_flag_adds_the_raw_header_words():
    node = tn.vector_node(2, np.array([5, 6], "<u4").tobytes(), raw_header=[0xDEADBEEF, 7],
                          header_version=(1 << 5) | 2)
    assert list(node.convert()[0]) == ["timestamp", "flags", "vector"]
    [entry] = node.convert(debug=True)
    assert list(entry) == ["timestamp", "flags", "vector", "rawheader", "rawheaderversion"]
    assert entry["rawheader"].dtype == np.uint32
    np.testing.assert_array_equal(entry["rawheader"], [0xDEADBEEF, 7])
    assert entry["rawheaderversion"] == 0x22
    np.testing.assert_array_equal(entry["vector"], [5, 6])


def test_last_chunk_or_every_chunk_and_empty_nodes():
    node = tn.from_event(32, 1, np.array([(1, 1.0)], [("t", U8), ("v", F8)]).tobytes())
    for value in (2.0, 3.0):
        node.add_chunk()
        node.append(32, 1, np.array([(1, value)], [("t", U8), ("v", F8)]).tobytes())
    assert list(node.convert()["value"]) == [3.0]
    node.set_multichunk(True)
    chunks = node.convert()
    assert isinstance(chunks, list) and [list(c["value"]) for c in chunks] == [[1.0], [2.0], [3.0]]
    assert tn.none_node().convert() == []


# --- every array belongs to NumPy ---------------------------------------------

# Records per node: arrays of 8-byte elements hold 320 KB, beyond 256 KiB, the
# others stay below.
MANY = 40_000


def from_records(value_type):
    def produce(count):
        records = random_records(RECORDS[value_type][0], count, seed=value_type)
        node = tn.from_event(value_type, count, records.tobytes())
        node.set_header(flags=0x38)
        return node.convert()
    return produce


def bare_values(value_type, dtype):
    return lambda count: tn.from_event(value_type, count, np.arange(count, dtype=dtype).tobytes()).convert()


def scope_shot(count):
    samples = np.arange(4 * count, dtype=np.int16).tobytes()
    return tn.scope_node(sampleformat=0, int16=samples, enabledchannels=2,
                         samplecount=2 * count).convert()


def wmb_vectors(kind, element_type):
    return lambda count: tn.wmb_vector_node(kind, element_type, bytes(16 * count)).convert()


# Every kind of node whose conversion makes arrays, by the number of records.
ARRAY_RESULTS = {
    **{f"value type {t}": from_records(t) for t in sorted(RECORDS)},
    "doubles without time stamps": bare_values(1, F8),
    "integers without time stamps": bare_values(2, I8),
    **{f"vector of element type {t}": (lambda t: lambda count: tn.vector_node(
        t, bytes(8 * count), raw_header=[1, 2], header_version=1).convert(debug=True))(t)
       for t, _ in VECTOR_TYPES},
    "scope shot": scope_shot,
    "pwa wave": lambda count: tn.pwa_node([(0.5 * k, 1.0, 2.0, k) for k in range(count)]).convert(),
    "sweeper wave": lambda count: tn.sweeper_node({"x": [0.5] * count},
                                                  {"settimestamp": [7] * count}).convert(),
    "wmb demodulator vector": wmb_vectors("demodulator", 3),
    "wmb scope vector": wmb_vectors("scope", 5),
    "wmb result logger vector": wmb_vectors("resultlogger", 8),
    "single samples": lambda count: [
        tn.demod_sample(random_records(RECORDS[3][0], 1, seed=1).tobytes()),
        tn.auxin_sample(random_records(RECORDS[5][0], 1, seed=2).tobytes()),
        tn.dio_sample(random_records(RECORDS[6][0], 1, seed=3).tobytes())],
}


def arrays_in(result):
    """Every array of a converted result, inside its dictionaries and lists."""
    if isinstance(result, np.ndarray):
        return [result]
    items = result.values() if isinstance(result, dict) else result if isinstance(result, list) else []
    return [array for item in items for array in arrays_in(item)]


@pytest.mark.parametrize("count", [3, MANY])
@pytest.mark.parametrize("kind", sorted(ARRAY_RESULTS))
def test_every_array_owns_its_data_and_resizes_in_place(kind, count):
    arrays = arrays_in(ARRAY_RESULTS[kind](count))
    assert arrays
    if count == MANY and kind != "single samples":
        assert max(array.nbytes for array in arrays) >= 1 << 18
    for array in arrays:
        assert array.flags.owndata and array.base is None, (array.dtype, array.shape)
        kept = array.ravel().copy()
        array.resize(array.size + 1, refcheck=False)
        np.testing.assert_array_equal(array[:len(kept)], kept)
