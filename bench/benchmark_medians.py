"""Median real times of a Google Benchmark program of this build, for the
scripts that compare it with a peer library in the same run."""

import json
import os
import subprocess


def benchmark_medians(name, repetitions, measure="real_time"):
    """Runs bench_<name> with the given repetitions; returns {benchmark: median ms} of the
    measure ("real_time", or "cpu_time": the benchmark thread's CPU time), or of both as
    (real, cpu) pairs when measure is None."""
    program = os.path.join(os.environ.get("QVN_BUILD_DIR", "build"), "bench", "bench_" + name)
    output = subprocess.run([program, "--benchmark_repetitions=%d" % repetitions,
                             "--benchmark_format=json"], check=True, capture_output=True,
                            text=True).stdout
    medians = {}
    for run in json.loads(output)["benchmarks"]:
        if run.get("aggregate_name") == "median":
            times = (run["real_time"], run["cpu_time"])
            medians[run["run_name"].split("/")[0]] = run[measure] if measure else times
    return medians


def print_comparison(ours, theirs, peer, short):
    """Prints, per benchmark, the (wall, CPU) medians of ours and the peer's and their ratios,
    then the CPU-time ratios, the wall-time ratios (peer / qvn; above 1: qvn is faster) and,
    last, qvn's wall time as a share of the peer's (qvn / peer; below 1: qvn is faster).
    `peer` names the peer per benchmark, `short` in the ratio lines."""
    names = list(theirs)
    ratios = [theirs[name][0] / ours[name][0] for name in names]
    cpu_ratios = [theirs[name][1] / ours[name][1] for name in names]
    for name, ratio, cpu_ratio in zip(names, ratios, cpu_ratios):
        print(f"{name}: qvn median {ours[name][0]:.1f} ms (CPU {ours[name][1]:.1f} ms), "
              f"{peer} median {theirs[name][0]:.1f} ms (CPU {theirs[name][1]:.1f} ms), "
              f"ratio {ratio:.2f} (CPU {cpu_ratio:.2f})")
    labels = ", ".join(name[len("save"):].lower() for name in names)
    print(f"CPU-time ratio {short} / qvn ({labels}): " + " ".join("%.2f" % r for r in cpu_ratios))
    print(f"ratio {short} / qvn ({labels}): " + " ".join("%.2f" % r for r in ratios))
    print(f"ratio qvn / {short} ({labels}): " + " ".join("%.2f" % (1 / r) for r in ratios))
