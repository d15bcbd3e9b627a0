"""Saving node data as HDF5 against h5py writing the same columns, measured in
the same run: bench_save_hdf5 (bench/save_hdf5.cpp) saves a streamed node of
1,000,000 demodulator samples and one of 100 two-channel scope shots of 16,384
int16 samples per channel; here h5py writes datasets of the same names, types
and lengths with the same chunking (chunks=(min(max(n, 100), 100000),),
maxshape=(None,)).

The two take turns, one repetition at a time, while both processes live: the
program hands over at the start and end of each of its repetitions (see
QVN_BENCH_TURNS there) and this script writes an h5py repetition before one
of qvn's and after the next (h5py, qvn, qvn, h5py, h5py, qvn, ...), so that
both meet the same load of the machine and follow each other equally often.
A repetition on either side is one untimed write and then three timed ones,
each into a new file in one folder (one file system), the files of earlier
writes removed outside the timed region.

Run after a build: QVN_BUILD_DIR=build /usr/bin/python3 bench/save_hdf5_h5py.py
It prints the medians of both, wall and CPU time (the saving thread's, the
Python process's), the ratio of the CPU-time medians and, last, the ratio of
the wall-time medians (h5py / qvn; above 1: qvn is faster)."""

import json
import os
import statistics
import subprocess
import tempfile
import time

import h5py
import numpy as np

from benchmark_medians import print_comparison

REPETITIONS = 15
WRITES = 3  # per repetition, as bench_save_hdf5 iterates
SAMPLES = 1_000_000
SHOTS = 100
SCOPE_SAMPLES = 16384


def demodulator():
    rng = np.random.default_rng(1)
    columns = {"timestamp": 1000 + 8 * np.arange(SAMPLES, dtype=np.uint64),
               "dio": np.arange(SAMPLES, dtype=np.uint64),
               "trigger": np.zeros(SAMPLES, np.uint64)}
    for name in ("x", "y", "frequency", "phase", "auxin0", "auxin1"):
        columns[name] = rng.normal(size=SAMPLES)
    return columns


def scope():
    rng = np.random.default_rng(2)
    columns = {"wave": rng.integers(-32768, 32768, size=SHOTS * 2 * SCOPE_SAMPLES, dtype=np.int16)}
    for name in ("timestamp", "firstsampletimestamp", "triggertimestamp", "totalsamples"):
        columns[name] = np.arange(SHOTS, dtype=np.uint64)
    for name in ("dt", "centerfrequency"):
        columns[name] = np.full(SHOTS, np.nan)
    columns["channeloffset"] = np.full(4 * SHOTS, np.nan)
    columns["channelscaling"] = np.full(4 * SHOTS, np.nan, np.float32)
    for name in ("enabledchannels", "sequencenumber", "segmentnumber", "totalsegments",
                 "blocknumber", "samplecount"):
        columns[name] = np.full(SHOTS, 2, np.uint32)
    for name in ("channelenable", "channelinput", "channelbwlimit", "channelmath"):
        columns[name] = np.zeros(4 * SHOTS, np.uint8)
    for name in ("triggerenable", "triggerinput", "datatransfermode", "blockmarker", "flags",
                 "sampleformat"):
        columns[name] = np.zeros(SHOTS, np.uint8)
    return columns


def write(path, group_path, columns):
    with h5py.File(path, "w") as f:
        group = f.create_group(group_path)
        for name in sorted(columns):
            values = columns[name]
            chunk = min(max(len(values), 100), 100000)
            group.create_dataset(name, data=values, chunks=(chunk,), maxshape=(None,))
        group.attrs["nodetype"] = "CoreDemodSample"
        group.attrs["timebase"] = 1 / 210e6
        for key in ("Orvion HDF5 Version", "Orvion Release", "Orvion Version", "author",
                    "devicetype", "file creation date", "module"):
            f.attrs[key] = "text"


def h5py_repetition(group_path, columns, folder):
    """Mean wall and CPU (process) time of WRITES writes, ms, each into a new file, after an
    untimed one."""
    write(os.path.join(folder, "h5py.h5"), group_path, columns)
    os.remove(os.path.join(folder, "h5py.h5"))
    wall = cpu = 0.0
    for k in range(WRITES):
        path = os.path.join(folder, "h5py_%d.h5" % k)
        start, cpu_start = time.perf_counter(), time.process_time()
        write(path, group_path, columns)
        wall += time.perf_counter() - start
        cpu += time.process_time() - cpu_start
        os.remove(path)
    return wall / WRITES * 1e3, cpu / WRITES * 1e3


def run_interleaved(cases, folder):
    """{benchmark: [(wall, CPU) ms per repetition]} of qvn and of h5py, taking turns."""
    program = os.path.join(os.environ.get("QVN_BUILD_DIR", "build"), "bench", "bench_save_hdf5")
    report = os.path.join(folder, "qvn.json")
    to_bench, from_script = os.pipe()
    from_bench, to_script = os.pipe()
    env = dict(os.environ, QVN_BENCH_FOLDER=folder,
               QVN_BENCH_TURNS="%d,%d" % (to_bench, to_script))
    bench = subprocess.Popen([program, "--benchmark_repetitions=%d" % REPETITIONS,
                              "--benchmark_out=" + report, "--benchmark_out_format=json"],
                             env=env, pass_fds=(to_bench, to_script),
                             stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    os.close(to_bench)
    os.close(to_script)
    theirs = {name: [] for name in cases}
    turns = [(name, k, end) for name in cases for k in range(REPETITIONS) for end in (0, 1)]
    for name, k, end in turns:
        if os.read(from_bench, 1) != b"t":
            raise RuntimeError("bench_save_hdf5 stopped before its turns were done")
        if k % 2 == end:
            theirs[name].append(h5py_repetition(*cases[name], folder))
        os.write(from_script, b"g")
    errors = bench.communicate()[1]
    if bench.returncode != 0:
        raise RuntimeError("bench_save_hdf5 failed (%d): %s" % (bench.returncode, errors))
    with open(report) as f:
        runs = json.load(f)["benchmarks"]
    ours = {name: [(r["real_time"], r["cpu_time"]) for r in runs
                   if r["run_type"] == "iteration" and r["run_name"].startswith(name + "/")]
            for name in cases}
    return ours, theirs


def medians(times):
    return statistics.median(t[0] for t in times), statistics.median(t[1] for t in times)


def main():
    cases = {"saveDemodulator": ("/000/dev1/demods/0/sample", demodulator()),
             "saveScope": ("/000/dev1/scopes/0/wave", scope())}
    with tempfile.TemporaryDirectory() as folder:
        ours, theirs = run_interleaved(cases, folder)
    print_comparison({name: medians(times) for name, times in ours.items()},
                     {name: medians(times) for name, times in theirs.items()}, "h5py", "h5py")


if __name__ == "__main__":
    main()
