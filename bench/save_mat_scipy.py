"""Saving node data as a MAT file against scipy.io.savemat of the same columns,
measured in the same run: bench_save_mat (bench/save_mat.cpp) writes a node of
1,000,000 demodulator samples and a node of 100 two-channel scope shots of
16,384 int16 samples; here SciPy writes arrays of the same classes and shapes.

Run after a build: QVN_BUILD_DIR=build /usr/bin/python3 bench/save_mat_scipy.py
It prints the median of every repetition of both and, last, the ratio of the
medians (SciPy / qvn; above 1: qvn is faster)."""

import os
import statistics
import tempfile
import time

import numpy as np
import scipy.io

from benchmark_medians import benchmark_medians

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
    path = os.path.join(folder, "scipy.mat")
    figures = []
    for _ in range(REPETITIONS):
        start = time.perf_counter()
        scipy.io.savemat(path, data)
        figures.append(time.perf_counter() - start)
    return statistics.median(figures) * 1e3


def main():
    with tempfile.TemporaryDirectory() as folder:
        ours = benchmark_medians("save_mat", REPETITIONS)
        theirs = {"saveDemodulator": scipy_median(demodulator(), folder),
                  "saveScope": scipy_median(scope(), folder)}
    ratios = []
    for name in ("saveDemodulator", "saveScope"):
        ratios.append(theirs[name] / ours[name])
        print(f"{name}: qvn median {ours[name]:.1f} ms, scipy.io.savemat median "
              f"{theirs[name]:.1f} ms, ratio {ratios[-1]:.2f}")
    print(f"ratio scipy / qvn (demodulator, scope): {ratios[0]:.2f} {ratios[1]:.2f}")


if __name__ == "__main__":
    main()
