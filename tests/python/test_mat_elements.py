"""MAT elements written by qvn_mat_cases (tests/tools/mat_cases.cpp), read back
by SciPy and Octave and compared value by value, byte for byte."""

import os
import subprocess

import numpy as np
import pytest

from mat_readers import OCTAVE, cell, char, octave_lines, row, scipy_lines, struct, describe_variables

pytestmark = pytest.mark.skipif(OCTAVE is None, reason="octave-cli is not installed")


@pytest.fixture(scope="module")
def files(tmp_path_factory):
    folder = tmp_path_factory.mktemp("mat_elements")
    program = os.path.join(os.environ["QVN_BUILD_DIR"], "tests", "tools", "qvn_mat_cases")
    subprocess.run([program, "elements", str(folder)], check=True)
    names = ["elements.mat", "complex.mat", "beyond_bmp.mat"]
    paths = [str(folder / name) for name in names]
    return dict(zip(names, paths)), dict(zip(names, octave_lines(paths)))


def extremes(dtype):
    info = np.iinfo(dtype) if np.issubdtype(dtype, np.integer) else np.finfo(dtype)
    return row([info.min, 0, 1, info.max], dtype)


def expected_elements():
    f = np.finfo(np.float64)
    inner = struct(["value", "label"], [{"value": np.array([[2.5]]), "label": char("in")}])
    nested = {"inner": inner, "n": np.array([[-3]], np.int16)}
    return [
        *[(np.dtype(t).name, extremes(t)) for t in
          (np.int8, np.uint8, np.int16, np.uint16, np.int32, np.uint32, np.int64, np.uint64)],
        ("single", extremes(np.float32)),
        ("double", np.array([f.min, -0.5, 5e-324, f.max, np.inf, 1e-300]).reshape(2, 3, order="F")),
        ("zeros", np.zeros((3, 1))),
        ("scalar8", np.array([[255]], np.uint8)),
        ("scalar32", np.array([[4000000000]], np.uint32)),
        ("yes", np.array([[True]])),
        ("no", np.array([[False]])),
        ("nocells", cell(0, 0)),
        ("pair", cell(1, 2, [np.array([[7]], np.uint8), char("cell text")])),
        ("nostruct", struct(["a", "b"], [], 1, 0)),
        ("nested", struct(["inner", "n"], [nested, nested])),
        ("text", char("\u00b5m \u03a9 \u20ac")),
        ("badtext", char("a\ufffdb")),
        ("empty", np.zeros((0, 0), np.uint8)),
        ("chars8", char("hi")),
    ]


def expected_complex():
    return [
        ("csingle", np.array([[1.5 + 0.25j, -2 + 3j]], np.complex64)),
        ("cdouble", np.array([[1e300 - 1j, 2j]])),
        ("czeroimag", np.array([[1 + 0j, 2 + 0j]])),
    ]


def test_every_class_shape_and_container_reads_back_in_both_readers(files):
    paths, octave = files
    expected = describe_variables(expected_elements())
    assert scipy_lines(paths["elements.mat"]) == expected
    assert octave["elements.mat"] == expected


def test_complex_values_read_back_in_both_readers(files):
    paths, octave = files
    expected = describe_variables(expected_complex())
    # With mat_dtype=True SciPy would drop the imaginary parts.
    assert scipy_lines(paths["complex.mat"], mat_dtype=False) == expected
    # Octave narrows a complex value whose imaginary parts are all zero.
    narrowed = expected_complex()
    narrowed[2] = ("czeroimag", np.array([[1.0, 2.0]]))
    assert octave["complex.mat"] == describe_variables(narrowed)


def test_text_beyond_the_basic_plane_is_one_surrogate_pair(files):
    # SciPy's utf_16_le codec cannot decode surrogate pairs: Octave only.
    _, octave = files
    assert octave["beyond_bmp.mat"] == describe_variables([("emoji", char("a\U0001F600z"))])
