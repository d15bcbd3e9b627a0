"""Reads MAT files with the two independent readers, SciPy and Octave, into one
comparable form: a list of lines "place|class|rows x cols|data" per file, where
numbers are the hexadecimal bytes of their values in column order and text is
its UTF-8 (Octave holds text as UTF-8 bytes, so text lines carry no shape).

Expected values are written with NumPy (numeric and logical arrays) and the
helpers char, cell and struct, and described by the same function as SciPy's
results."""

import os
import shutil
import subprocess

import numpy as np
import scipy.io

OCTAVE = shutil.which("octave-cli")
DESCRIBE_SCRIPT = os.path.join(os.path.dirname(__file__), "mat_describe.m")

_CLASSES = {
    np.dtype(np.float64): "double", np.dtype(np.float32): "single",
    np.dtype(np.int8): "int8", np.dtype(np.uint8): "uint8",
    np.dtype(np.int16): "int16", np.dtype(np.uint16): "uint16",
    np.dtype(np.int32): "int32", np.dtype(np.uint32): "uint32",
    np.dtype(np.int64): "int64", np.dtype(np.uint64): "uint64",
    np.dtype(np.complex128): "double complex", np.dtype(np.complex64): "single complex",
}


def char(text):
    """A character row vector as SciPy returns it (chars_as_strings=False)."""
    return np.array([list(text)], dtype="<U1").reshape(1, len(text))


def cell(rows, cols, items=()):
    """A cell of rows x cols; items in column order, the rest empty uint8."""
    out = np.empty((rows, cols), dtype=object)
    flat = list(items) + [np.zeros((0, 0), np.uint8)] * (rows * cols - len(items))
    for i, item in enumerate(flat):
        out[np.unravel_index(i, (rows, cols), order="F")] = item
    return out


def struct(fields, elements, rows=1, cols=None):
    """A struct of rows x cols (default 1 x number of elements); elements are
    dicts in column order, a missing field an empty uint8."""
    cols = len(elements) if cols is None else cols
    out = np.empty((rows, cols), dtype=[(f, object) for f in fields])
    for i, element in enumerate(elements):
        index = np.unravel_index(i, (rows, cols), order="F")
        for f in fields:
            out[index][f] = element.get(f, np.zeros((0, 0), np.uint8))
    return out


def row(values, dtype):
    return np.array([values], dtype=dtype).reshape(1, len(values))


def _hex(values):
    return np.ascontiguousarray(values.flatten(order="F")).tobytes().hex()


def _shape(value):
    return "%dx%d" % value.shape


def describe(value, place, lines):
    if value.dtype.names is not None:
        lines.append("%s|struct|%s|%s" % (place, _shape(value), ",".join(value.dtype.names)))
        for i in range(value.size):
            element = value[np.unravel_index(i, value.shape, order="F")]
            for name in value.dtype.names:
                describe(element[name], "%s[%d].%s" % (place, i, name), lines)
    elif value.dtype == object:
        lines.append("%s|cell|%s" % (place, _shape(value)))
        for i in range(value.size):
            describe(value[np.unravel_index(i, value.shape, order="F")], "%s{%d}" % (place, i), lines)
    elif value.dtype.kind == "U":
        # NumPy reads a NUL character as an empty element.
        text = "".join(c or "\0" for c in value.flatten(order="F"))
        lines.append("%s|char|%s" % (place, text.encode("utf-8", "surrogatepass").hex()))
    elif value.dtype == np.bool_:
        lines.append("%s|logical|%s|%s" % (place, _shape(value), _hex(value.astype(np.uint8))))
    elif value.dtype.kind == "c":
        lines.append("%s|%s|%s|%s|%s" % (place, _CLASSES[value.dtype], _shape(value),
                                         _hex(value.real), _hex(value.imag)))
    else:
        lines.append("%s|%s|%s|%s" % (place, _CLASSES[value.dtype], _shape(value), _hex(value)))


def describe_variables(variables):
    """Lines of (name, value) pairs in file order."""
    lines = ["vars|" + ",".join(name for name, _ in variables)]
    for name, value in variables:
        describe(value, name, lines)
    return lines


def load_scipy(path, mat_dtype=True):
    """Variables of a file in file order as SciPy reads them. With mat_dtype
    SciPy drops imaginary parts: load complex values with mat_dtype=False."""
    data = scipy.io.loadmat(path, mat_dtype=mat_dtype, uint16_codec="utf_16_le",
                            chars_as_strings=False)
    return [(k, v) for k, v in data.items() if not k.startswith("__")]


def scipy_lines(path, mat_dtype=True):
    return describe_variables(load_scipy(path, mat_dtype))


def octave_lines(paths):
    """Lines of every file, read in one octave-cli run; a file Octave cannot
    load gives the single line "!! <message>"."""
    result = subprocess.run([OCTAVE, "-q", "--no-init-file", "--no-window-system",
                             DESCRIBE_SCRIPT] + list(paths),
                            capture_output=True, text=True, timeout=120, check=False)
    assert result.returncode == 0, result.stdout + result.stderr
    files = {}
    current = None
    for line in result.stdout.splitlines():
        if line.startswith("== "):
            current = files.setdefault(line[3:], [])
        elif current is not None:
            current.append(line)
    return [files[p] for p in paths]
