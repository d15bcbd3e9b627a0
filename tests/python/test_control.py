"""The control-system mathematics against NumPy.

qvn_control_probe (tests/tools/control_probe.cpp) prints the roots that the
library's root finder returns; numpy.roots finds them independently."""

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
