"""The control-system mathematics against NumPy and SciPy.

qvn_control_probe (tests/tools/control_probe.cpp) prints what the library computes;
NumPy and SciPy compute the same independently."""

import os
import subprocess

import numpy as np
import pytest


def probe(*commands):
    build_dir = os.environ.get("QVN_BUILD_DIR")
    assert build_dir, "QVN_BUILD_DIR must name the build folder"
    program = os.path.join(build_dir, "tests", "tools", "qvn_control_probe")
    output = subprocess.run(
        [program], input="\n".join(commands) + "\n", check=True, capture_output=True, text=True
    ).stdout
    return [np.array([float(x) for x in line.split()]) for line in output.splitlines()]


def our_roots(coefficients):
    (line,) = probe("roots " + " ".join(repr(float(c)) for c in coefficients))
    degree = int(line[0])
    values = line[1:]
    return degree, values[0::2] + 1j * values[1::2]


def matched_error(found, expected):
    """Largest distance, relative to max(1, |root|), after pairing every expected root with
    the nearest root not yet taken."""
    left = list(found)
    worst = 0.0
    for root in sorted(expected, key=lambda r: (r.real, r.imag)):
        nearest = min(range(len(left)), key=lambda i: abs(left[i] - root))
        worst = max(worst, abs(left.pop(nearest) - root) / max(1.0, abs(root)))
    return worst


RNG = np.random.default_rng(20261215)


def random_real(degree):
    return RNG.uniform(-1.0, 1.0, degree + 1) + np.r_[2.0, np.zeros(degree)]


def from_roots(real, pairs=()):
    roots = list(real) + [c for z in pairs for c in (z, np.conj(z))]
    return np.real(np.poly(roots))


def spread_pairs(count, ratio):
    """Complex pairs whose moduli grow by ratio: the roots are found smallest first, so that
    deflation stays accurate up to the largest degree."""
    moduli = ratio ** np.arange(0, 2 * count, 2)
    return moduli * np.exp(1j * RNG.uniform(0.0, np.pi, count))


# Random coefficients put every root near the unit circle; past degree 89 the deflation
# without a final polish no longer keeps them to 1e-9, hence the spread moduli at 100.
CASES = [(f"random degree {d}", random_real(d), 1e-9) for d in (1, 2, 3, 5, 8, 13, 21, 34, 55, 89)]
CASES += [
    ("degree 100, spread moduli", from_roots([], spread_pairs(50, 1.07)), 1e-9),
    ("separated real roots", from_roots([-3.0, -1.0, 0.5, 2.0, 4.0, 7.0]), 1e-9),
    ("complex pairs", from_roots([0.3], [1 + 2j, -0.5 + 0.1j, 3 - 4j]), 1e-9),
    ("wide range of moduli", from_roots([1e-3, 1.0, 1e3], [10 + 10j]), 1e-9),
    # A root of multiplicity m is only known to about eps^(1/m), and so are clusters.
    ("double root", from_roots([2.0, 2.0, -1.0]), 1e-6),
    ("triple root", from_roots([1.0, 1.0, 1.0, 5.0]), 1e-4),
    ("cluster", from_roots([1.0, 1.001, 1.002, -2.0]), 1e-6),
]


@pytest.mark.parametrize("name,coefficients,tolerance", CASES, ids=[c[0] for c in CASES])
def test_roots_match_numpy(name, coefficients, tolerance):
    degree, roots = our_roots(coefficients)
    assert degree == len(coefficients) - 1, name
    assert matched_error(roots, np.roots(coefficients)) < tolerance
    # Pairs come as (re, +im), (re, -im).
    for i, root in enumerate(roots):
        if root.imag > 0:
            assert roots[i + 1] == np.conj(root)


def system_text(num, den, sample_time=0.0, delay=0.0):
    join = lambda values: ",".join(repr(float(v)) for v in values)
    return f"{join(num)};{join(den)};{sample_time!r};{delay!r}"


def complex_values(line, start=0, count=None):
    values = line[start:] if count is None else line[start : start + 2 * count]
    return values[0::2] + 1j * values[1::2]


def test_polymult_matches_numpy():
    pairs = [(RNG.normal(size=m), RNG.normal(size=n)) for m, n in ((1, 1), (1, 4), (3, 5), (20, 7))]
    lines = probe(*(f"polymult {','.join(map(repr, a))} {','.join(map(repr, b))}" for a, b in pairs))
    for (a, b), line in zip(pairs, lines):
        np.testing.assert_allclose(line, np.polymul(a, b), rtol=1e-14, atol=1e-14)


SYSTEMS = [
    ("first order", [1.0], [1.0, 1.0], 0.0, 0.0),
    ("third order with a zero", [2.0, 3.0], [1.0, 0.4, 2.0, 0.5], 0.0, 0.0),
    ("integrator with delay", [4.0], [1.0, 2.0, 0.0], 0.0, 0.35),
    ("discrete", [0.5, 0.1], [1.0, -1.2, 0.5], 0.01, 0.0),
    ("discrete with fractional delay", [0.2], [1.0, -0.8], 0.5, 2.7),
]


@pytest.mark.parametrize("name,num,den,t,delay", SYSTEMS, ids=[s[0] for s in SYSTEMS])
def test_frequency_response_matches_scipy(name, num, den, t, delay):
    signal = pytest.importorskip("scipy.signal")
    omega = np.logspace(-2, 0.9, 40) / (t if t else 1.0) * (0.5 if t else 1.0)
    (line,) = probe(f"freqresp {system_text(num, den, t, delay)} {','.join(map(repr, omega))}")
    ours = complex_values(line)
    if t == 0.0:
        _, expected = signal.freqresp(signal.lti(num, den), w=omega)
        expected = expected * np.exp(-1j * omega * delay)
    else:
        _, expected = signal.dfreqresp(signal.dlti(num, den, dt=t), w=omega * t)
        # z^(-delay) is the principal complex power.
        expected = expected * np.exp(1j * omega * t) ** (-delay)
    np.testing.assert_allclose(ours, expected, rtol=1e-12)


def test_zeros_poles_gain_match_scipy():
    signal = pytest.importorskip("scipy.signal")
    cases = [([2.0, 2.0], [1.0, 3.0, 2.0]), ([1.0, -3.0, 2.5, 7.0], [2.0, 1.0, 4.0, 0.5, 1.0])]
    for num, den in cases:
        (line,) = probe(f"zpk {system_text(num, den)}")
        nz = int(line[0])
        zeros = complex_values(line, 1, nz)
        np_ = int(line[1 + 2 * nz])
        poles = complex_values(line, 2 + 2 * nz, np_)
        z, p, k = signal.tf2zpk(num, den)
        assert matched_error(zeros, z) < 1e-9 and len(zeros) == len(z)
        assert matched_error(poles, p) < 1e-9 and len(poles) == len(p)
        assert abs(line[-1] - k) <= 1e-9 * abs(k)


# SciPy solves a linear system that grows ill-conditioned with the order (2e-7 at order 10);
# the closed form in exact rational arithmetic checks every order to 1e-12.
@pytest.mark.filterwarnings("ignore::scipy.linalg.LinAlgWarning")
@pytest.mark.parametrize("tau,order", [(2.0, 1), (0.5, 2), (1e-3, 4), (1.0, 4), (1.5, 5), (8.0, 10)])
def test_pade_matches_scipy(tau, order):
    from fractions import Fraction
    from math import factorial

    interpolate = pytest.importorskip("scipy.interpolate")
    (line,) = probe(f"pade {tau!r} {order}")
    n = int(line[0])
    num, den = line[1 : 1 + n], line[1 + n :]
    # e^(-x) with x = tau s: the coefficient of s^k is that of x^k times tau^k.
    p, q = interpolate.pade([(-1.0) ** k / factorial(k) for k in range(2 * order + 1)], order, order)
    scale = tau ** np.arange(order, -1, -1)
    tolerance = 1e-12 if order <= 4 else 1e-6
    np.testing.assert_allclose(num, p.coeffs * scale / (q.coeffs[0] * scale[0]), rtol=tolerance)
    np.testing.assert_allclose(den, q.coeffs * scale / (q.coeffs[0] * scale[0]), rtol=tolerance)
    exact = [
        Fraction(factorial(2 * order - k) * factorial(order), factorial(2 * order) * factorial(k) * factorial(order - k))
        * Fraction(tau) ** k
        for k in range(order, -1, -1)
    ]
    monic = [float(c / exact[0]) for c in exact]
    np.testing.assert_allclose(den, monic, rtol=1e-12)
    np.testing.assert_allclose(num, [c * (-1) ** (order - i) for i, c in enumerate(monic)], rtol=1e-12)


def pade_model(num, den, t, delay):
    """The delay-free model the margins are judged on, rebuilt with SciPy."""
    from math import ceil, factorial

    interpolate = pytest.importorskip("scipy.interpolate")
    if delay <= 0:
        return np.asarray(num, float), np.asarray(den, float)
    if t:
        return np.asarray(num, float), np.polymul(den, [1.0] + [0.0] * int(delay))
    order = min(ceil(delay + 3.0), 10)
    p, q = interpolate.pade([(-1.0) ** k / factorial(k) for k in range(2 * order + 1)], order, order)
    scale = delay ** np.arange(order, -1, -1)
    return np.polymul(num, p.coeffs * scale), np.polymul(den, q.coeffs * scale)


def response(num, den, t, omega):
    signal = pytest.importorskip("scipy.signal")
    omega = np.atleast_1d(np.asarray(omega, float))
    if t:
        return signal.dfreqresp(signal.dlti(num, den, dt=t), w=omega * t)[1]
    return signal.freqresp(signal.lti(num, den), w=omega)[1]


def parse_margins(line):
    stable = bool(line[0])
    ng = int(line[1])
    gains = line[2 : 2 + 2 * ng].reshape(-1, 2)
    npm = int(line[2 + 2 * ng])
    phases = line[3 + 2 * ng : 3 + 2 * ng + 2 * npm].reshape(-1, 2)
    return stable, gains, phases, line[-1]


def sign_changes(omega, values):
    s = np.sign(values)
    return omega[:-1][s[:-1] * s[1:] < 0]


LOOPS = [
    ("integrating", [1.0], [1.0, 1.0, 0.0], 0.0, 0.0),
    ("third order", [4.0], [1.0, 3.0, 3.0, 1.0], 0.0, 0.0),
    ("third order, delayed", [4.0], [1.0, 3.0, 3.0, 1.0], 0.0, 0.8),
    ("lead-lag, delayed", [3.0, 6.0], [1.0, 4.0, 5.0, 0.0], 0.0, 0.2),
    ("discrete", [0.4], [1.0, -1.2, 0.45], 0.1, 0.0),
    ("discrete with delay", [0.3, 0.1], [1.0, -0.9], 0.01, 3.4),
]


@pytest.mark.parametrize("name,num,den,t,delay", LOOPS, ids=[c[0] for c in LOOPS])
def test_margins_agree_with_the_scipy_response(name, num, den, t, delay):
    (line,) = probe(f"margins {system_text(num, den, t, delay)}")
    stable, gains, phases, bw = parse_margins(line)
    mnum, mden = pade_model(num, den, t, delay)
    assert stable == all(phases[:, 0] >= 0)
    for margin, omega in gains:
        (h,) = response(mnum, mden, t, omega)
        assert abs(h.imag) <= 1e-9 * abs(h)
        assert abs(1.0 / abs(h) - margin) <= 1e-9 * margin
    for margin, omega in phases:
        (h,) = response(mnum, mden, t, omega)
        assert abs(abs(h) - 1.0) <= 1e-9
        expected = np.degrees(np.angle(h)) + 180.0
        assert abs((expected - margin + 180.0) % 360.0 - 180.0) <= 1e-7
    # A dense sweep finds no crossing that the lists miss.
    top = np.pi / t if t else 1e3
    omega = np.geomspace(top * 1e-6, top * (1 - 1e-9), 50001)
    h = response(mnum, mden, t, omega)
    for crossing in sign_changes(omega, np.abs(h) - 1.0):
        assert np.min(np.abs(phases[:, 1] - crossing)) <= 1e-3 * crossing, crossing  # the grid step is 4e-4
    real_negative = sign_changes(omega, h.imag)
    for crossing in real_negative[np.real(response(mnum, mden, t, real_negative)) < 0]:
        assert np.min(np.abs(gains[:, 1] - crossing)) <= 1e-3 * crossing, crossing  # the grid step is 4e-4
    # Bandwidth of the system itself: the first fall to -3 dB of the DC gain.
    if np.isfinite(bw):
        dc = abs(response(num, den, t, 1e-12 / (t or 1.0))[0])
        level = 10 ** (-0.15) * dc
        assert abs(abs(response(num, den, t, bw)[0]) - level) <= 1e-9 * level
        below = np.geomspace(bw * 1e-6, bw * (1 - 1e-6), 20001)
        assert np.all(np.abs(response(num, den, t, below)) > level)


def octave_margins(loops):
    """margin() of octave-control for each (num, den, t): gain margin, phase margin and
    their frequencies."""
    script = "pkg load control;"
    for num, den, t in loops:
        system = f"tf({list(num)}, {list(den)}{', ' + repr(t) if t else ''})"
        script += f'[g, p, wg, wp] = margin({system}); printf("%.17g %.17g %.17g %.17g\\n", g, p, wg, wp);'
    result = subprocess.run(
        ["octave-cli", "--no-gui", "--quiet", "--eval", script], capture_output=True, text=True, timeout=300
    )
    if "package control" in result.stderr:
        pytest.skip("octave-control is not installed")
    return [[float(x) for x in line.split()] for line in result.stdout.splitlines()]


def test_margins_agree_with_octave():
    """Loops with one crossover of each kind, where Octave's conventions match ours."""
    import shutil

    if not shutil.which("octave-cli"):
        pytest.skip("octave-cli is not installed")
    (pade,) = probe("pade 0.5 4")
    n = int(pade[0])
    # Octave gets the delayed loop as its explicit fourth-order Padé model.
    padded = (list(pade[1 : 1 + n]), list(np.polymul([1.0, 1.0, 0.0], pade[1 + n :])))
    loops = [
        (([1.0], [1.0, 1.0, 0.0], 0.0, 0.0), ([1.0], [1.0, 1.0, 0.0], 0.0)),
        (([4.0], [1.0, 3.0, 3.0, 1.0], 0.0, 0.0), ([4.0], [1.0, 3.0, 3.0, 1.0], 0.0)),
        (([1.0], [1.0, -0.5], 1.0, 0.0), ([1.0], [1.0, -0.5], 1.0)),
        (([1.0], [1.0, 1.0, 0.0], 0.0, 0.5), (padded[0], padded[1], 0.0)),
    ]
    lines = probe(*(f"margins {system_text(*ours)}" for ours, _ in loops))
    expected = octave_margins([theirs for _, theirs in loops])
    for line, (g, p, wg, wp) in zip(lines, expected, strict=True):
        _, gains, phases, _ = parse_margins(line)
        if np.isfinite(g):
            assert abs(gains[0, 0] - g) <= 1e-6 * g and abs(gains[0, 1] - wg) <= 1e-6 * wg
        else:
            assert len(gains) == 0
        assert abs(phases[0, 0] - p) <= 1e-6 * abs(p) and abs(phases[0, 1] - wp) <= 1e-6 * wp


STATE_SPACE = [
    ("first order", [1.0], [0.5, 1.0]),
    ("direct term", [1.0, 2.0], [1.0, 1.0]),
    ("third order", [2.0, 1.0, 0.0, 3.0], [2.0, 4.0, 6.0, 8.0]),
    ("oscillating", [1.0], [1.0, 0.4, 4.0]),
    ("pure gain", [3.0], [2.0]),
]


@pytest.mark.parametrize("name,num,den", STATE_SPACE, ids=[c[0] for c in STATE_SPACE])
def test_state_space_matches_scipy(name, num, den):
    signal = pytest.importorskip("scipy.signal")
    model, step = probe(f"ss {system_text(num, den)}", f"step {system_text(num, den)} 0 8 801")
    n = int(model[0])
    a, b, c, d = signal.tf2ss(num, den)
    ours = model[1:]
    if n:
        np.testing.assert_allclose(ours[: n * n], a.ravel(), atol=1e-15)
        np.testing.assert_allclose(ours[n * n : n * n + n], b.ravel(), atol=1e-15)
        np.testing.assert_allclose(ours[n * n + n : n * n + 2 * n], c.ravel(), atol=1e-15)
    else:  # SciPy writes a pure gain with one zero state; ours has none
        assert not a.any() and not c.any()
    np.testing.assert_allclose(ours[n * n + 2 * n :], d.ravel(), atol=1e-15)
    times, values = step[0::2], step[1::2]
    np.testing.assert_array_equal(times, np.arange(801) * (8.0 / 800))
    _, expected = signal.step(signal.lti(num, den), T=times)
    scale = np.max(np.abs(expected))
    np.testing.assert_allclose(values, expected, rtol=1e-6, atol=1e-6 * scale)


def parse_pll_model(line, count):
    """The sample rate, the seven transfer functions (num, den) and the open- and closed-loop
    responses at `count` frequencies."""
    rate, at, tfs = line[0], 1, []
    for _ in range(7):
        n = int(line[at])
        tfs.append((line[at + 1 : at + 1 + n], line[at + 1 + n : at + 1 + 2 * n]))
        at += 1 + 2 * n
    open_loop = complex_values(line, at, count)
    closed_loop = complex_values(line, at + 2 * count, count)
    return rate, dict(zip(("delay", "stage", "filter", "controller", "nco", "open", "closed"), tfs)), open_loop, closed_loop


# Orders 0, 1 and 4 at rate exponents 0, 3 and 7, and each controller form. Order 8 is left
# out: its eighth-power filter polynomial with alpha near 1 loses more than 1e-9 in any
# coefficient-form evaluation, SciPy's included.
PLL_MODELS = [
    (-180.0, 0.0, 0.0, 1, 20000.0, 0),
    (-60.0, -0.01, 0.0, 1, 20000.0, 3),
    (-60.0, 0.0, -1e-6, 0, 20000.0, 0),
    (-60.0, -0.01, -1e-6, 4, 20000.0, 7),
    (-60.0, -0.01, 0.0, 4, 20000.0, 0),
    (-180.0, 0.0, 0.0, 0, 20000.0, 7),
    (-60.0, -0.01, -1e-6, 1, 5000.0, 3),
]


@pytest.mark.filterwarnings("ignore::scipy.signal.BadCoefficients")
@pytest.mark.parametrize("kp,ki,kd,order,demod_bw,t", PLL_MODELS)
def test_pll_model_matches_scipy(kp, ki, kd, order, demod_bw, t):
    signal = pytest.importorskip("scipy.signal")
    fs = 14062500 / 2**t
    # The loop integrates twice: near z = 1 the coefficient form loses eps / (2 pi f / fs)^2 in
    # any evaluation (SciPy's too), so the comparison starts where that is far below 1e-9.
    freqs = np.geomspace(1e-3 * fs, 0.45 * fs, 60)
    (line,) = probe(f"pllmodel {kp!r} {ki!r} {kd!r} {order} {demod_bw!r} {t} {','.join(map(repr, freqs))}")
    rate, tfs, ours_open, ours_closed = parse_pll_model(line, len(freqs))
    assert rate == fs

    def response(name, f):
        num, den = tfs[name]  # ascending powers of z^-1, equal lengths: read as powers of z
        return signal.dfreqresp(signal.dlti(num, den, dt=1 / fs), w=2 * np.pi * np.atleast_1d(f) / fs)[1]

    def extended(name, f=freqs):
        # Horner in extended precision over z^-1, a reference beyond double rounding, with
        # the bound on what any double Horner evaluation may lose: 2 n eps times the
        # condition numbers sum |c_k| / |sum c_k z^-k| of numerator and denominator.
        f = np.atleast_1d(np.asarray(f, dtype=np.longdouble))
        zi = np.exp(-2j * np.pi * f / np.longdouble(fs))
        num, den = (np.asarray(c, dtype=np.longdouble) for c in tfs[name])
        value = lambda c: np.polyval(c[::-1], zi)
        condition = lambda c: np.sum(np.abs(c)) / np.abs(value(c))
        h = value(num) / value(den)
        bound = 2 * len(num) * np.finfo(float).eps * (condition(num) + condition(den)) * np.abs(h)
        return h, bound.astype(float)

    for ours, name in ((ours_open, "open"), (ours_closed, "closed")):
        expected, rounding = extended(name)
        scale = float(np.max(np.abs(expected)))
        assert np.all(np.abs(ours - expected) <= 1e-9 * scale + rounding)
        # SciPy evaluates the same coefficients in double precision, with its own rounding.
        assert np.all(np.abs(ours - response(name, freqs)) <= 1e-9 * scale + 10 * rounding)

    (results,) = probe(f"pllresponse {kp!r} {ki!r} {kd!r} {order} {demod_bw!r} {t}")
    pll_bw, pm, pm_freq, _ = results
    level = 10 ** (-0.15)
    factors = (("nco", 1), ("delay", 1), ("stage", order), ("controller", 1))

    def closed(f):
        # From SciPy's responses of the factors: the expanded closed-loop polynomial is too
        # ill-conditioned at a few Hz of a MHz rate to place a crossing within 1e-3 Hz.
        loop = np.prod([response(name, f)[0] ** power for name, power in factors])
        return abs(loop / (1 + loop))

    for frequency, threshold in ((pll_bw, level), (pm_freq, 1.0)):
        if frequency <= 1e-4:  # already below at the scan's start
            assert closed(1e-4) < threshold + 1e-9
            continue
        # |T| may stay within rounding of 1 over a long stretch: 1e-9 of slack either way.
        assert closed(frequency) < threshold + 1e-9
        assert closed(frequency - 1e-3) >= threshold - 1e-9
    phase = sum(power * np.angle(response(name, pm_freq)[0]) for name, power in factors)
    phase -= np.floor(phase / (2 * np.pi)) * 2 * np.pi
    assert abs((phase - np.pi) * 180 / np.pi - pm) <= 1e-6


MINIMIZE = [
    ("rosenbrock", [-1.2, 1.5]),
    ("quadratic4", [2.0, -1.0, 1.5, 2.5]),
    ("booth", [4.0, 0.5]),
    ("matyas", [3.0, -2.0]),
]


@pytest.mark.parametrize("name,start", MINIMIZE, ids=[m[0] for m in MINIMIZE])
def test_minimizer_reaches_the_scipy_minimum(name, start):
    optimize = pytest.importorskip("scipy.optimize")
    (line,) = probe(f"minimize {name} {','.join(map(repr, start))}")
    found, value = line[:-1], line[-1]
    n = len(start)
    # Our simplex: each vertex k the start with element k increased by a twentieth, then the start.
    simplex = [np.array(start) + np.eye(n)[k] * np.array(start) / 20 for k in range(n)] + [np.array(start)]
    functions = {
        "rosenbrock": lambda x: 100 * (x[1] - x[0] ** 2) ** 2 + (1 - x[0]) ** 2,
        "booth": lambda x: (x[0] + 2 * x[1] - 7) ** 2 + (2 * x[0] + x[1] - 5) ** 2,
        "matyas": lambda x: 0.26 * (x[0] ** 2 + x[1] ** 2) - 0.48 * x[0] * x[1],
        "quadratic4": lambda x: 0.5
        + (x[0] - 1) ** 2
        + 4 * (x[1] + 2) ** 2
        + 9 * (x[2] - 3) ** 2
        + (x[3] - 0.5) ** 2
        + (x[0] - 1) * (x[1] + 2)
        + 0.5 * (x[2] - 3) * (x[3] - 0.5),
    }
    result = optimize.minimize(
        functions[name],
        start,
        method="Nelder-Mead",
        options={"initial_simplex": simplex, "xatol": 1e-12, "fatol": 1e-14, "maxiter": 100000, "maxfev": 100000},
    )
    np.testing.assert_allclose(found, result.x, atol=1e-4)
    assert abs(value - result.fun) <= 1e-8
