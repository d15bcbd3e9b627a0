"""The signal helpers against SciPy and NumPy.

qvn_dsp_probe (tests/tools/dsp_probe.cpp) prints windows, transforms, filter
responses and the demodulator filter's tables; here the same quantities come
from scipy.signal.windows, numpy formulas, numpy.fft and scipy.special."""

import os
import subprocess

import numpy as np
import pytest
from scipy.signal import windows
from scipy.special import gamma, gammainccinv

GRID = [0.5, 1, 2, 4, 8, 16, 20, 30]


def probe(*commands):
    build_dir = os.environ.get("QVN_BUILD_DIR")
    assert build_dir, "QVN_BUILD_DIR must name the build folder"
    program = os.path.join(build_dir, "tests", "tools", "qvn_dsp_probe")
    output = subprocess.run(
        [program], input="\n".join(commands) + "\n", check=True, capture_output=True, text=True
    ).stdout
    return [np.array([float(x) for x in line.split()]) for line in output.splitlines()]


def window(kind, n):
    (line,) = probe(f"window {kind} {n}")
    return line[0], line[1], line[2:]


@pytest.mark.parametrize("n", [2, 3, 16, 1001, 4096])
def test_windows_match_scipy_and_numpy(n):
    x = np.arange(n) / (n - 1)
    expected = {
        1: windows.hann(n, sym=True),
        2: windows.hamming(n, sym=True),
        3: windows.blackmanharris(n, sym=True),
        4: windows.flattop(n, sym=True),
        16: np.exp(x),
        17: np.cos(x * np.pi / 2),
        18: np.cos(x * np.pi / 2) ** 2,
        0: np.ones(n),
    }
    for kind, reference in expected.items():
        _, _, coefficients = window(kind, n)
        np.testing.assert_allclose(coefficients, reference, rtol=0, atol=1e-14, err_msg=str(kind))


@pytest.mark.parametrize("kind", [0, 1, 2, 3, 4, 16, 17, 18])
def test_gain_and_enbw_constants_describe_long_windows(kind):
    n = 1 << 16
    gain, enbw, w = window(kind, n)
    assert gain == pytest.approx(w.mean(), rel=1e-3)
    assert enbw == pytest.approx(n * np.sum(w**2) / np.sum(w) ** 2, rel=1e-3)


def fft_command(kind, precision, values):
    flat = np.column_stack([values.real, values.imag]).ravel() if kind == "c2c" else values
    return f"fft {kind} {precision} {len(values)} " + " ".join(repr(float(v)) for v in flat)


@pytest.mark.parametrize("precision,dtype,tolerance", [("double", np.float64, 1e-12),
                                                       ("float", np.float32, 1e-5)])
def test_transforms_match_numpy(precision, dtype, tolerance):
    rng = np.random.default_rng(21)
    cases = []
    for n in [1, 2, 8, 15, 1000, 1024, 4099]:
        real = rng.normal(size=n).astype(dtype)
        complex_ = (rng.normal(size=n) + 1j * rng.normal(size=n)).astype(
            np.complex64 if dtype == np.float32 else np.complex128)
        cases.append(("r2c", real, np.fft.rfft(real.astype(np.float64))))
        cases.append(("c2c", complex_, np.fft.fft(complex_.astype(np.complex128))))
    lines = probe(*[fft_command(kind, precision, values) for kind, values, _ in cases])
    for (kind, values, reference), line in zip(cases, lines):
        result = line[0::2] + 1j * line[1::2]
        assert result.shape == reference.shape, (kind, len(values))
        error = np.max(np.abs(result - reference)) / np.max(np.abs(reference))
        assert error < tolerance, (kind, len(values), error)


def test_filter_response():
    cases = [(0.001, 1, 10.0, 3), (0.0004, 4, 3.5, 500), (2e-5, 8, 100.0, 2049)]
    lines = probe(*[f"response {tc!r} {order} {df!r} {count}" for tc, order, df, count in cases])
    for (tc, order, df, count), line in zip(cases, lines):
        w = 2 * np.pi * tc * df * np.arange(count)
        np.testing.assert_allclose(line, (1 + w**2) ** (-order / 2), rtol=1e-13, atol=0)


def test_filter_factors():
    orders = range(1, 9)
    lines = probe(*[f"factor 3db {n}" for n in orders], *[f"factor nep {n}" for n in orders])
    three_db = np.array([line[0] for line in lines[:8]])
    nep = np.array([line[0] for line in lines[8:]])
    n = np.arange(1, 9)
    exact_3db = np.sqrt(2.0 ** (1.0 / n) - 1)
    assert [f"{v:.15g}" for v in three_db] == [f"{v:.15g}" for v in exact_3db]
    exact_nep = np.sqrt(np.pi) * gamma(n - 0.5) / (2 * gamma(n))
    np.testing.assert_allclose(nep, exact_nep, rtol=2e-5)


def test_settling_table_matches_the_inverse_regularized_gamma_function():
    commands = [f"settling {n} {np.exp(-u)!r}" for n in range(1, 9) for u in GRID]
    values = np.array([line[0] for line in probe(*commands)]).reshape(8, len(GRID))
    for n in range(1, 9):
        exact = gammainccinv(n, np.exp(-np.array(GRID, dtype=float)))
        np.testing.assert_allclose(values[n - 1], exact, rtol=5e-3, err_msg=f"order {n}")
