"""The save entry's automatic MAT series read back with SciPy.

qvn_save_entry_probe (tests/save/core/save_entry_probe.cc) starts a series with
a node of two chunks and continues it with one more chunk."""

import os
import subprocess

import numpy as np
import scipy.io


def test_automatic_mat_saves_write_a_file_per_chunk(tmp_path):
    program = os.path.join(os.environ["QVN_BUILD_DIR"], "tests", "save", "core",
                           "qvn_save_entry_probe")
    result = subprocess.run([program, str(tmp_path)], capture_output=True, text=True, timeout=60)
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["3"]
    folder = tmp_path / "rec_autosave_000"
    assert sorted(os.listdir(folder)) == ["rec_autosave_%05d.mat" % i for i in range(3)]
    for i, timestamps in enumerate(([0, 1], [10, 11], [50, 51])):
        mat = scipy.io.loadmat(str(folder / ("rec_autosave_%05d.mat" % i)))
        stamps = mat["dev8"][0, 0]["demods"][0, 0]["sample"][0, 0]["timestamp"]
        while stamps.dtype == object:
            stamps = stamps.ravel()[0]
        np.testing.assert_array_equal(stamps.ravel(), timestamps)
