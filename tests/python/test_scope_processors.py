"""Scope records against NumPy and SciPy.

qvn_scope_processor_probe (tests/tools/scope_processor_probe.cpp) runs
one-channel int16 shots through the moving-average and FFT processors and
prints the record after every segment; here the same records are computed
in float32 with numpy.interp and scipy's PchipInterpolator, or with
numpy.fft.rfft of the windowed samples."""

import os
import subprocess

import numpy as np
import pytest
from scipy import signal
from scipy.interpolate import PchipInterpolator

TIME_BASE = 1.0 / 1024
SCALE = np.float32(2.0**-15)


def probe(settings, shots):
    build_dir = os.environ.get("QVN_BUILD_DIR")
    assert build_dir, "QVN_BUILD_DIR must name the build folder"
    program = os.path.join(build_dir, "tests", "tools", "qvn_scope_processor_probe")
    lines = [" ".join(str(v) for v in settings)]
    for segment, segments, trigger, samples in shots:
        lines.append(f"{segment} {segments} {trigger} {len(samples)} " + " ".join(map(str, samples)))
    output = subprocess.run(
        [program], input="\n".join(lines) + "\n", check=True, capture_output=True, text=True
    ).stdout
    records = []
    for line in output.splitlines():
        fields = line.split()
        assert int(fields[0]) == len(fields) - 1
        records.append(np.array([float(v) for v in fields[1:]], dtype=np.float32))
    assert len(records) == len(shots)
    return records


def shift_of(trigger_ticks, ticks_per_sample):
    h = np.float32(trigger_ticks) / np.float32(ticks_per_sample)
    return np.float32(h - np.ceil(h - np.float32(0.5) - np.float32(2.0**-23)))


def resampled(raw, shift, resampling):
    s = raw.astype(np.float32)
    n = len(s)
    if shift == 0:
        return s
    grid = np.arange(n, dtype=np.float64)
    at = grid + float(shift)
    if resampling == 1:
        return PchipInterpolator(grid, s)(at)
    values = np.interp(at, grid, s)
    before, after = at < 0, at > n - 1
    values[before] = s[0] + (s[1] - s[0]) * at[before]
    values[after] = s[-2] + (s[-1] - s[-2]) * (at[after] - (n - 2))
    return values


def ema(average, value, weight):
    if average is None or weight <= 1:
        return value
    alpha = np.float32(2.0) / np.float32(weight + 1)
    return ((np.float32(1) - alpha) * average + alpha * value).astype(np.float32)


def random_shots(count, segments, n, seed):
    rng = np.random.default_rng(seed)
    shots = []
    for _ in range(count):
        for segment in range(segments):
            trigger = int(rng.integers(0, 16 * n))
            shots.append((segment, segments, trigger, rng.integers(-20000, 20000, n)))
    return shots


@pytest.mark.parametrize("resampling", [0, 1])
@pytest.mark.parametrize("weight", [1, 10])
def test_moving_average_matches_numpy(resampling, weight):
    ticks, n, segments = 10, 64, 2
    shots = random_shots(3, segments, n, seed=7 + resampling + weight)
    records = probe([1, weight, resampling, 0, 0, 0, ticks], shots)
    average = np.full(segments * n, np.nan, dtype=np.float32)
    for (segment, _, trigger, raw), record in zip(shots, records):
        shift = shift_of(trigger, ticks) if weight > 1 else np.float32(0)
        values = (SCALE * resampled(raw, shift, resampling).astype(np.float32)).astype(np.float32)
        part = slice(segment * n, (segment + 1) * n)
        previous = average[part]
        average[part] = values if np.isnan(previous).all() else ema(previous, values, weight)
        np.testing.assert_allclose(record[part], average[part], rtol=1e-6, atol=1e-6)


WINDOWS = {
    0: (lambda n: np.ones(n), 1.0, 1.0),
    1: (lambda n: signal.windows.hann(n, sym=True), 0.5, 1.5),
    2: (lambda n: signal.windows.hamming(n, sym=True), 0.54, 1.36282579),
    4: (lambda n: signal.windows.flattop(n, sym=True), 0.21557895, 3.77024645),
}


@pytest.mark.parametrize("window", sorted(WINDOWS))
@pytest.mark.parametrize("power,density", [(0, 0), (1, 0), (0, 1), (1, 1)])
def test_fft_matches_numpy(window, power, density):
    ticks, n, weight = 4, 1000, 10
    shots = random_shots(3, 1, n, seed=window * 4 + power * 2 + density)
    records = probe([3, weight, 0, window, power, density, ticks], shots)
    make, gain, enbw = WINDOWS[window]
    big_n = 512
    bins = big_n // 2
    dt = ticks * TIME_BASE
    bandwidth = enbw * (0.5 / bins / dt)
    average = None
    for (_, _, _, raw), record in zip(shots, records):
        x = (SCALE * raw[:big_n].astype(np.float32)) * make(big_n).astype(np.float32)
        spectrum = np.abs(np.fft.rfft(x.astype(np.float64)))[:bins]
        spectrum[1:] *= 2
        a = spectrum * (0.5 / (bins * gain))
        if power:
            a = a * a
        if density:
            a = a / bandwidth if power else a / np.sqrt(bandwidth)
        average = ema(average, a.astype(np.float32), weight)
        assert record.shape == (bins,)
        np.testing.assert_allclose(record, average, rtol=0, atol=1e-5 * np.max(np.abs(average)))
