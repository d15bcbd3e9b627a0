"""The data acquisition module's linear resampling against NumPy.

qvn_daq_resample_probe (tests/tools/daq_resample_probe.cpp) resamples a
sampled sine onto a grid; with fewer than three samples per column every
column is a linear interpolation at its own time, which numpy.interp gives
independently."""

import os
import subprocess

import numpy as np


def resample(grid_start, step, columns, mode, stamps, values):
    build_dir = os.environ.get("QVN_BUILD_DIR")
    assert build_dir, "QVN_BUILD_DIR must name the build folder"
    program = os.path.join(build_dir, "tests", "tools", "qvn_daq_resample_probe")
    lines = [f"{grid_start} {step} {columns} {mode}"]
    lines += [f"{t} {v!r}" for t, v in zip(stamps, values)]
    output = subprocess.run([program], input="\n".join(lines) + "\n", check=True,
                            capture_output=True, text=True).stdout
    rows = np.array([line.split() for line in output.splitlines()], dtype=float)
    return rows[:, 0].astype(np.uint64), rows[:, 1]


def test_linear_columns_match_numpy_interp():
    rng = np.random.default_rng(7)
    stamps = np.cumsum(rng.integers(5, 9, size=4000)).astype(np.uint64)
    values = np.sin(2 * np.pi * stamps / 977.0) + 0.1 * rng.standard_normal(stamps.size)
    grid_start, step, columns = int(stamps[10]) + 3, 10, 2000
    got_stamps, got = resample(grid_start, step, columns, 2, stamps, values)
    times = grid_start + step * np.arange(columns, dtype=np.uint64)
    np.testing.assert_array_equal(got_stamps, times)
    want = np.interp(times.astype(float), stamps.astype(float), values)
    np.testing.assert_allclose(got, want, rtol=0, atol=1e-12)
