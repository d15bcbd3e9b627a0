"""The save engine's streams read back by independent readers.

qvn_save_engine_probe (tests/modules/save_engine/probe.cc) queues chunks and
request lists through the engine's test seam and prints the engine's
parameters after each batch; here SciPy, Python's csv, xml.etree and the ZView
parser of test_save_zview_sxm read the stream folders it wrote."""

import csv
import os
import subprocess
import xml.etree.ElementTree as ET

import h5py
import numpy as np
import scipy.io

from test_save_zview_sxm import zview_blocks


def run_probe(scenario, folder, cwd=None):
    program = os.path.join(os.environ["QVN_BUILD_DIR"], "tests", "modules", "save_engine",
                           "qvn_save_engine_probe")
    result = subprocess.run([program, scenario, str(folder)], capture_output=True, text=True,
                            timeout=60, cwd=cwd)
    assert result.returncode == 0, result.stderr
    reports = []
    for line in result.stdout.splitlines():
        fields = dict(item.split("=", 1) for item in line.split(" "))
        reports.append((int(fields["queued"]), int(fields["saved"]), fields["directory"]))
    return reports


def leaf(value):
    """The numbers of a MAT leaf, unwrapped from SciPy's one-element object arrays."""
    while value.dtype == object:
        value = value.ravel()[0]
    return value.ravel()


def csv_rows(path, separator):
    with open(path, newline="") as f:
        return list(csv.reader(f, delimiter=separator))


def test_mat_stream_and_a_changed_format(tmp_path):
    reports = run_probe("mat", tmp_path)
    engine = tmp_path / "data" / "engine"
    first = engine / "stream_000"
    assert sorted(os.listdir(first)) == ["stream_00000.mat", "stream_00001.mat"]
    for name, timestamps in (("stream_00000.mat", [10, 11, 12]), ("stream_00001.mat", [20, 21])):
        sample = scipy.io.loadmat(str(first / name))["dev8"][0, 0]["demods"][0, 0]["sample"][0, 0]
        np.testing.assert_array_equal(leaf(sample["timestamp"]), timestamps)
        np.testing.assert_allclose(leaf(sample["x"]), 0.001 * np.array(timestamps))
    sizes = [os.path.getsize(first / n) for n in sorted(os.listdir(first))]
    assert reports[0] == (1, sizes[0], str(first))
    assert reports[1] == (1, sum(sizes), str(first))
    # A changed format moves to the next stream.
    assert reports[2][2] == str(engine / "stream_001")
    rows = csv_rows(engine / "stream_001" / "dev8_demods_0_sample_00000.csv", ";")
    assert [r[1] for r in rows[1:]] == ["30", "31"]


def test_csv_streams_separators_and_split_lists(tmp_path):
    reports = run_probe("csv", tmp_path)
    engine = tmp_path / "data" / "engine"
    data = "dev8_demods_0_sample_00000.csv"
    # Two lists with equal settings share the folder; a new separator moves on.
    rows = csv_rows(engine / "stream_000" / data, ";")
    assert [r[1] for r in rows[1:]] == ["10", "11", "12", "20", "21"]
    assert reports[0] == (1, os.path.getsize(engine / "stream_000" / data), str(engine / "stream_000"))
    assert reports[1][2] == str(engine / "stream_001")
    # The split list cuts [11, 13) and [16, end): one group per part, the
    # second in the next stream because the list finished the segment.
    rows = csv_rows(engine / "stream_001" / data, ",")
    assert [r[1] for r in rows[1:]] == ["30", "31", "11", "12"]
    rows = csv_rows(engine / "stream_002" / data, ",")
    assert [r[1] for r in rows[1:]] == ["16", "17", "18", "19"]
    assert reports[2] == (1, os.path.getsize(engine / "stream_002" / data), str(engine / "stream_002"))
    # Every finished stream folder holds one description of its files.
    for stream in ("stream_000", "stream_001", "stream_002"):
        assert os.listdir(engine / stream).count("structure.xml") == 1
        root = ET.parse(engine / stream / "structure.xml").getroot()
        assert root.tag == "root"
        assert stream in ET.tostring(root, encoding="unicode")


def test_csv_stream_left_for_another_directory_keeps_its_description(tmp_path):
    run_probe("csvmove", tmp_path)
    data = "dev8_demods_0_sample_00000.csv"
    for folder, stream, timestamps in (("data", "stream_000", ["10", "11", "12"]),
                                       ("other", "stream_001", ["20", "21"])):
        path = tmp_path / folder / "engine" / stream
        assert [r[1] for r in csv_rows(path / data, ";")[1:]] == timestamps
        root = ET.parse(path / "structure.xml").getroot()
        assert stream in ET.tostring(root, encoding="unicode")
        assert data in ET.tostring(root, encoding="unicode")


def test_zview_stream_appends_and_moves_with_the_directory(tmp_path):
    reports = run_probe("zview", tmp_path)
    path = tmp_path / "data" / "engine" / "stream_000" / "dev8_imps_0_sample_00000.txt"
    [(header, rows)] = zview_blocks(path)
    np.testing.assert_array_equal(rows[:, 0], 1000.0 * np.array([10, 11, 12, 20, 21]))
    assert reports[0] == (1, os.path.getsize(path), str(path.parent))
    moved = tmp_path / "other" / "engine" / "stream_001" / "dev8_imps_0_sample_00000.txt"
    [(_, rows)] = zview_blocks(moved)
    np.testing.assert_array_equal(rows[:, 0], [30000.0, 31000.0])
    assert reports[1] == (1, os.path.getsize(moved), str(moved.parent))


def test_hdf5_stream_file_grows(tmp_path):
    reports = run_probe("hdf5", tmp_path)
    path = tmp_path / "data" / "engine" / "stream_000" / "stream_00000.h5"
    assert os.listdir(path.parent) == ["stream_00000.h5"]
    with h5py.File(path, "r") as f:
        for group, timestamps in (("000", [10, 11, 12]), ("001", [20, 21])):
            sample = f[group + "/dev8/demods/0/sample"]
            np.testing.assert_array_equal(sample["timestamp"][:], timestamps)
            np.testing.assert_allclose(sample["x"][:], 0.001 * np.array(timestamps))
    assert reports[0][1] < reports[1][1] == os.path.getsize(path)


def test_an_empty_directory_streams_below_the_working_directory(tmp_path):
    work = tmp_path / "work"
    work.mkdir()
    reports = run_probe("emptydir", tmp_path, cwd=work)
    assert reports[0][2] == str(tmp_path / "data" / "engine" / "stream_000")
    # The empty text is a changed directory: the next stream, in ./engine.
    assert reports[1][2] == os.path.join("engine", "stream_001")
    [name] = os.listdir(work / "engine" / "stream_001")
    sample = scipy.io.loadmat(str(work / "engine" / "stream_001" / name))["dev8"][0, 0]
    np.testing.assert_array_equal(leaf(sample["demods"][0, 0]["sample"][0, 0]["timestamp"]),
                                  [20, 21])
    assert reports[1][1] == os.path.getsize(work / "engine" / "stream_001" / name)
