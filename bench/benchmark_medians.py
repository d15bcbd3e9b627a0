"""Median real times of a Google Benchmark program of this build, for the
scripts that compare it with a peer library in the same run."""

import json
import os
import subprocess


def benchmark_medians(name, repetitions):
    """Runs bench_<name> with the given repetitions; returns {benchmark: median ms}."""
    program = os.path.join(os.environ.get("QVN_BUILD_DIR", "build"), "bench", "bench_" + name)
    output = subprocess.run([program, "--benchmark_repetitions=%d" % repetitions,
                             "--benchmark_format=json"], check=True, capture_output=True,
                            text=True).stdout
    medians = {}
    for run in json.loads(output)["benchmarks"]:
        if run.get("aggregate_name") == "median":
            medians[run["run_name"].split("/")[0]] = run["real_time"]
    return medians
