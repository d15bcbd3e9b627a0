"""Demodulator samples per second that a Python program receives through
qvn.core (subscribe, poll, NumPy arrays) from the simulated server, against
the server alone streaming to a client that only reads (serverStream of
bench_simserver_stream), measured in the same run.

Run after a build: QVN_BUILD_DIR=build /usr/bin/python3 bench/python_poll_stream.py
It prints the median of every repetition of both and their ratio."""

import json
import os
import statistics
import subprocess
import sys
import tempfile
import time

BUILD = os.environ.get("QVN_BUILD_DIR", "build")
sys.path.insert(0, BUILD)
import qvn.core as core  # noqa: E402

SERVER = os.path.join(BUILD, "tools", "simserver", "qvn-simserver")
SERVER_BENCH = os.path.join(BUILD, "bench", "bench_simserver_stream")
# Four demodulators at the highest rate: far more samples fall due than any
# client takes, so the server never waits for the clock.
RATE = 7_500_000
PATHS = [f"/dev2345/demods/{i}/sample" for i in range(4)]
REPETITIONS = 7
SECONDS_PER_REPETITION = 1.0
RECORDING_S = 0.05


def server_alone():
    """Median samples/s of every repetition of serverStream."""
    with tempfile.NamedTemporaryFile(suffix=".json") as out:
        run = subprocess.run([SERVER_BENCH, "--benchmark_filter=serverStream",
                              f"--benchmark_out={out.name}", "--benchmark_out_format=json"],
                             capture_output=True, text=True)
        assert run.returncode == 0, run.stdout + run.stderr
        runs = json.load(out)["benchmarks"]
    figures = [run["samples/s"] for run in runs
               if run.get("run_type") == "iteration" and "samples/s" in run]
    assert figures, "serverStream reported no samples/s"
    return statistics.median(figures)


def received_per_second(daq):
    samples = 0
    start = time.perf_counter()
    while time.perf_counter() - start < SECONDS_PER_REPETITION:
        for node in daq.poll(RECORDING_S, 100, 0, True).values():
            samples += node["x"].size
    return samples / (time.perf_counter() - start)


def through_python():
    process = subprocess.Popen([SERVER, "--port", "0", "--rate", str(RATE)],
                               stdout=subprocess.PIPE, text=True)
    try:
        daq = core.qvDAQServer("127.0.0.1", int(process.stdout.readline()), 6)
        for path in PATHS:
            daq.subscribe(path)
        received_per_second(daq)  # the backlog of the subscription start
        figures = [received_per_second(daq) for _ in range(REPETITIONS)]
        for path in PATHS:
            daq.unsubscribe(path)
        del daq
        return statistics.median(figures)
    finally:
        process.terminate()
        process.wait(timeout=30)


def main():
    server = server_alone()
    python = through_python()
    print(f"server stream alone (serverStream):  median {server / 1e6:.2f} M samples/s")
    print(f"subscribe, poll and NumPy in Python: median {python / 1e6:.2f} M samples/s")
    print(f"python poll to server stream: ratio {python / server:.3f}")


if __name__ == "__main__":
    main()
