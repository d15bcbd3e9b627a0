"""The sweep grids and the WMB centre-frequency bands, recomputed in Python.

qvn_sweeper_grid_probe (tests/tools/sweeper_grid_probe.cpp) prints the band
table and grids; here the bands come from their three rules in Python floats
and the grids from numpy.linspace and numpy.logspace."""

import math
import os
import subprocess

import numpy as np
import pytest


def probe(*commands):
    build_dir = os.environ.get("QVN_BUILD_DIR")
    assert build_dir, "QVN_BUILD_DIR must name the build folder"
    program = os.path.join(build_dir, "tests", "tools", "qvn_sweeper_grid_probe")
    output = subprocess.run(
        [program], input="\n".join(commands) + "\n", check=True, capture_output=True, text=True
    ).stdout
    return [[float(x) for x in line.split()] for line in output.splitlines()]


def expected_bands():
    last = 8500000000.001
    bands = [(0.0, 800000000.0, 0.0)]
    while bands[-1][1] < 2.2e9:
        a = bands[-1][1]
        c = math.floor((a + 2e8) / 1e8) * 1e8
        bands.append((a, min(c - 1e7, 2.2e9), c))
    while bands[-1][1] <= 8e9:
        a = bands[-1][1]
        c = math.floor((a - 1e7) / 1e8) * 1e8
        bands.append((a, min(c + 2e8, last), c))
    if bands[-1][1] < last:
        bands.append((bands[-1][1], last, 8e9))
    return bands


def test_band_table_equals_its_rules_exactly():
    bands = [tuple(row) for row in probe("bands")]
    assert len(bands) == 75
    assert bands == expected_bands()


def ulps_apart(a, b):
    return np.abs(a - b) / np.spacing(np.maximum(np.abs(a), np.abs(b)))


@pytest.mark.parametrize("n", [2, 3, 7, 100, 1001, 10007])
def test_grids_match_numpy_within_a_few_ulps(n):
    cases = [(0.0, 1.0), (1e3, 5e6), (5e6, 1e3), (-2.5, 7.25)]
    commands = [f"linear {a!r} {b!r} {n}" for a, b in cases]
    commands += [f"log {a!r} {b!r} {n}" for a, b in cases if a > 0 and b > 0]
    lines = probe(*commands)
    linear, logarithmic = lines[: len(cases)], lines[len(cases) :]
    for (a, b), grid in zip(cases, linear):
        reference = np.linspace(a, b, n)
        # Near a zero crossing the ulp is tiny: compare those values absolutely.
        scale = max(abs(a), abs(b))
        close = np.abs(np.array(grid) - reference) <= 4 * np.spacing(scale)
        assert np.all(close | (ulps_apart(np.array(grid), reference) <= 4)), (a, b)
    for (a, b), grid in zip([c for c in cases if c[0] > 0 and c[1] > 0], logarithmic):
        reference = np.logspace(math.log10(a), math.log10(b), n)
        assert np.max(ulps_apart(np.array(grid), reference)) <= 16, (a, b)
