"""Saves through the save entry read back by independent readers.

qvn_save_entry_probe (tests/save/core/save_entry_probe.cc) writes an automatic
MAT series, a CSV save under a given file name, or the saves of several save
entries that save one file name at once."""

import csv
import os
import subprocess
import xml.etree.ElementTree as ET

import h5py
import numpy as np
import pytest
import scipy.io

from save_readers import read_sxm, zview_blocks


def run_probe(*args):
    program = os.path.join(os.environ["QVN_BUILD_DIR"], "tests", "save", "core",
                           "qvn_save_entry_probe")
    result = subprocess.run([program, *map(str, args)], capture_output=True, text=True,
                            timeout=60)
    assert result.returncode == 0, result.stderr
    return result.stdout


def test_automatic_mat_saves_write_a_file_per_chunk(tmp_path):
    assert run_probe(tmp_path).split() == ["3"]
    folder = tmp_path / "rec_autosave_000"
    assert sorted(os.listdir(folder)) == ["rec_autosave_%05d.mat" % i for i in range(3)]
    for i, timestamps in enumerate(([0, 1], [10, 11], [50, 51])):
        mat = scipy.io.loadmat(str(folder / ("rec_autosave_%05d.mat" % i)))
        stamps = mat["dev8"][0, 0]["demods"][0, 0]["sample"][0, 0]["timestamp"]
        while stamps.dtype == object:
            stamps = stamps.ravel()[0]
        np.testing.assert_array_equal(stamps.ravel(), timestamps)


# Guards against a "structure.xml" that is no XML: the folder name went into
# the tree as a path, split at each "." into elements, and a part that starts
# with a digit, holds a blank or is empty made no element name. Names whose
# parts are element names keep the nested elements files have today.
@pytest.mark.parametrize("name, folder, element", [
    ("sweep", "sweep_000", "sweep_000"),
    ("my.run", "my.run_000", "my/run_000"),
    ("Messung-ä", "Messung-ä_000", "Messung-ä_000"),
    ("run.1", "run.1_000", None),
    ("2026-12-18", "2026-12-18_000", None),
    ("my run", "my run_000", None),
    ("..", ".._000", None),
    ("a..b", "a..b_000", None),
    ("-x", "-x_000", None),
    ("a&b", "a&amp;b_000", None),
    ("a<b>", "a&lt;b&gt;_000", None),
    ("q'\"", "q'\"_000", None),
])
def test_csv_structure_is_xml_for_every_save_name(tmp_path, name, folder, element):
    run_probe("csv", tmp_path, name)
    assert os.listdir(tmp_path) == [folder]
    root = ET.parse(tmp_path / folder / "structure.xml").getroot()
    if element is None:
        [found] = root.findall("folder")
        assert found.get("name") == folder
    else:
        found = root.find(element)
        assert not root.findall("folder")
    assert [n.get("key") for n in found] == ["/dev8/demods/0/sample"]
    assert found.find("node/files").text == "dev8_demods_0_sample_00000.csv"


# A control character has no place in XML, not even as a reference.
def test_csv_structure_of_a_name_with_a_control_character(tmp_path):
    run_probe("csv", tmp_path, "a\x01b")
    root = ET.parse(tmp_path / "a\x01b_000" / "structure.xml").getroot()
    assert root.find("folder").get("name") == "a\ufffdb_000"


def frequency_column(path):
    with open(path, newline="") as f:
        lines = list(csv.reader(f, delimiter=";"))
    column = lines[0].index("freq")
    return [float(line[column]) for line in lines[1:]]


def csv_frequencies(folder):
    structure = ET.parse(folder / "structure.xml").getroot()
    assert structure.find(folder.name + "/node").get("key") == "/dev8/imps/0/sample"
    return frequency_column(folder / "dev8_imps_0_sample_00000.csv")


def mat_frequencies(folder):
    mat = scipy.io.loadmat(str(folder / "same_00000.mat"))
    value = mat["dev8"][0, 0]["imps"][0, 0]["sample"][0, 0]["frequency"]
    while value.dtype == object:
        value = value.ravel()[0]
    return value.ravel().tolist()


def hdf5_frequencies(folder):
    with h5py.File(folder / "same_00000.h5", "r") as f:
        return f["000/dev8/imps/0/sample/frequency"][()].ravel().tolist()


def sxm_frequencies(folder):
    _, channels, images = read_sxm(folder / "dev8_imps_0_sample_00000.sxm")
    return images[[c[1] for c in channels].index("freq"), 0].tolist()


def zview_frequencies(folder):
    [(_, rows)] = zview_blocks(folder / "dev8_imps_0_sample_00000.txt")
    return rows[:, 0].tolist()


FORMATS = {
    0: (["same_00000.mat"], mat_frequencies),
    1: (["dev8_imps_0_sample_00000.csv", "dev8_imps_0_sample_header_00000.csv", "structure.xml"],
        csv_frequencies),
    2: (["dev8_imps_0_sample_00000.txt"], zview_frequencies),
    3: (["dev8_imps_0_sample_00000.sxm"], sxm_frequencies),
    4: (["same_00000.h5"], hdf5_frequencies),
}


# Guards against saves of one name at once sharing a folder (each picked the
# number after the largest it listed, and a writer takes a folder that
# exists), so that one overwrote or mixed into the other's files while both
# reported success. The probe holds each saver's first folder until all
# savers have picked their numbers.
@pytest.mark.parametrize("savers", [2, 4])
@pytest.mark.parametrize("file_format", sorted(FORMATS))
def test_saves_of_one_name_at_once_each_get_their_own_folder(tmp_path, file_format, savers):
    files, frequencies = FORMATS[file_format]
    run_probe("race", file_format, savers, tmp_path)
    saves = tmp_path / "saves"
    folders = sorted(os.listdir(saves))
    assert folders == ["same_%03d" % k for k in range(savers)]
    found = []
    for folder in folders:
        assert sorted(os.listdir(saves / folder)) == files, folder
        found.append(frequencies(saves / folder))
    assert sorted(found) == [[1000.0 * k, 1000.0 * k + 1] for k in range(1, savers + 1)]
