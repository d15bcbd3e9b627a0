"""Saves through the save entry read back by independent readers.

qvn_save_entry_probe (tests/save/core/save_entry_probe.cc) writes an automatic
MAT series or the saves of several save entries that save one file name at
once."""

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
