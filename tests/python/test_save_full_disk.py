"""Saves that run out of room: every format through a module's save and through
the save engine, with files limited in size as on a full disk, and on a small
tmpfs that really runs full.

qvn_full_disk_probe (tests/modules/save/full_disk_probe.cc) sets RLIMIT_FSIZE
for itself with SIGXFSZ ignored (no root or mount needed), saves data too
large for the limit and then a little into another folder, and prints each
save's outcome. The process has to end normally: a writer that leaves a file
half open in a library crashes it at exit."""

import csv
import glob
import json
import os
import re
import shutil
import subprocess

import h5py
import numpy as np
import pytest
import scipy.io

LIMIT = 200000
HDF5_WRITE_FAILED = "Error during HDF5 Write: (Low-level I/O) Write failed"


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
            if fmt == 4:
                # An HDF5 write within a pass fails with the library's error as it is.
                assert large["error"] == HDF5_WRITE_FAILED, large
            else:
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


def run_on_a_small_tmpfs(folder, megabytes):
    """The probe with its folder a tmpfs of `megabytes` MiB, mounted in a mount
    namespace of its own, so that the disk really runs full; skips where
    mounting is refused (no root, or a container without the capability)."""
    folder.mkdir()
    unshare = shutil.which("unshare")
    if unshare is None:
        pytest.skip("no unshare program to mount a tmpfs with")
    probe = os.path.join(os.environ["QVN_BUILD_DIR"], "tests", "modules", "save",
                         "qvn_full_disk_probe")
    script = ('mount -t tmpfs -o size=%dm tmpfs "$1" || exit 97; exec "$2" "$1" %d'
              % (megabytes, 2 ** 62))
    result = subprocess.run([unshare, "--mount", "--propagation", "private", "sh", "-c", script,
                             "sh", str(folder), probe], capture_output=True, text=True,
                            timeout=300)
    if result.returncode == 97 or "unshare failed" in result.stderr:
        pytest.skip("mounting a tmpfs is refused here: " + result.stderr.strip())
    return result


def test_a_full_tmpfs_fails_each_request_by_its_own_files(tmp_path):
    folder = tmp_path / "full"
    result = run_on_a_small_tmpfs(folder, 3)
    assert result.returncode == 0, result.stderr
    # A create that failed for want of room used to leave the HDF5 library
    # holding the file at exit ("infinite loop closing library").
    assert "HDF5" not in result.stderr, result.stderr
    saves = [json.loads(line) for line in result.stdout.splitlines()]
    assert len(saves) == 20
    failed = 0
    for save in saves:
        if not save["error"]:
            continue
        failed += 1
        # Every file an error names is one of its own request (or the ZView
        # template that request needed): an earlier CSV stream's description
        # used to fail, and abort, the next request of another format.
        own = (str(folder / save["via"] / save["size"]) + "/",
               str(folder / save["via"] / "settings") + "/")
        named = re.findall(r"'(/[^']*)'", save["error"])
        assert named, save
        assert all(path.startswith(own) for path in named), save
    # Once the disk is full, every engine request that writes fails, the
    # later ZView one too: a default template cut by the full disk used to be
    # read by it, which then wrote files without rows and reported success.
    for fmt in (0, 1, 2, 4):
        for size in ("large", "small"):
            assert [s["error"] for s in saves
                    if (s["via"], s["format"], s["size"]) == ("engine", fmt, size)] != [""]
    assert failed >= 10
