"""Saving node data as a MAT file against scipy.io.savemat of the same columns,
measured in the same run: bench_save_mat (bench/save_mat.cpp) writes a node of
1,000,000 demodulator samples and a node of 100 two-channel scope shots of
16,384 int16 samples; here SciPy writes arrays of the same classes and shapes.

Run after a build: QVN_BUILD_DIR=build /usr/bin/python3 bench/save_mat_scipy.py
The two sides take turns, one save each, as bench/save_turns.py describes; the
line before last is the ratio of the wall-time medians (SciPy / qvn), the last line
its inverse, qvn's time as a share of SciPy's (qvn / SciPy)."""

import numpy as np
import scipy.io

from save_turns import compare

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


def main():
    compare("bench_save_mat", {"saveDemodulator": ("demodulator", demodulator()),
                               "saveScope": ("scope", scope())},
            scipy.io.savemat, ".mat", "scipy.io.savemat", "scipy")


if __name__ == "__main__":
    main()
