"""Saving node data as a MAT file against scipy.io.savemat of the same columns,
measured in the same run: bench_save_mat (bench/save_mat.cpp) writes a node of
1,000,000 demodulator samples and a node of 100 two-channel scope shots of
16,384 int16 samples; here SciPy writes arrays of the same classes and shapes.

Run after a build: QVN_BUILD_DIR=build /usr/bin/python3 bench/save_mat_scipy.py
The two sides take turns, one save each (qvn then SciPy, then SciPy then qvn,
...), so that both see the same load of the machine; each save writes a new
file into the same folder, as the save engine does, and the file is removed
outside the timed region. A first save of each side is not timed. It prints
the medians of both, wall and CPU time of the saving thread, the ratio of the
CPU-time medians and, last, the ratio of the wall-time medians (SciPy / qvn;
above 1: qvn is faster)."""

import os
import statistics
import subprocess
import tempfile
import time

import numpy as np
import scipy.io

from benchmark_medians import print_comparison

REPETITIONS = 15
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


def timed_qvn(bench, node):
    """One save by bench_save_mat: wall and CPU ms, and the folder of its file."""
    bench.stdin.write(node + "\n")
    bench.stdin.flush()
    line = bench.stdout.readline()
    if not line:
        raise RuntimeError("bench_save_mat ended without saving '%s'" % node)
    wall, cpu, path = line.rstrip("\n").split(" ", 2)
    os.remove(path)
    return (int(wall) / 1e6, int(cpu) / 1e6), os.path.dirname(path)


def timed_scipy(data, path):
    """One savemat into a new file: wall and CPU ms."""
    start, cpu = time.perf_counter(), time.thread_time()
    scipy.io.savemat(path, data)
    times = ((time.perf_counter() - start) * 1e3, (time.thread_time() - cpu) * 1e3)
    os.remove(path)
    return times


def medians(times):
    return tuple(statistics.median(t[k] for t in times) for k in (0, 1))


def compare(bench, node, data):
    """Medians of (wall, CPU) of qvn and of SciPy, saves taken in turn."""
    _, folder = timed_qvn(bench, node)
    paths = (os.path.join(folder, "scipy_%05d.mat" % k) for k in range(1 + 2 * REPETITIONS))
    timed_scipy(data, next(paths))
    ours, theirs = [], []
    for k in range(REPETITIONS):
        if k % 2 == 0:
            ours.append(timed_qvn(bench, node)[0])
            theirs.append(timed_scipy(data, next(paths)))
        else:
            theirs.append(timed_scipy(data, next(paths)))
            ours.append(timed_qvn(bench, node)[0])
    return medians(ours), medians(theirs)


def main():
    program = os.path.join(os.environ.get("QVN_BUILD_DIR", "build"), "bench", "bench_save_mat")
    ours, theirs = {}, {}
    with tempfile.TemporaryDirectory(prefix="bench_save_mat_") as folder:
        with subprocess.Popen([program, "--steps", folder], stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, text=True) as bench:
            for name, node, data in (("saveDemodulator", "demodulator", demodulator()),
                                     ("saveScope", "scope", scope())):
                ours[name], theirs[name] = compare(bench, node, data)
            bench.stdin.close()
    print_comparison(ours, theirs, "scipy.io.savemat", "scipy")


if __name__ == "__main__":
    main()
