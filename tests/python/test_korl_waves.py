"""Korl waveform builtins against NumPy and SciPy.

qvn_korl_waves_probe (tests/tools/korl_waves_probe.cpp) runs builtin calls
given as JSON and prints each waveform's samples and the warnings and errors
of the call; every shape is compared with an independent formula.
"""

import json
import math
import os
import subprocess

import numpy as np
import pytest
import scipy.signal

PROBE = os.path.join(os.environ.get("QVN_BUILD_DIR", ""), "tests", "tools",
                     "qvn_korl_waves_probe")
TOLERANCE = 1e-12
LENGTHS = [0, 1, 3, 1000]
BIG = 2 ** 20


def run(calls, target="norax"):
    out = subprocess.run([PROBE], input=json.dumps({"target": target, "calls": calls}),
                         capture_output=True, text=True, check=True).stdout
    return json.loads(out)


def call(name, *args):
    return {"name": name, "args": list(args)}


def from_hex(result):
    return np.frombuffer(bytes.fromhex(result["samplesHex"]), dtype="<f8")


def textbook_rrc(t, beta):
    t = np.asarray(t, dtype=float)
    out = np.empty_like(t)
    for k, x in enumerate(t):
        if x == 0.0:
            out[k] = 1.0 + beta * (4.0 / math.pi - 1.0)
        elif beta != 0.0 and abs(abs(x) - 1.0 / (4.0 * beta)) < 1e-12:
            a = math.pi / (4.0 * beta)
            out[k] = beta / math.sqrt(2.0) * ((1 + 2 / math.pi) * math.sin(a)
                                              + (1 - 2 / math.pi) * math.cos(a))
        else:
            out[k] = ((math.sin(math.pi * x * (1 - beta))
                       + 4 * beta * x * math.cos(math.pi * x * (1 + beta)))
                      / (math.pi * x * (1 - (4 * beta * x) ** 2)))
    return out


def frac_away_from_jumps(f, jumps):
    """Samples whose period fraction lies clear of the shape's corners."""
    return np.all([np.abs(f - j) > 1e-9 for j in jumps], axis=0)


# Each case: call arguments and the expected samples as a function of the
# length N and the sample indices i.
SHAPES = {
    "sine": (lambda n: [n, 0.75, 0.3, 3.0],
             lambda n, i: 0.75 * np.sin(2 * np.pi * 3.0 * i / n + 0.3)),
    "cosine": (lambda n: [n, 0.3, 2.5],
               lambda n, i: np.cos(2 * np.pi * 2.5 * i / n + 0.3)),
    "ramp": (lambda n: [n, -0.5, 0.9], lambda n, i: np.linspace(-0.5, 0.9, n)
             if n > 1 else np.full(n, 0.9)),
    "gauss": (lambda n: [n, 0.9, n / 3, n / 7 + 0.5],
              lambda n, i: 0.9 * np.exp(-(i - n / 3) ** 2 / (2 * (n / 7 + 0.5) ** 2))),
    "drag": (lambda n: [n, 0.8, n / 2, n / 9 + 0.25],
             lambda n, i: -0.8 * math.exp(0.5) * (i - n / 2) / (n / 9 + 0.25)
             * np.exp(-(i - n / 2) ** 2 / (2 * (n / 9 + 0.25) ** 2))),
    "sinc": (lambda n: [n, 0.6, n // 2, 3.5],
             lambda n, i: 0.6 * np.sinc((i - n // 2) * 2 * 3.5 / n) if n else i),
    "rrc": (lambda n: [n, 0.7, n / 2 + 0.25, 0.35, 0.05],
            lambda n, i: 0.7 * textbook_rrc((i - (n / 2 + 0.25)) * 0.05, 0.35)),
    "blackman": (lambda n: [n, 0.16], lambda n, i: np.blackman(n)),
    "hamming": (lambda n: [n, 0.5], lambda n, i: 0.5 * np.hamming(n)),
    "hann": (lambda n: [n], lambda n, i: np.hanning(n)),
    "chirp": (lambda n: [n, 0.9, 0.01, 0.2, 0.4],
              lambda n, i: 0.9 * scipy.signal.chirp(i, 0.01, n, 0.2, method="linear",
                                                    phi=math.degrees(0.4) - 90) if n else i),
}


@pytest.fixture(scope="module")
def shape_results():
    calls = []
    keys = []
    for name, (args, _) in SHAPES.items():
        for n in LENGTHS:
            calls.append(call(name, *args(n)))
            keys.append((name, n))
    calls.append(dict(call("sine", BIG, 0.5, 1.0, 17.0), hex=True))
    calls.append(dict(call("hann", BIG), hex=True))
    keys += [("sine", BIG), ("hann", BIG)]
    return dict(zip(keys, run(calls)))


@pytest.mark.parametrize("name", sorted(SHAPES))
@pytest.mark.parametrize("n", LENGTHS)
def test_shapes_match_the_reference_formulas(shape_results, name, n):
    result = shape_results[(name, n)]
    assert "error" not in result
    expected = np.asarray(SHAPES[name][1](n, np.arange(n, dtype=float)), dtype=float)
    got = np.asarray(result["samples"], dtype=float)
    padded = -(-n // 16) * 16 if name == "chirp" else n
    assert result["length"] == padded == len(got)
    assert result["channels"] == 1 and result["markerBits"] == [0]
    assert result["markers"] == [0] * padded and not result["placeholder"]
    assert np.all(got[n:] == 0.0)
    deviation = np.max(np.abs(got[:n] - expected), initial=0.0)
    assert deviation <= TOLERANCE, deviation


def test_long_shapes_match(shape_results):
    i = np.arange(BIG, dtype=float)
    sine = from_hex(shape_results[("sine", BIG)])
    assert np.max(np.abs(sine - 0.5 * np.sin(2 * np.pi * 17.0 * i / BIG + 1.0))) <= TOLERANCE
    assert shape_results[("sine", BIG)]["warnings"] == []
    hann = from_hex(shape_results[("hann", BIG)])
    assert np.max(np.abs(hann - np.hanning(BIG))) <= TOLERANCE


@pytest.mark.parametrize("n", [3, 1000, 1001])
@pytest.mark.parametrize("phase", [0.0, 0.4, 3.0])
def test_sawtooth_and_triangle_are_shifted_scipy_sawtooths(n, phase):
    periods = 3.0
    saw, tri = run([call("sawtooth", n, 0.8, phase, periods),
                    call("triangle", n, 0.8, phase, periods)])
    i = np.arange(n, dtype=float)
    f = np.mod(i * periods / n + phase / (2 * np.pi), 1.0)
    # Our sawtooth starts at 0 half a period into the reference's ramp, the
    # triangle a quarter period into the reference's symmetric one.
    ref_saw = 0.8 * scipy.signal.sawtooth(2 * np.pi * (f + 0.5), width=1.0)
    ref_tri = 0.8 * scipy.signal.sawtooth(2 * np.pi * (f + 0.25), width=0.5)
    ok = frac_away_from_jumps(f, [0.5])
    assert np.max(np.abs(np.asarray(saw["samples"])[ok] - ref_saw[ok]), initial=0.0) <= TOLERANCE
    assert np.count_nonzero(ok) >= n - 2
    assert np.max(np.abs(np.asarray(tri["samples"]) - ref_tri)) <= TOLERANCE


def test_drag_peaks_at_one_sigma_from_its_position():
    (drag,) = run([call("drag", 64, 0.5, 32, 4)])
    s = drag["samples"]
    assert s[28] == pytest.approx(0.5, abs=TOLERANCE)
    assert s[36] == pytest.approx(-0.5, abs=TOLERANCE)
    assert max(s) == pytest.approx(0.5, abs=TOLERANCE)
    assert s[32] == 0.0


def test_single_sample_windows_are_their_amplitude():
    results = run([call("blackman", 1, 0.16), call("hamming", 1), call("hann", 1, 0.25)])
    assert [r["samples"] for r in results] == [list(np.blackman(1)), list(np.hamming(1)),
                                               [0.25]]


def test_zero_periods_hold_the_value_at_the_phase():
    results = run([call(name, 5, 0.5, 1.1, 0.0)
                   for name in ("sine", "cosine", "sawtooth", "triangle")]
                  + [call(name, 5, 0.5, 1.1, 1.0) for name in ("sawtooth", "triangle")])
    sine, cosine, saw, tri, saw1, tri1 = (r["samples"] for r in results)
    assert sine == pytest.approx([0.5 * math.sin(1.1)] * 5, abs=TOLERANCE)
    assert cosine == pytest.approx([0.5 * math.cos(1.1)] * 5, abs=TOLERANCE)
    assert saw == pytest.approx([saw1[0]] * 5, abs=TOLERANCE)
    assert tri == pytest.approx([tri1[0]] * 5, abs=TOLERANCE)


def test_messages_of_the_shapes():
    results = run([
        call("sine", 8, 1.5, 0.0, 1.0),
        call("sine", 8, 1.0, 0.0, 1.0),
        call("sine", "w", 0.0, 1.0),
        call("ramp", 4, 1.5, 2.0),
        call("chirp", 4, 0.1),
        call("gauss", 5, 6.0, 1.0),
        call("drag", 5, 1.0, 2.0, 0.0),
        call("sinc", 5, 2, 0.0),
        call("triangle", 5, 0.0, -2.0),
        call("nothing", 5),
    ])
    texts = [(r.get("error"), r.get("index"), r["warnings"]) for r in results]
    amplitude = "sine has a higher amplitude than 1.0, waveform amplitude will be limited to 1.0"
    assert texts == [
        (None, None, [amplitude]),
        (None, None, []),
        ("argument 1 (length) of sine must be a const", -1, []),
        ("argument 2 of ramp is out of the allowed range of -1.0 to 1.0", 2, []),
        ("function 'chirp' expects 3 or 4 arguments, 2 argument(s) given", -1, []),
        (None, None, ["argument 2 (position) of gauss is larger than the waveform length"]),
        ("argument 4 (sigma) of drag is not allowed to be 0", -1, []),
        ("argument 3 (beta) of sinc is not allowed to be 0", 3, []),
        ("argument 3 (number of periods) of triangle must be positive", 3, []),
        ("calling unknown function 'nothing'", 0, []),
    ]
    assert max(results[0]["samples"]) == pytest.approx(1.5)
    assert len(results[5]["samples"]) == 5


def test_equal_calls_share_one_waveform():
    a, b, c = run([call("sine", 16, 0.0, 1.0), call("sine", 16, 0.0, 1.0),
                   call("sine", 16, 0.0, 2.0)])
    assert a["name"] == b["name"] != c["name"]
    assert b["useCount"] == 2


def vect(values):
    return call("vect", *[float(v) for v in values])


def test_combinators_match_numpy():
    rng = np.random.default_rng(7)
    a, b, c = (rng.uniform(-0.3, 0.3, size=n) for n in (40, 40, 17))
    calls = [vect(a), vect(b), vect(c),
             call("join", "$0", "$2", "$1"),
             call("interleave", "$0", "$1"),
             call("circshift", "$0", 13),
             call("circshift", "$0", 53),
             call("flip", "$2"),
             call("cut", "$0", 5, 30),
             call("cut", "$0", 30, 5),
             call("add", "$0", "$2"),
             call("multiply", "$0", "$1")]
    r = [np.asarray(result["samples"]) for result in run(calls)]
    assert np.array_equal(r[3], np.concatenate([a, c, b]))
    assert np.array_equal(r[4], np.column_stack([a, b]).ravel())
    assert np.array_equal(r[5], np.roll(a, -13))
    assert np.array_equal(r[6], np.roll(a, -53))
    assert np.array_equal(r[7], c[::-1])
    assert np.array_equal(r[8], a[5:31])
    assert np.array_equal(r[9], a[5:31][::-1])
    assert np.array_equal(r[10], a + np.concatenate([c, np.zeros(23)]))
    assert np.array_equal(r[11], a * b)


@pytest.mark.parametrize("b, a", [([0.2, 0.3, 0.2], [1.0, -0.5, 0.25]),
                                  ([0.5], [2.0, 0.9]),
                                  ([0.1, 0.1, 0.1, 0.1], [1.0])])
def test_filter_matches_lfilter(b, a):
    x = np.random.default_rng(3).uniform(-1, 1, size=300)
    results = run([vect(b), vect(a), vect(x), call("filter", "$0", "$1", "$2")])
    y = np.asarray(results[3]["samples"])
    assert np.max(np.abs(y - scipy.signal.lfilter(b, a, x))) <= TOLERANCE


def polar_normals(uniform, count):
    out = []
    while len(out) < count:
        while True:
            x = 2.0 * uniform() - 1.0
            y = 2.0 * uniform() - 1.0
            s = y * y + x * x
            if s < 1.0 and x != 0.0 and y != 0.0:
                break
        f = math.sqrt(-2.0 * math.log(s) / s)
        out += [f * x, f * y]
    return out[:count]


def test_rand_is_the_polar_method_on_mt19937_seeded_5489():
    outputs = iter(np.random.RandomState(5489).randint(0, 2 ** 32, size=4000, dtype=np.uint32))

    def uniform():
        first = float(next(outputs))
        second = float(next(outputs))
        return (first + second * 4294967296.0) / 2.0 ** 64

    (result,) = run([call("rand", 301, 0.5, 0.1, -0.2)])
    expected = [(n * -0.2 + 0.1) * 0.5 for n in polar_normals(uniform, 301)]
    assert result["warnings"] == ["function 'rand' is deprecated, please use 'randomGauss'"]
    assert np.max(np.abs(np.asarray(result["samples"]) - expected)) <= TOLERANCE


class Mt19937_64:
    """The 64-bit Mersenne Twister as published (MT19937-64)."""

    MASK = 2 ** 64 - 1

    def __init__(self, seed):
        self.mt = [seed & self.MASK]
        for i in range(1, 312):
            prev = self.mt[-1]
            self.mt.append((6364136223846793005 * (prev ^ (prev >> 62)) + i) & self.MASK)
        self.index = 312

    def __call__(self):
        if self.index >= 312:
            for i in range(312):
                x = (self.mt[i] & 0xFFFFFFFF80000000) | (self.mt[(i + 1) % 312] & 0x7FFFFFFF)
                self.mt[i] = self.mt[(i + 156) % 312] ^ (x >> 1) ^ (0xB5026F5AA96619E9 if x & 1
                                                                     else 0)
            self.index = 0
        x = self.mt[self.index]
        self.index += 1
        x ^= (x >> 29) & 0x5555555555555555
        x ^= (x << 17) & 0x71D67FFFEDA60000
        x ^= (x << 37) & 0xFFF7EEE000000000
        x ^= x >> 43
        return x & self.MASK


def test_reference_engine_is_the_published_one():
    engine = Mt19937_64(5489)
    for _ in range(9999):
        engine()
    assert engine() == 9981545732273789042


def test_noise_of_a_fresh_thread_starts_from_seed_5489():
    engine = Mt19937_64(5489)
    uniform = [float(engine()) * 2.0 ** -64 for _ in range(4)]
    first, gauss = run([call("randomUniform", 4, 0.5), call("randomGauss", 6, 0.0, 1.0)])
    assert first["samples"] == [(0.5 - -0.5) * u + -0.5 for u in uniform]
    normals = polar_normals(lambda: float(engine()) * 2.0 ** -64, 6)
    assert np.max(np.abs(np.asarray(gauss["samples"]) - normals)) <= TOLERANCE


def test_marker_builtins():
    lfsr, marker, mask, placeholder = run([call("lfsrGaloisMarker", 8, 1, 184, 1),
                                           call("marker", 4, 5), call("mask", 3, 2),
                                           call("placeholder", 100, 0, 1)])
    assert lfsr["markers"] == [1, 0, 0, 0, 1, 1, 1, 0]
    assert marker["markers"] == [1] * 4 and marker["warnings"] == [
        "marker value 5 is larger than the maximum possible value 3, will be capped to 1"]
    assert mask["markers"] == [2] * 3
    assert mask["warnings"] == ["function 'mask' is deprecated, please use 'marker'"]
    assert placeholder["placeholder"] and placeholder["length"] == 100
    assert placeholder["samples"] == [] and placeholder["markerBits"] == [2]
