"""Sweep-point statistics against NumPy.

qvn_statistics_probe (tests/nodedata/statistics_probe.cc) reads demodulator
samples, accumulates them with phase unwrapping and prints the sweeper row it
writes; here NumPy computes the same means, sample (ddof=1) standard
deviations and mean squares from the same numbers."""

import math
import os
import subprocess

import numpy as np
import pytest


def run_probe(samples):
    build_dir = os.environ.get("QVN_BUILD_DIR")
    assert build_dir, "QVN_BUILD_DIR must name the build folder"
    program = os.path.join(build_dir, "tests", "nodedata", "qvn_statistics_probe")
    text = "\n".join(" ".join(repr(float(v)) for v in row) for row in samples)
    output = subprocess.run([program], input=text, check=True, capture_output=True, text=True)
    return {name: float(value) for name, value in (l.split() for l in output.stdout.splitlines())}


def expect(row, name, values):
    assert row[name] == pytest.approx(np.mean(values), rel=1e-12, abs=1e-12), name
    assert row[name + "stddev"] == pytest.approx(np.std(values, ddof=1), rel=1e-9), name
    assert row[name + "pwr"] == pytest.approx(np.mean(np.square(values)), rel=1e-12), name


def test_demodulator_point_matches_numpy():
    rng = np.random.default_rng(20240611)
    n = 2000
    # Around (-1, 0), so that the angle keeps crossing +-pi and must be unwrapped.
    x = rng.normal(-1.0, 0.05, n)
    y = rng.normal(0.0, 0.05, n)
    frequency = rng.uniform(1e6, 1e6 + 1.0, n)
    phase = rng.uniform(-math.pi, math.pi, n)
    aux0 = rng.normal(2.5, 1e-3, n)
    aux1 = rng.normal(-1e3, 10.0, n)
    samples = np.column_stack([x, y, frequency, phase, aux0, aux1])
    skipped = samples.copy()
    skipped[::7, 0] = np.nan  # a NaN x skips the whole sample
    skipped[3::7, 1] = np.nan  # so does a NaN y
    kept = ~(np.isnan(skipped[:, 0]) | np.isnan(skipped[:, 1]))

    row = run_probe(skipped)
    x, y, frequency, aux0, aux1 = (a[kept] for a in (x, y, frequency, aux0, aux1))
    assert row["count"] == kept.sum()
    angle = np.arctan2(y, x)
    assert np.ptp(angle) > math.pi, "the data must cross the phase boundary"
    expect(row, "x", x)
    expect(row, "y", y)
    expect(row, "r", np.hypot(x, y))
    expect(row, "phase", np.unwrap(angle))
    expect(row, "frequency", frequency)
    expect(row, "auxin0", aux0)
    expect(row, "auxin1", aux1)
