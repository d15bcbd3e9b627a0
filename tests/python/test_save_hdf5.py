"""HDF5 files written by the HDF5 writer, read back by h5py and h5dump.

qvn_hdf5_cases (tests/tools/hdf5_cases.cpp) writes the files of one case into
a folder and prints the failures it provoked as "label|message" lines."""

import glob
import json
import os
import re
import subprocess

import numpy as np
import pytest

h5py = pytest.importorskip("h5py")


def run_case(name, folder):
    program = os.path.join(os.environ["QVN_BUILD_DIR"], "tests", "tools", "qvn_hdf5_cases")
    result = subprocess.run([program, name, str(folder)], capture_output=True, text=True)
    assert result.returncode == 0, result.stderr
    # The library prints nothing, at exit neither: a file it still held
    # would show as "HDF5: infinite loop closing library".
    assert "HDF5" not in result.stderr, result.stderr
    return {label: message.replace("\\n", "\n")
            for label, message in (line.split("|", 1) for line in result.stdout.splitlines())}


def h5dump(path, *options):
    result = subprocess.run(["h5dump", *options, path], capture_output=True, text=True)
    assert result.returncode == 0, result.stderr
    return result.stdout


def every_dataset(f):
    found = []
    f.visititems(lambda name, obj: found.append(obj) if isinstance(obj, h5py.Dataset) else None)
    return found


def check_readable(folder, foreign=()):
    """Every file but the foreign ones opens in h5py and h5dump; no dataset is filtered."""
    paths = glob.glob(os.path.join(str(folder), "**", "*.h5"), recursive=True)
    paths = [p for p in paths if os.path.basename(p) not in foreign]
    assert paths
    for path in paths:
        h5dump(path, "-p")
        with h5py.File(path, "r") as f:
            for dataset in every_dataset(f):
                assert dataset.compression is None and not dataset.shuffle, dataset.name
    return paths


def open_case(tmp_path_factory, name):
    """Runs the case; yields its only file open in h5py, the messages and the path."""
    folder = tmp_path_factory.mktemp(name)
    messages = run_case(name, folder)
    path, = check_readable(folder)
    with h5py.File(path, "r") as f:
        yield f, messages, path


@pytest.fixture(scope="module")
def wrapper(tmp_path_factory):
    yield from open_case(tmp_path_factory, "wrapper")


@pytest.mark.parametrize("count, chunk", [(0, 100), (1, 100), (99, 100), (100, 100),
                                          (100000, 100000), (150000, 100000), (250000, 100000)])
def test_first_write_sets_the_chunk_length(wrapper, count, chunk):
    f, _, _ = wrapper
    dataset = f["first/n%d" % count]
    assert (dataset.shape, dataset.maxshape, dataset.chunks) == ((count,), (None,), (chunk,))
    assert np.array_equal(dataset[:], np.arange(count, dtype=float))


@pytest.mark.parametrize("name, first, added", [("a", 1, 250), ("b", 50, 30)])
def test_appends_continue_in_order_with_the_first_chunk_length(wrapper, name, first, added):
    f, _, _ = wrapper
    dataset = f["append/" + name]
    assert dataset.chunks == (100,)
    assert np.array_equal(dataset[:], np.arange(first + added, dtype=float))


def test_element_types_keep_their_extremes_and_utf8_bytes(wrapper):
    f, _, _ = wrapper
    assert f["types/u64"].dtype == np.uint64 and f["types/u64"][0] == 2**64 - 1
    assert f["types/i64"].dtype == np.int64 and f["types/i64"][0] == -1
    text = f["types/text"]
    assert h5py.check_string_dtype(text.dtype).encoding == "utf-8"
    assert list(text[:]) == ["ü".encode(), "日本".encode(), b""]


def test_refused_writes_leave_the_data_and_name_the_path(wrapper):
    f, messages, path = wrapper
    fixed = f["fixed/deep/d"]
    assert fixed.chunks is None and fixed[:].tolist() == [-3, 4, 5] and fixed.dtype == np.int16
    assert messages["append onto fixed"].startswith("Could not resize dataset. (")
    assert f["append/b"].shape == (80,)
    assert f["fixed/grid"].shape == (2, 3)
    assert messages["append onto a grid"] == "Invalid dataspace dimensions, got 2 expected 1"
    assert messages["append of another type"] == (
        "Cannot append float values to dataset '/append/b': it holds values of another type.")
    assert messages["fixed over dataset"] == (
        "H5Easy::dump: Inconsistent dimensions\nPath: /fixed/deep/d\nFilename: " + path)
    assert messages["fixed over group"] == (
        "H5Easy: path exists, but does not correspond to a Dataset. Dump not possible.\n"
        "Path: /fixed/deep\nFilename: " + path)
    assert re.fullmatch(r'Unable to open the dataset "/append/missing": \(.+\) .+',
                        messages["open missing dataset"]), messages["open missing dataset"]
    assert re.fullmatch(r'Unable to create the group "/append/a/x": \(.+\) .+',
                        messages["group through a dataset"]), messages["group through a dataset"]


@pytest.fixture(scope="module")
def headers(tmp_path_factory):
    yield from open_case(tmp_path_factory, "headers")


CHUNK_HEADER_MEMBERS = [
    ("activerow", 0, "U32"), ("bandwidth", 8, "F64"), ("center", 24, "F64"),
    ("changedtimestamp", 32, "U64"), ("chunksizebytes", 40, "U64"), ("color", 48, "U32"),
    ("createdtimestamp", 56, "U64"), ("dataloss", 64, "U8"), ("flags", 68, "U32"),
    ("gridcoldelta", 72, "F64"), ("gridcoloffset", 80, "F64"), ("gridcols", 88, "U32"),
    ("griddirection", 92, "U32"), ("gridmode", 96, "U32"), ("gridoperation", 100, "U32"),
    ("gridrepetitions", 104, "U32"), ("gridrowdelta", 112, "F64"), ("gridrowoffset", 120, "F64"),
    ("gridrows", 128, "U32"), ("groupindex", 132, "U32"), ("mindelta", 136, "U64"),
    ("moduleflags", 144, "U32"), ("name", 152, "STRING"), ("nenbw", 160, "F64"),
    ("ratechange", 168, "U8"), ("status", 172, "U32"), ("systemtime", 176, "U64"),
    ("trigger", 184, "U64"), ("triggernumber", 192, "U64")]


def test_chunk_header_type_as_h5dump_and_h5py_see_it(headers):
    f, _, path = headers
    dump = h5dump(path, "-p", "-H", "-d", "/g/full/chunkheader")
    members = re.findall(r'(H5T_STD_U\d+LE|H5T_IEEE_F64LE|H5T_STRING \{[^}]*\}) "(\w+)";', dump)
    kinds = [("STRING" if t.startswith("H5T_STRING") else
              t.replace("H5T_STD_", "").replace("H5T_IEEE_", "").replace("LE", ""), n)
             for t, n in members]
    assert kinds == [(kind, name) for name, _, kind in CHUNK_HEADER_MEMBERS]
    # The header's name is declared ASCII (its bytes pass as they are).
    text, = [t for t, n in members if n == "name"]
    assert "CSET H5T_CSET_ASCII" in text and "CONTIGUOUS" in dump
    compound = f["g/full/chunkheader"].id.get_type()
    assert compound.get_size() == 200
    name = compound.get_member_type(compound.get_member_index(b"name"))
    assert name.get_cset() == h5py.h5t.CSET_ASCII and name.is_variable_str()
    assert [(compound.get_member_name(i).decode(), compound.get_member_offset(i))
            for i in range(compound.get_nmembers())] == [(n, o) for n, o, _ in CHUNK_HEADER_MEMBERS]


def test_chunk_header_values_first_record_kept(headers):
    f, _, _ = headers
    record = f["g/full/chunkheader"][0]
    assert f["g/full/chunkheader"].shape == (1,)
    assert record["activerow"] == 6 and record["gridrows"] == 8 and record["gridcols"] == 9
    assert record["name"].decode() == "café 日"
    assert (record["dataloss"], record["ratechange"], record["mindelta"]) == (1, 1, 13)
    assert record["trigger"] == 0xFFFFFFFFFF and record["systemtime"] == 1700000000
    assert (record["gridrowoffset"], record["nenbw"], record["center"]) == (-3.5, 1.5, 1e6)
    for absent in ("blockloss", "invalidtimestamp"):
        with pytest.raises((ValueError, KeyError)):
            record[absent]
    assert f["g/empty/chunkheader"][0]["name"] == b""


def test_sweeper_header_one_record_per_wave_kept_once(headers):
    f, _, _ = headers
    dataset = f["g/full/sweeperheader"]
    assert dataset.dtype.itemsize == 16 and dataset.chunks is None and dataset.maxshape == (2,)
    assert [dataset.dtype.fields[n][1] for n in
            ("samplecount", "flags", "sampleformat", "sweepmode", "bandwidthmode")] == [0, 8, 9, 10, 11]
    assert dataset[:].tolist() == [(2**40, 1, 2, 3, 4), (300, 1, 2, 3, 4)]


def test_node_type_attributes_written_once_and_only_with_a_name(headers):
    f, messages, _ = headers
    assert dict(f["g/double"].attrs) == {"nodetype": "CoreDouble", "timebase": 1 / 210e6}
    assert dict(f["g/scope"].attrs) == {"nodetype": "qvScopeWave", "timebase": 0.5}
    assert dict(f["g/pwa"].attrs) == {"nodetype": "qvPwaWave", "timebase": 0.25}
    assert dict(f["g/none"].attrs) == {}
    assert messages["attributes of a missing group"].startswith(
        'Unable to open the group "/g/missing": (')


def test_root_attributes_of_the_first_writer_stay(headers):
    f, messages, _ = headers
    attrs = dict(f.attrs)
    assert sorted(attrs) == ["Orvion HDF5 Version", "Orvion Release", "Orvion Version", "author",
                             "devicetype", "file creation date", "module"]
    assert attrs["Orvion HDF5 Version"] == "1.0"
    assert attrs["author"] == "file created by Orvion, Quorvane"
    assert attrs["devicetype"] == "unknown" and attrs["module"] == "sweep"
    assert re.fullmatch(r"\d+\.\d+", attrs["Orvion Release"])
    assert re.fullmatch(r"\d+\.\d+\.\d+", attrs["Orvion Version"])
    assert attrs["file creation date"] == messages["date"]
    assert re.fullmatch(r"(Mon|Tue|Wed|Thu|Fri|Sat|Sun) [A-Z][a-z]{2} [ 123]\d \d\d:\d\d:\d\d \d{4}",
                        attrs["file creation date"])
    assert len(f.attrs.keys()) == 7


def test_non_ascii_folder_and_file_names(tmp_path):
    messages = run_case("names", tmp_path)
    path = messages["path"]
    assert path == str(tmp_path / "müssen_日本_000" / "müssen_日本_00000.h5")
    check_readable(tmp_path)
    with h5py.File(path, "r") as f:
        assert f["g/v"][:].tolist() == [1.5]
    assert os.listdir(tmp_path / "müssen_日本_000") == ["müssen_日本_00000.h5"]


@pytest.fixture(scope="module")
def columns(tmp_path_factory):
    yield from open_case(tmp_path_factory, "columns")


def test_column_writer_append_regime(columns):
    f, _, path = columns
    assert len(f["append/empty/deeper"]) == 0
    x = f["append/g/x"]
    assert (x.shape, x.maxshape, x.chunks) == ((80,), (None,), (100,))
    assert np.array_equal(x[:], np.arange(80.0))
    assert np.array_equal(f["append/g/auxin0"][:], np.arange(100.0, 180.0))
    assert list(f["append/g"].keys()) == ["auxin0", "x"]
    assert f["append/grid/v"].shape == (8,) and f["append/grid/v"].dtype == np.uint32
    # Creation order: "auxin0" before "x".
    dump = h5dump(path, "-p", "-H", "-g", "/append/g")
    assert dump.index('"auxin0"') < dump.index('"x"')


def test_column_writer_fixed_regime(columns):
    f, messages, path = columns
    nine, ten = f["fixed/g/nine"], f["fixed/g/ten"]
    assert (nine.shape, nine.maxshape, nine.chunks) == ((3, 3), (3, 3), None)
    assert np.array_equal(nine[:], np.arange(9.0).reshape(3, 3))
    # Rows that do not divide the column keep it whole.
    assert ten.shape == (10,) and np.array_equal(ten[:], np.arange(10.0))
    # A one-dimensional fixed write replaces a dataset of its length only;
    # a grid is never written over.
    assert f["fixed/r0/seven"][:].tolist() == [1, 2, 3, 4, 5, 6, 7]
    assert f["fixed/r1/seven"][:].tolist() == [7, 6, 5, 4, 3, 2, 1]
    assert messages["fixed twice"] == "ok"
    assert messages["fixed twice, other length"] == (
        "H5Easy::dump: Inconsistent dimensions\nPath: /fixed/r0/seven\nFilename: " + path)
    assert messages["fixed grid twice"].startswith('Unable to create the dataset "/fixed/g/nine": (')
    text = f["fixed/text/t"]
    assert text.shape == (2, 2) and h5py.check_string_dtype(text.dtype).encoding == "utf-8"
    assert text[:].tolist() == [[b"a", "é".encode()], [b"c", b"d"]]


@pytest.fixture(scope="module")
def appenders(tmp_path_factory):
    yield from open_case(tmp_path_factory, "appenders")


DEMOD_DOUBLES = ["auxin0", "auxin1", "frequency", "phase", "x", "y"]


def test_empty_chunks_take_the_latest_sample_once(appenders):
    f, messages, _ = appenders
    group = f["000/streamed"]
    assert sorted(group) == sorted(DEMOD_DOUBLES + ["dio", "timestamp", "trigger"])
    assert all(group[n].dtype == np.float64 for n in DEMOD_DOUBLES)
    assert all(group[n].dtype == np.uint64 for n in ("dio", "timestamp", "trigger"))
    # Visited twice, written once.
    assert all(group[n].shape == (1,) for n in group)
    assert group["timestamp"][0] == 3 and group["x"][0] == 0.5
    # A node type without columns leaves no trace; a node that never received
    # a sample gets no made-up record.
    assert "reply" not in f["000"] and "never" not in f["000"]
    assert messages["never received"] == "1"


def test_an_existing_probe_stops_its_element_type(appenders):
    f, _, _ = appenders
    group = f["000/probed"]
    assert sorted(group) == ["auxin0", "dio", "timestamp", "trigger"]
    assert group["auxin0"][:].tolist() == [7.0]


def test_the_newest_chunk_wins_over_the_stored_sample(appenders):
    f, _, _ = appenders
    assert f["000/newest/timestamp"][:].tolist() == [21]
    assert f["000/stored/timestamp"][:].tolist() == [3]
    # Multi-chunk nodes: fixed datasets, no chunk header for an empty chunk.
    assert f["000/stored/x"].chunks is None and "chunkheader" not in f["000/stored"]


def test_timestamps_written_once_per_group(appenders):
    f, _, _ = appenders
    assert f["000/integer/value"][:].tolist() == [-5]
    assert f["000/integer/timestamp"][:].tolist() == [8]
    scope = f["000/scope"]
    assert scope["timestamp"].shape == (1,) and scope["wave"][:].tolist() == [0.5, 1.5]
    assert scope["wave"].dtype == np.float32 and scope["channeloffset"].shape == (4,)
    impedance = f["000/impedance"]
    assert impedance["timestamp"][:].tolist() == [6] and impedance["trigger"].dtype == np.uint32


def run_saves(tmp_path_factory, name):
    """Runs a case of saves; returns the folder and its "label|passes|warnings" lines."""
    folder = tmp_path_factory.mktemp(name)
    program = os.path.join(os.environ["QVN_BUILD_DIR"], "tests", "tools", "qvn_hdf5_cases")
    result = subprocess.run([program, name, str(folder)], capture_output=True, text=True)
    assert result.returncode == 0, result.stderr
    check_readable(folder, foreign=("numbers_00002.h5", "numbers_00003.h5", "fullmode1_00000.h5"))
    return folder, [line.split("|") for line in result.stdout.splitlines()]


@pytest.fixture(scope="module")
def passes(tmp_path_factory):
    return run_saves(tmp_path_factory, "passes")


def groups(folder, name, number=0):
    """Chunk group -> node path -> "value" column of file <name>_<number> in folder <name>_000."""
    path = folder / ("%s_000" % name) / ("%s_%05d.h5" % (name, number))
    found = {}
    with h5py.File(path, "r") as f:
        def take(name, obj):
            if isinstance(obj, h5py.Dataset) and name.endswith("/value"):
                group, node = name[:-len("/value")].split("/", 1)
                found.setdefault(group, {})["/" + node] = obj[:].tolist()
        f.visititems(take)
    return found


PASS_CASES = [
    ("streamed", 1, {}),
    ("stamps", 2, {"000": {"/m1": [1.0]}, "001": {"/m1": [2.0], "/m2": [3.0]}}),
    # Stamps 30, 10, 20 and a streamed node, which has a chunk for pass 0 only.
    ("three", 4, {"000": {"/m": [1.0], "/s": [9.0]}, "001": {"/m": [2.0]}, "002": {"/m": [3.0]}}),
    # Equal stamps go to successive passes (nothing is lost); a chunk without
    # a stamp comes after the stamped ones.
    ("equal", 3, {"000": {"/m": [1.0]}, "001": {"/m": [2.0]}, "002": {"/m": [3.0]}}),
    # A first node without chunks does not hide the others.
    ("emptyfirst", 1, {"000": {"/b": [4.0]}}),
    ("offset7", 1, {"007": {"/m": [1.0]}}),
    ("offset1234", 1, {"1234": {"/m": [1.0]}}),
]


@pytest.mark.parametrize("label, count, expected", PASS_CASES)
def test_chunks_line_up_in_passes(passes, label, count, expected):
    folder, saves = passes
    assert [s[1] for s in saves if s[0] == label] == [str(count)]
    if expected:
        assert groups(folder / label, label) == expected


def test_streamed_nodes_are_appended_in_one_pass(passes):
    folder, _ = passes
    path = folder / "streamed" / "streamed_000" / "streamed_00000.h5"
    with h5py.File(path, "r") as f:
        demod = f["000/a/demod"]
        assert demod["timestamp"][:].tolist() == [1, 2, 3]
        assert demod["x"].maxshape == (None,) and "chunkheader" not in demod
        assert dict(demod.attrs) == {"nodetype": "CoreDemodSample", "timebase": 1 / 210e6}
        assert len(f.attrs) == 7


def test_nothing_to_write_writes_no_file(passes):
    folder, saves = passes
    assert ["nothing", "0", ""] in saves
    assert not glob.glob(str(folder / "nothing" / "**" / "*.h5"), recursive=True)


def test_mode_1_writes_a_file_per_pass_with_groups_000(passes):
    folder, _ = passes
    assert groups(folder / "mode1", "mode1", 3) == {"000": {"/m": [1.0]}}
    assert groups(folder / "mode1", "mode1", 4) == {"000": {"/m": [2.0]}}


def test_left_out_nodes_are_named_in_one_warning_per_kind(passes):
    folder, saves = passes
    assert ["unsaved", "1",
            "Nodes saved in HDF5 format without their values, their value type has no columns: "
            "'/c', '/t'. / "
            "Nodes not saved in HDF5 format, they never received a sample: '/never'."] in saves
    assert groups(folder / "unsaved", "unsaved") == {"000": {"/v": [1.0]}}


def test_a_second_save_into_the_same_group_replaces_the_values(passes):
    folder, saves = passes
    assert [s for s in saves if s[0] == "twice"] == [["twice", "1", ""], ["twice", "1", ""]]
    assert groups(folder / "twice", "twice") == {"000": {"/m": [2.0]}}


def test_nodes_without_columns_keep_their_chunk_groups_wmb_vectors_none(passes):
    folder, saves = passes
    unsaved = "Nodes saved in HDF5 format without their values, their value type has no columns: "
    assert ["pwa", "3", unsaved + "'/p'."] in saves
    # The double's chunk is the third by time: group 002, as if the PWA chunks held columns.
    assert groups(folder / "pwa", "pwa") == {"002": {"/m": [3.0]}}
    with h5py.File(folder / "pwa" / "pwa_000" / "pwa_00000.h5", "r") as f:
        for group in ("000", "001"):
            pwa = f[group + "/p"]
            assert list(pwa) == ["chunkheader"]
            assert pwa.attrs["nodetype"] == "qvPwaWave"
        assert f["002/m/chunkheader"].shape == (1,)
    # WMB vectors are named too, but take part in no pass: they used to leave
    # empty groups with chunk headers and move the other nodes' groups on.
    assert ["wmb", "1", unsaved + "'/s', '/w'."] in saves
    with h5py.File(folder / "wmb" / "wmb_000" / "wmb_00000.h5", "r") as f:
        assert list(f) == ["000"] and list(f["000"]) == ["m"]
        assert f["000/m/value"][:].tolist() == [3.0]


@pytest.fixture(scope="module")
def files(tmp_path_factory):
    return run_saves(tmp_path_factory, "files")


def saved_files(folder):
    return sorted(os.path.relpath(p, folder)
                  for p in glob.glob(str(folder / "**" / "*.h5"), recursive=True))


def test_a_file_beyond_the_size_limit_moves_on(files):
    folder, _ = files
    assert groups(folder / "size", "size", 0) == {"000": {"/s": [1.0, 3.0]}}
    assert groups(folder / "size", "size", 1) == {"000": {"/s": [2.0]}}


def test_mode_1_never_writes_into_an_existing_file(files):
    folder, _ = files
    assert saved_files(folder / "numbers") == [
        "numbers_000/numbers_00002.h5", "numbers_000/numbers_00003.h5", "numbers_000/numbers_00004.h5"]
    for kept in ("numbers_00002.h5", "numbers_00003.h5"):
        assert (folder / "numbers" / "numbers_000" / kept).read_text() == "kept"
    assert groups(folder / "numbers", "numbers", 4) == {"000": {"/s": [4.0]}}


def test_mode_1_over_a_full_file_advances_twice(files):
    folder, _ = files
    assert saved_files(folder / "fullmode1") == [
        "fullmode1_000/fullmode1_00000.h5", "fullmode1_000/fullmode1_00002.h5"]
    assert groups(folder / "fullmode1", "fullmode1", 2) == {"000": {"/s": [5.0]}}


def test_autosave_numbers_a_file_per_pass_across_saves(files):
    folder, _ = files
    assert saved_files(folder / "autosave") == ["auto_000/auto_%05d.h5" % n for n in range(4)]
    assert [groups(folder / "autosave", "auto", n)["000"]["/m"] for n in range(4)] == [
        [1.0], [2.0], [1.0], [2.0]]


def test_the_save_engine_saver_appends_to_stream_00000(files):
    folder, lines = files
    assert saved_files(folder / "engine") == ["stream_000/stream_00000.h5"]
    path = folder / "engine" / "stream_000" / "stream_00000.h5"
    with h5py.File(path, "r") as f:
        assert f["000/d/timestamp"][:].tolist() == [1, 2, 3, 4, 5]
        assert f["000/d/x"].chunks == (100,)
    sizes = dict(line[:2] for line in lines)
    assert sizes["folder size"] == str(os.path.getsize(path))
    assert sizes["missing folder size"] == "0"


@pytest.fixture(scope="module")
def types(tmp_path_factory):
    folder, lines = run_saves(tmp_path_factory, "types")
    assert lines == [["fixed", "1", ""], ["append", "1", ""]]
    opened = {mode: h5py.File(folder / mode / ("%s_000" % mode) / ("%s_00000.h5" % mode), "r")
              for mode in ("fixed", "append")}
    yield opened
    for f in opened.values():
        f.close()


@pytest.mark.parametrize("mode", ["fixed", "append"])
def test_every_record_type_reads_back(types, mode):
    g = types[mode]["000"]
    assert g["demod/x"][:].tolist() == [0.001, 0.002] and g["demod/timestamp"][:].tolist() == [1, 2]
    assert g["impedance/realz"][0] == 2.0 and g["impedance/imagz"][0] == -3.0
    assert g["impedance/trigger"][:].tolist() == [0xFFFFFFFF] and g["impedance/flags"][0] == 5
    assert g["integer/value"][:].tolist() == [-5] and g["integer/value"].dtype == np.int64
    assert g["text/value"][:].tolist() == ["日本".encode()]
    assert g["scope/wave"].dtype == np.int16
    assert g["scope/wave"][:].tolist() == [-100, -101, -102, 103, 104, 105,
                                           -200, -201, -202, 203, 204, 205]
    assert g["scope/timestamp"][:].tolist() == [1, 2] and g["scope/channelenable"].shape == (8,)
    assert g["sweep/grid"][:].tolist() == [10.0, 11.0, 20.0, 21.0]
    assert g["sweep/count"][:].tolist() == [8, 9, 9, 10] and g["sweep/timestamp"][:].tolist() == [8, 9]
    assert g["sweep/sweeperheader"][:].tolist() == [(2, 0, 4, 0, 0), (2, 0, 4, 0, 0)]
    assert {name: g[name].attrs.get("nodetype") for name in g} == {
        "demod": "CoreDemodSample", "impedance": "CoreImpedanceSample", "grid": "CoreDouble",
        "integer": None, "text": None, "scope": "qvScopeWave", "sweep": "CoreSweeperWave"}
    assert g["grid"].attrs["timebase"] == 0.5
    headers = {name for name in g if "chunkheader" in g[name]}
    assert headers == (set(g) if mode == "fixed" else set())


def test_grids_are_two_dimensional_in_the_fixed_regime_only(types):
    assert types["fixed"]["000/grid/value"][:].tolist() == [[1.0, 2.0], [3.0, 4.0]]
    assert types["fixed"]["000/grid/chunkheader"][0]["gridrows"] == 2
    appended = types["append"]["000/grid/value"]
    assert appended[:].tolist() == [1.0, 2.0, 3.0, 4.0] and appended.maxshape == (None,)


@pytest.fixture(scope="module")
def runs(tmp_path_factory):
    folder = tmp_path_factory.mktemp("runs")
    run_case("runs", folder)
    path = folder / "runs_000" / "runs_00000.h5"
    h5dump(str(path), "-p", "-H")
    # Space the file system holds ready for appended values ends within the file
    # (beside a few blocks of its own bookkeeping).
    assert os.stat(path).st_blocks * 512 <= os.path.getsize(path) + 65536
    with h5py.File(path, "r") as f:
        yield f


# Each value is its position plus (reals) or times (integers) the column's number.
@pytest.mark.parametrize("group, count, chunk, columns", [
    ("demod", 1225, 150, {"x": 0.1, "y": 0.2, "frequency": 0.3, "phase": 0.4, "auxin0": 0.5,
                          "auxin1": 0.6, "timestamp": 1, "dio": 2, "trigger": 3}),
    ("impedance", 250001, 100000, {"realz": 0.1, "imagz": 0.2, "frequency": 0.3, "phase": 0.4,
                                   "param0": 0.5, "param1": 0.6, "drive": 0.7, "bias": 0.8,
                                   "timestamp": 1, "flags": 2, "trigger": 3})])
def test_long_streamed_nodes_keep_every_value_in_place(runs, group, count, chunk, columns):
    position = np.arange(count)
    assert sorted(runs["000/" + group]) == sorted(columns)
    for name, offset in columns.items():
        dataset = runs["000/%s/%s" % (group, name)]
        assert (dataset.shape, dataset.maxshape, dataset.chunks) == ((count,), (None,), (chunk,))
        expected = position + offset if dataset.dtype == np.float64 else position * offset
        assert np.array_equal(dataset[:], expected), name


def test_long_streamed_scope_shots_keep_every_sample_in_place(runs):
    scope = runs["000/scope"]
    wave = scope["wave"]
    assert (wave.shape, wave.maxshape, wave.chunks, wave.dtype) == (
        (210000,), (None,), (100000,), np.int32)
    assert np.array_equal(wave[:], np.arange(210000))
    assert scope["timestamp"][:].tolist() == [0, 1, 2, 4, 5, 6]
    assert scope["samplecount"][:].tolist() == [20000] * 3 + [15000] * 3


def test_a_disk_full_during_a_save_raises_the_error_of_the_failing_step(tmp_path):
    # The failing write stops the thread that gathers the runs after it (a
    # helper left running would end the process). A write within a pass fails
    # the save with the library's error as it is.
    failures = run_case("full", tmp_path)
    assert failures["long"] == "Error during HDF5 Write: (Low-level I/O) Write failed", failures
    # A file whose create could not write it is closed and removed: the
    # library used to keep it, and a later save could not open what was left.
    created = tmp_path / "create_000" / "create_00000.h5"
    assert failures["create"] == "Unable to create file '%s': (Low-level I/O) Write failed" % created
    assert not created.exists()
    # A fixed column whose flush fails names the file the flush was for.
    flushed = tmp_path / "flush_000" / "flush_00000.h5"
    assert failures["flush path"] == str(flushed)
    assert failures["flush"].startswith("Unable to flush file %s (" % flushed), failures["flush"]


@pytest.fixture(scope="module")
def server(tmp_path_factory):
    """Data polled from the simulated server (qvn_hdf5_server_save), saved twice as streamed
    nodes by one saver and once as multi-chunk nodes."""
    folder = tmp_path_factory.mktemp("server")
    program = os.path.join(os.environ["QVN_BUILD_DIR"], "tests", "tools", "qvn_hdf5_server_save")
    result = subprocess.run([program, str(folder)], capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stderr
    check_readable(folder)
    saved = json.loads(result.stdout)
    files = {name: h5py.File(folder / ("%s_000" % name) / ("%s_00000.h5" % name), "r")
             for name in ("streamed", "results")}
    yield saved, files
    for f in files.values():
        f.close()


DEV = "/dev2345/"


def test_server_saves_name_the_nodes_without_columns(server):
    saved, files = server
    unsaved = ("Nodes saved in HDF5 format without their values, their value type has no "
               "columns: '%s'." %
               "', '".join(DEV + p for p in ("awgs/0/waveform/waves/0", "cnts/0/sample",
                                             "qas/0/rotations/0", "triggers/0/sample")))
    for save in saved["streamed"] + [saved["results"]]:
        assert save["warnings"] == [unsaved]
    assert [s["passes"] for s in saved["streamed"]] == [1, 1]
    # Their chunks leave empty groups.
    assert sorted(files["streamed"]["000/dev2345"]) == [
        "awgs", "cnts", "demods", "features", "oscs", "qas", "scopes", "triggers"]
    assert len(files["streamed"]["000/dev2345/cnts/0/sample"]) == 0


def test_streamed_server_data_grows_with_every_save(server):
    saved, files = server
    g = files["streamed"]["000/dev2345"]
    demods = np.array(saved["polled"][DEV + "demods/0/sample"], dtype=object)
    assert len(demods) > 100
    for k, (field, dtype) in enumerate([("timestamp", np.uint64), ("x", float), ("y", float),
                                        ("frequency", float), ("phase", float), ("dio", np.uint64),
                                        ("auxin0", float), ("auxin1", float)]):
        expected = np.array(demods[:, k], dtype=dtype)
        np.testing.assert_array_equal(g["demods/0/sample/" + field][:], np.concatenate([expected] * 2))
    shots = saved["polled"][DEV + "scopes/0/wave"]
    assert len(shots) > 1 and all(s["format"] & 3 == 0 and s["channels"] == 2 for s in shots)
    wave = np.concatenate([np.array(s["int16"], np.int16) for s in shots])
    scope = g["scopes/0/wave"]
    np.testing.assert_array_equal(scope["wave"][:], np.concatenate([wave] * 2))
    assert scope["timestamp"][:].tolist() == [s["timestamp"] for s in shots] * 2
    ((t, freq),) = saved["polled"][DEV + "oscs/0/freq"]
    assert g["oscs/0/freq/value"][:].tolist() == [freq] * 2
    assert g["oscs/0/freq/timestamp"][:].tolist() == [t] * 2
    ((_, order),) = saved["polled"][DEV + "demods/0/order"]
    assert g["demods/0/order/value"][:].tolist() == [order] * 2
    ((_, text),) = saved["polled"][DEV + "features/devtype"]
    assert g["features/devtype/value"][:].tolist() == [bytes(text)] * 2


def test_server_data_as_results_is_written_once_with_chunk_headers(server):
    saved, files = server
    f = files["results"]
    assert saved["results"]["passes"] == len(f.keys())
    found = {name.split("/", 1)[1]: obj for name, obj in
             ((d.name.lstrip("/"), d) for d in every_dataset(f)) if name.endswith("/timestamp")}
    assert sorted(found) == sorted(p.lstrip("/") + "/timestamp" for p in
                                   ("/dev2345/demods/0/sample", "/dev2345/scopes/0/wave",
                                    "/dev2345/oscs/0/freq", "/dev2345/demods/0/order",
                                    "/dev2345/features/devtype"))
    demods = saved["polled"][DEV + "demods/0/sample"]
    assert found["dev2345/demods/0/sample/timestamp"][:].tolist() == [d[0] for d in demods]
    assert "chunkheader" in found["dev2345/demods/0/sample/timestamp"].parent
