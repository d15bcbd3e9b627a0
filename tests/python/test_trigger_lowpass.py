"""The trigger low-pass against SciPy.

qvn_trigger_lowpass_probe (tests/tools/trigger_lowpass_probe.cpp) runs the
filter over a sampled signal and prints its state after every sample; here
each design is compared with scipy.signal.butter and the outputs after it
with lfilter started from the design's state through lfiltic."""

import os
import subprocess

import numpy as np
import pytest
from scipy import signal


def probe(bandwidth, time_base, stamps, values):
    build_dir = os.environ.get("QVN_BUILD_DIR")
    assert build_dir, "QVN_BUILD_DIR must name the build folder"
    program = os.path.join(build_dir, "tests", "tools", "qvn_trigger_lowpass_probe")
    lines = [f"{bandwidth!r} {time_base!r}"] + [f"{t} {v!r}" for t, v in zip(stamps, values)]
    output = subprocess.run(
        [program], input="\n".join(lines) + "\n", check=True, capture_output=True, text=True
    ).stdout
    rows = [line.split() for line in output.splitlines()]
    assert len(rows) == len(values)
    return {
        "valid": np.array([int(r[0]) for r in rows], dtype=bool),
        "y1": np.array([float(r[1]) for r in rows]),
        "counter": np.array([int(r[2]) for r in rows]),
        "coefficients": np.array([[float(x) for x in r[3:8]] for r in rows]),
        "x1": np.array([float(r[8]) for r in rows]),
        "x2": np.array([float(r[9]) for r in rows]),
        "y2": np.array([float(r[10]) for r in rows]),
        "settle": np.array([int(r[11]) for r in rows]),
        "period": np.array([int(r[12]) for r in rows]),
        "interval": np.array([int(r[13]) for r in rows]),
    }


def sampled_signal(n, seed):
    rng = np.random.default_rng(seed)
    k = np.arange(n)
    return np.sin(0.05 * k) + 0.3 * np.sin(1.3 * k) + 0.1 * rng.standard_normal(n)


def check_designs(out, bandwidth, time_base, values):
    """Every design against SciPy, and the samples it filters until the next
    design or restart against lfilter from the design's state."""
    designs = [
        r
        for r in range(1, len(values))
        if not np.array_equal(out["coefficients"][r], out["coefficients"][r - 1])
    ]
    assert designs, "the filter was never designed"
    for d in designs:
        interval = out["interval"][d]
        nyquist_fraction = min(2.0 * interval * bandwidth * time_base, 0.8)
        b, a = signal.butter(2, nyquist_fraction)
        np.testing.assert_allclose(out["coefficients"][d], [b[0], b[1], b[2], a[1], a[2]], rtol=0, atol=1e-12)
        assert out["settle"][d] == max(3, 5, int(1.0 / nyquist_fraction))
        assert out["period"][d] == max(1, int(np.floor(0.25 / nyquist_fraction)))
        assert not out["valid"][d]
        assert out["x1"][d] == values[d] and out["y1"][d] == values[d]
        end = d + 1
        while end < len(values) and end not in designs and out["interval"][end] == interval:
            end += 1
        if end == d + 1:
            continue
        zi = signal.lfiltic(b, a, y=[out["y1"][d], out["y2"][d]], x=[out["x1"][d], out["x2"][d]])
        expected, _ = signal.lfilter(b, a, values[d + 1 : end], zi=zi)
        np.testing.assert_allclose(out["y1"][d + 1 : end], expected, rtol=0, atol=1e-12)
        settle = out["settle"][d]
        for j in range(1, end - d):
            assert out["valid"][d + j] == (j > settle - 3), (d, j)


def check_output_counter(out):
    for r in range(1, len(out["counter"])):
        period = out["period"][r - 1]
        following = out["counter"][r - 1] + 1
        assert out["counter"][r] == (following if following < period else 0), r


@pytest.mark.parametrize(
    "bandwidth, time_base, step",
    [
        (100.0, 1 / 60e6, 3750),  # 1/80 of Nyquist
        (7.0, 1 / 1.8e9, 1_000_000),
        (500.0, 1 / 1024, 1),  # above 0.8 of Nyquist: clamped
    ],
)
def test_designs_and_outputs_match_scipy(bandwidth, time_base, step):
    values = sampled_signal(800, 1)
    stamps = [1000 + step * (k + 1) for k in range(len(values))]
    out = probe(bandwidth, time_base, stamps, values)
    check_designs(out, bandwidth, time_base, values)
    check_output_counter(out)
    assert out["valid"][-1]


def test_an_interval_change_redesigns_from_the_new_interval():
    values = sampled_signal(900, 2)
    stamps = np.cumsum([100] * 300 + [115] * 300 + [140] * 300)
    out = probe(500.0, 1e-6, stamps, values)
    # 15 ticks more keep the first design; 16 or more restart it.
    assert set(out["interval"][: 600]) <= {1, 100}
    assert out["interval"][-1] == 140
    check_designs(out, 500.0, 1e-6, values)
    check_output_counter(out)


def test_no_bandwidth_passes_every_sample():
    values = sampled_signal(50, 3)
    out = probe(0.0, 1e-6, range(1, 51), values)
    assert out["valid"].all()
    np.testing.assert_array_equal(out["y1"], values)
