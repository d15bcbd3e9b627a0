"""Korl waveform builtins against NumPy on the same math, measured in the same
run: bench_korl_waves (bench/korl_waves.cpp) computes a sine and a gauss of
2^20 samples and adds, multiplies, interleaves and joins two such waves; here
NumPy does the same with np.sin, np.exp, +, *, np.column_stack and
np.concatenate.

Run after a build: QVN_BUILD_DIR=build /usr/bin/python3 bench/korl_waves_numpy.py
It prints the medians of both per operation and, last, the ratios of the
medians (qvn / NumPy; below 1: qvn is faster)."""

import statistics
import time

import numpy as np

from benchmark_medians import benchmark_medians

REPETITIONS = 5
N = 2 ** 20


def sine():
    i = np.arange(N, dtype=float)
    return 0.5 * np.sin(i * (2.0 * 1000.0 * np.pi) / N + 0.25)


def gauss():
    i = np.arange(N, dtype=float)
    return 0.9 * np.exp(-((i - N / 2) ** 2) / (2.0 * (N / 8) ** 2))


A = sine()
B = gauss()
OPERATIONS = {
    "sine": sine,
    "gauss": gauss,
    "add": lambda: A + B,
    "multiply": lambda: A * B,
    "interleave": lambda: np.column_stack([A, B]).ravel(),
    "join": lambda: np.concatenate([A, B]),
}


def numpy_median(operation):
    figures = []
    for _ in range(REPETITIONS):
        loops = 0
        start = time.perf_counter()
        while loops < 3 or time.perf_counter() - start < 0.2:
            operation()
            loops += 1
        figures.append((time.perf_counter() - start) / loops)
    return statistics.median(figures) * 1e3


def main():
    ours = benchmark_medians("korl_waves", REPETITIONS)
    ratios = []
    for name, operation in OPERATIONS.items():
        theirs = numpy_median(operation)
        ratios.append(ours[name] / theirs)
        print(f"{name}: qvn median {ours[name]:.2f} ms, NumPy median {theirs:.2f} ms, "
              f"ratio {ratios[-1]:.2f}")
    print("ratio qvn / NumPy (" + ", ".join(OPERATIONS) + "): "
          + " ".join(f"{r:.2f}" for r in ratios))


if __name__ == "__main__":
    main()
