"""The precompensation advisor's difference equations against scipy.signal.lfilter: each
section of the advisor (exponential, high-pass, bounce, FIR and a normalised denominator)
filters a wave forward (B/A) and back (A/B), as tests/tools/qvn_precomp_filter_probe prints;
the resampling of an uploaded wave against numpy.interp."""

import os
import subprocess

import numpy as np
import pytest
import scipy.signal

PROBE = os.path.join(os.environ.get("QVN_BUILD_DIR", "build"), "tests", "tools", "qvn_precomp_filter_probe")

FS = 2.4e9
X = 2 * 1e-6 * FS
ALPHA, K = 0.0625, 0.25
rng = np.random.default_rng(7)
FIR = rng.uniform(-0.5, 0.5, 40)
SECTIONS = {
    "exponential": ([1.0, -(1 - ALPHA)], [K * ALPHA + 1 - K, -(1 - K) * (1 - ALPHA)]),
    "highpass": ([1.0, -1.0], [(X + 1) / X, -(X - 1) / X]),
    "bounce": ([1.0], [1.0, 0, 0, 0, 0, 0.1]),
    "fir": ([1.0], list(np.concatenate([FIR[:8], np.repeat(FIR[8:], 2)]))),
    "normalised": ([2.0, -0.5, 0.125], [1.5, 0.25]),
}
WAVE = np.concatenate([np.zeros(50), np.ones(200), 0.3 * rng.standard_normal(250)])


def text(values):
    return ",".join(repr(float(v)) for v in values)


@pytest.mark.parametrize("name", SECTIONS)
def test_sections_filter_as_lfilter_does(name):
    a, b = SECTIONS[name]
    line = f"{text(a)};{text(b)};{text(WAVE)}\n"
    output = subprocess.run([PROBE], input=line, capture_output=True, text=True, check=True).stdout
    forward, backward = (np.array([float(v) for v in part.split(",")]) for part in output.strip().split(";"))
    expected = scipy.signal.lfilter(b, a, WAVE)
    assert np.max(np.abs(forward - expected)) <= 1e-12 * np.max(np.abs(expected))
    inverse = scipy.signal.lfilter(a, b, expected)
    if name != "fir":
        assert np.max(np.abs(backward - inverse)) <= 1e-12 * np.max(np.abs(inverse))


def test_resampling_interpolates_as_numpy_does():
    v = rng.standard_normal(37)
    gain, offset, rate, delay, fs = 1.5, -0.25, 3e7, 2e-7, 2.4e9
    line = f"resample {gain!r} {offset!r} {rate!r} {delay!r} {fs!r};{text(v)}\n"
    output = subprocess.run([PROBE], input=line, capture_output=True, text=True, check=True).stdout
    grid, values = (np.array([float(x) for x in part.split(",")]) for part in output.strip().split(";"))
    assert len(grid) == int((len(v) - 1) / rate * fs) + 1
    assert np.allclose(grid, np.arange(len(grid)) / fs + delay, rtol=1e-15, atol=0)
    expected = np.interp(grid, delay + np.arange(len(v)) / rate, gain * v + offset)
    assert np.max(np.abs(values - expected)) <= 1e-12 * np.max(np.abs(expected))
