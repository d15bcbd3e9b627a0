"""Converting a chunk of 1,000,000 demodulator samples into Python objects,
against a NumPy copy of the same bytes made in the same run.

Run after a build: QVN_BUILD_DIR=build /usr/bin/python3 bench/python_node_conversion.py
It prints the median of every repetition of both and their ratio."""

import os
import statistics
import sys
import time

import numpy as np

sys.path.insert(0, os.path.join(os.environ.get("QVN_BUILD_DIR", "build"), "tests", "tools"))
import qvn_testnodes as tn  # noqa: E402

SAMPLES = 1_000_000
PER_EVENT = 65536  # the demodulator samples one event holds
REPETITIONS = 15
DEMOD = np.dtype([("timestamp", "<u8"), ("x", "<f8"), ("y", "<f8"), ("frequency", "<f8"),
                  ("phase", "<f8"), ("dio", "<u4"), ("trigger", "<u4"), ("auxin0", "<f8"),
                  ("auxin1", "<f8")])


def demodulator_node():
    records = np.zeros(SAMPLES, DEMOD)
    records["timestamp"] = 1000 + 8 * np.arange(SAMPLES, dtype=np.uint64)
    rng = np.random.default_rng(1)
    for name in ("x", "y", "frequency", "phase", "auxin0", "auxin1"):
        records[name] = rng.normal(size=SAMPLES)
    node = tn.from_event(3, PER_EVENT, records[:PER_EVENT].tobytes())
    for start in range(PER_EVENT, SAMPLES, PER_EVENT):
        part = records[start:start + PER_EVENT]
        node.append(3, len(part), part.tobytes())
    return node, records.tobytes()


def seconds(call):
    start = time.perf_counter()
    call()
    return time.perf_counter() - start


def main():
    node, data = demodulator_node()
    result = node.convert()
    assert result["x"].shape == (SAMPLES,), result["x"].shape
    convert, copy = [], []
    for _ in range(REPETITIONS):
        convert.append(seconds(node.convert))
        copy.append(seconds(lambda: np.frombuffer(data, DEMOD).copy()))
    convert_median = statistics.median(convert)
    copy_median = statistics.median(copy)
    print(f"convert 1000000 demodulator samples: median {convert_median * 1e3:.2f} ms")
    print(f"numpy copy of the same bytes:        median {copy_median * 1e3:.2f} ms")
    print(f"ratio convert / copy: {convert_median / copy_median:.2f}")


if __name__ == "__main__":
    main()
