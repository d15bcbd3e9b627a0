"""The data acquisition module's spectrum rows against NumPy and SciPy.

qvn_daq_spectrum_probe (tests/tools/daq_spectrum_probe.cpp) transforms one
row of known signals and writes it as a spectrum row; the rows are
recomputed here with numpy.fft and scipy's symmetric windows."""

import os
import subprocess

import numpy as np
import pytest
from scipy.signal import windows

N = 256
TIME_BASE = 1.0 / 60e6
TICKS = 600
GAINS = {0: 1.0, 1: 0.5, 2: 0.54, 3: 0.35875}


def spectrum(mode, selector, window, a, b, order=0, time_constant=-1.0):
    program = os.path.join(os.environ["QVN_BUILD_DIR"], "tests", "tools", "qvn_daq_spectrum_probe")
    lines = [f"{mode} {selector} {window} {N} {TIME_BASE!r} {TICKS} {order} {time_constant!r}"]
    lines += [f"{x!r} {y!r}" for x, y in zip(a, b)]
    output = subprocess.run([program], input="\n".join(lines) + "\n", check=True,
                            capture_output=True, text=True).stdout.split()
    return float(output[0]), float(output[1]), np.array(output[2:], dtype=float)


def coefficients(window):
    if window == 0:
        return np.ones(N)
    made = {1: windows.hann, 2: lambda n, sym: windows.general_hamming(n, 0.54, sym=sym),
            3: windows.blackmanharris}[window]
    return made(N, sym=True)


t = np.arange(N)
X = np.cos(2 * np.pi * 13.3 * t / N) + 0.2
Y = np.sin(2 * np.pi * 13.3 * t / N) - 0.1
DF = 1 / (TICKS * TIME_BASE * N)


def check(got, want):
    np.testing.assert_allclose(got, want, rtol=0, atol=1e-12 * np.nanmax(np.abs(want)))


@pytest.mark.parametrize("window", [0, 1, 2, 3])
def test_real_spectrum(window):
    spacing, first, got = spectrum(0, 3, window, X, X)
    bins = np.fft.rfft(coefficients(window) * X) / (GAINS[window] * N)
    bins[1:] *= 2
    assert spacing == pytest.approx(DF) and first == 0
    check(got, np.abs(bins))


@pytest.mark.parametrize("selector", [1, 2, 3, 4])
def test_complex_spectrum(selector):
    spacing, first, got = spectrum(1, selector, 1, X, Y)
    bins = np.fft.fft(coefficients(1) * (X + 1j * Y)) / (0.5 * N)
    ordered = np.concatenate([bins[N // 2 + 1:], bins[:N // 2]])
    want = {1: ordered.real, 2: ordered.imag, 3: np.abs(ordered), 4: np.angle(ordered)}[selector]
    assert first == pytest.approx((1 - N // 2) * DF)
    if selector == 4:
        # A phase is as exact as its bin is large against the largest.
        strong = np.abs(ordered) >= 1e-3 * np.abs(ordered).max()
        np.testing.assert_allclose(got[strong], want[strong], rtol=0, atol=1e-9)
    else:
        check(got, want)


def test_unwrapped_phase_and_its_derivative():
    phase = np.angle(np.exp(1j * (0.4 * t + 0.3 * np.sin(2 * np.pi * 5 * t / N))))
    unwrapped = np.unwrap(phase)
    k = np.arange(N)
    detrended = unwrapped - k * (unwrapped[-1] - unwrapped[0]) / (N - 1) - unwrapped[0]
    bins = np.fft.rfft(coefficients(1) * detrended) / (0.5 * N)
    bins[1:] *= 2
    _, _, got = spectrum(2, 1, 1, phase, phase)
    check(got, bins.real)
    _, _, got = spectrum(3, 3, 1, phase, phase)
    check(got, np.abs(bins * np.arange(bins.size) * DF))


def test_filter_response():
    _, _, got = spectrum(1, 5, 1, X, Y, order=3, time_constant=1e-3)
    response = np.abs((1 + 2j * np.pi * 1e-3 * np.arange(N) * DF) ** -3.0)
    want = np.concatenate([response[1:N // 2][::-1], response[:N // 2]])
    check(got, want)
