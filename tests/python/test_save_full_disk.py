"""Saves that run out of room: every format through a module's save and through
the save engine, with files limited in size as on a full disk.

qvn_full_disk_probe (tests/modules/save/full_disk_probe.cc) sets RLIMIT_FSIZE
for itself with SIGXFSZ ignored (no root or mount needed), saves data too
large for the limit and then a little into another folder, and prints each
save's outcome. The process has to end normally: a writer that leaves a file
half open in a library crashes it at exit."""

import csv
import glob
import json
import os
import subprocess

import h5py
import numpy as np
import scipy.io

LIMIT = 200000


def only(pattern):
    [path] = glob.glob(pattern, recursive=True)
    return path


def test_a_full_disk_is_reported_and_the_savers_go_on(tmp_path):
    program = os.path.join(os.environ["QVN_BUILD_DIR"], "tests", "modules", "save",
                           "qvn_full_disk_probe")
    result = subprocess.run([program, str(tmp_path), str(LIMIT)], capture_output=True,
                            text=True, timeout=300)
    assert result.returncode == 0, result.stderr
    saves = {(s["via"], s["format"], s["size"]): s
             for s in map(json.loads, result.stdout.splitlines())}
    assert len(saves) == 20
    for via in ("module", "engine"):
        for fmt in range(5):
            large, small = saves[(via, fmt, "large")], saves[(via, fmt, "small")]
            assert small["error"] == "", (via, fmt, small)
            if via == "engine" and fmt == 3:
                # The engine streams no grid images: nothing written, nothing to report.
                assert large["error"] == "" and large["saved"] == 0
                continue
            # The error names the file that could not be written whole.
            folder = str(tmp_path / via / "large")
            assert "'" + folder in large["error"] or '"' + folder in large["error"], large
            if via == "engine":
                assert large["saved"] == 0, large
    module = tmp_path / "module" / "small"
    demod = scipy.io.loadmat(only(str(module / "f0_000" / "*.mat")))["dev8"][0, 0]
    np.testing.assert_array_equal(
        demod["demods"][0, 0]["sample"][0, 0]["timestamp"][0, 0].ravel(), [1, 2, 3, 4])
    with open(only(str(module / "f1_000" / "*demods*sample_0*.csv")), newline="") as f:
        assert [r[1] for r in list(csv.reader(f, delimiter=";"))[1:]] == ["1", "2", "3", "4"]
    assert os.path.getsize(only(str(module / "f2_000" / "*.txt"))) > 0
    assert os.path.getsize(only(str(module / "f3_000" / "*.sxm"))) > 0
    with h5py.File(only(str(module / "f4_000" / "*.h5")), "r") as f:
        assert f["000/dev8/demods/0/sample/timestamp"][:].tolist() == [1, 2, 3, 4]
    engine = tmp_path / "engine" / "small" / "engine"
    with h5py.File(only(str(engine / "stream_*" / "*.h5")), "r") as f:
        assert f["000/dev8/demods/0/sample/timestamp"][:].tolist() == [1, 2, 3, 4]
