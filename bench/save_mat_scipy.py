"""Saving node data as a MAT file against scipy.io.savemat of the same columns,
measured in the same run: bench_save_mat (bench/save_mat.cpp) writes a node of
1,000,000 demodulator samples and a node of 100 two-channel scope shots of
16,384 int16 samples; here SciPy writes arrays of the same classes and shapes.

Run after a build: QVN_BUILD_DIR=build /usr/bin/python3 bench/save_mat_scipy.py
It prints the medians of both, wall and CPU time (the saving thread's, the
Python process's), the ratio of the CPU-time medians and, last, the ratio of
the wall-time medians (SciPy / qvn; above 1: qvn is faster). Both sides
overwrite one file per repetition, so both wait alike for the writeback that
the file system starts when a truncated file is closed; the CPU times show
the work of each side without that wait."""

import os
import statistics
import tempfile
import time

import numpy as np
import scipy.io

from benchmark_medians import benchmark_medians, print_comparison

REPETITIONS = 5
SAMPLES = 1_000_000
SHOTS = 100
SCOPE_SAMPLES = 16384


def demodulator():
    rng = np.random.default_rng(1)
    row = lambda values: values.reshape(1, -1)
    sample = {"timestamp": row(1000 + 8 * np.arange(SAMPLES, dtype=np.uint64))}
    for name in ("x", "y", "frequency", "phase"):
        sample[name] = row(rng.normal(size=SAMPLES))
    sample["bits"] = row(np.arange(SAMPLES, dtype=np.uint32))
    for name in ("auxin0", "auxin1"):
        sample[name] = row(rng.normal(size=SAMPLES))
    return {"dev1": {"demods": {"sample": sample}}}


def scope():
    rng = np.random.default_rng(2)
    shots = np.empty((1, SHOTS), dtype=[("wave", object), ("timestamp", object)])
    for k in range(SHOTS):
        shots[0, k]["wave"] = rng.integers(-32768, 32768, size=(SCOPE_SAMPLES, 2), dtype=np.int16)
        shots[0, k]["timestamp"] = np.array([[1000 * k]], np.uint64)
    return {"dev1": {"scopes": {"wave": shots}}}


def scipy_median(data, folder):
    """Median wall and CPU (process) time of savemat, ms."""
    path = os.path.join(folder, "scipy.mat")
    walls, cpus = [], []
    for _ in range(REPETITIONS):
        start, cpu = time.perf_counter(), time.process_time()
        scipy.io.savemat(path, data)
        walls.append(time.perf_counter() - start)
        cpus.append(time.process_time() - cpu)
    return statistics.median(walls) * 1e3, statistics.median(cpus) * 1e3


def main():
    with tempfile.TemporaryDirectory() as folder:
        ours = benchmark_medians("save_mat", REPETITIONS, measure=None)
        theirs = {"saveDemodulator": scipy_median(demodulator(), folder),
                  "saveScope": scipy_median(scope(), folder)}
    print_comparison(ours, theirs, "scipy.io.savemat", "scipy")


if __name__ == "__main__":
    main()
