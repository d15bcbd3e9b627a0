"""MAT files read by the library's reader (qvn_mat_read, tests/tools/mat_read.cpp):
files of our own writer against what SciPy reads from them, and files written by
SciPy (plain and compressed) and Octave (-v6, -v7) against the values those
writers were given."""

import os
import subprocess

import numpy as np
import pytest
import scipy.io

from mat_readers import OCTAVE, cell, char, describe_variables, row, scipy_lines, struct

WRITER_FILES = {
    "elements": ["elements.mat", "complex.mat", "beyond_bmp.mat"],
    "layouts": ["layouts.mat", "layouts_complex.mat", "visitor.mat"],
    "save": ["run_000/run_00000.mat", "run_000/run_00001.mat", "run_000/run_00002.mat"],
}


def read_with_qvn(paths):
    program = os.path.join(os.environ["QVN_BUILD_DIR"], "tests", "tools", "qvn_mat_read")
    result = subprocess.run([program] + list(paths), capture_output=True, text=True, check=True,
                            timeout=60)
    files = {}
    for line in result.stdout.splitlines():
        if line.startswith("== "):
            current = files.setdefault(line[3:], [])
        else:
            current.append(line)
    return [files[p] for p in paths]


def scipy_expected(path):
    """SciPy's lines, complex values taken from a read without mat_dtype (with
    it SciPy drops imaginary parts, without it narrowed doubles keep their
    stored type)."""
    as_class = scipy_lines(path, mat_dtype=True)
    as_stored = scipy_lines(path, mat_dtype=False)
    return [b if "complex" in b.split("|")[1:2][0] else a for a, b in zip(as_class, as_stored)]


@pytest.mark.filterwarnings("ignore:Casting complex values")
def test_files_of_our_writer_read_back_as_scipy_reads_them(tmp_path):
    program = os.path.join(os.environ["QVN_BUILD_DIR"], "tests", "tools", "qvn_mat_cases")
    paths = []
    for kind, names in WRITER_FILES.items():
        subprocess.run([program, kind, str(tmp_path)], check=True, capture_output=True)
        paths += [str(tmp_path / name) for name in names]
    ours = dict(zip(paths, read_with_qvn(paths)))
    for path in paths:
        if path.endswith("beyond_bmp.mat"):
            # SciPy's utf_16_le codec cannot decode a surrogate pair.
            assert ours[path] == describe_variables([("emoji", char("a\U0001F600z"))])
        else:
            assert ours[path] == scipy_expected(path), path


def given_values(text=char):
    """The values both writers are given; SciPy is given text as str (it
    writes an array of characters with a third dimension)."""
    return [
        ("d", np.array([[1.5, -2.0], [3.0, 4e300]])),
        ("whole", row([-5, 100000, 7], np.float64)),
        ("i16", row([-1, 2, 3], np.int16)),
        ("u64", row([0, 2**64 - 1], np.uint64)),
        ("s", row([1.5, -2.25], np.float32)),
        ("z", np.array([[1 + 2j, -3.5 - 0.5j]])),
        ("t", text("hello")),
        ("b", np.array([[True, False, True]])),
        ("c", cell(2, 2, [np.array([[1]], np.int8), np.zeros((0, 0)), text("ab"),
                          row([1, 2, 3], np.float64)])),
        ("st", struct(["a", "b"], [{"a": np.array([[2.5]]), "b": text("x")},
                                   {"a": np.array([[-7]], np.int32), "b": cell(0, 0)}])),
        ("e", np.zeros((0, 0))),
    ]


OCTAVE_SCRIPT = """
d = [1.5 -2; 3 4e300]; whole = [-5 100000 7]; i16 = int16([-1 2 3]);
u64 = [uint64(0) intmax('uint64')]; s = single([1.5 -2.25]); z = [1+2i, -3.5-0.5i];
t = 'hello'; b = logical([1 0 1]); c = {int8(1), 'ab'; [], [1 2 3]};
st(1).a = 2.5; st(1).b = 'x'; st(2).a = int32(-7); st(2).b = {}; e = [];
names = {'d', 'whole', 'i16', 'u64', 's', 'z', 't', 'b', 'c', 'st', 'e'};
save('-v6', 'octave_v6.mat', names{:});
save('-v7', 'octave_v7.mat', names{:});
"""


def test_files_of_scipy_read_back_with_the_values_given(tmp_path):
    nonascii = "\u00b5m \u03a9 \u20ac"
    paths = []
    for compressed in (False, True):
        path = str(tmp_path / ("scipy_%d.mat" % compressed))
        scipy.io.savemat(path, dict(given_values(str) + [("text", nonascii)]),
                         do_compression=compressed)
        paths.append(path)
    for lines in read_with_qvn(paths):
        assert lines == describe_variables(given_values() + [("text", char(nonascii))])


@pytest.mark.skipif(OCTAVE is None, reason="octave-cli is not installed")
def test_files_of_octave_read_back_with_the_values_given(tmp_path):
    subprocess.run([OCTAVE, "-q", "--no-init-file", "--no-window-system", "--eval", OCTAVE_SCRIPT],
                   cwd=tmp_path, check=True, capture_output=True, timeout=120)
    paths = [str(tmp_path / "octave_v6.mat"), str(tmp_path / "octave_v7.mat")]
    for lines in read_with_qvn(paths):
        assert lines == describe_variables(given_values())
