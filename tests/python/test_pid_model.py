"""The PID advisor's loop model against SciPy: for a table of devices, device-under-test
sources, demodulator orders and loop points, tests/tools/qvn_pid_model_probe prints the
functions the model builds and the responses it computes; the Bode response is checked with
scipy.signal.freqresp, the step response with scipy.signal.step, the bandwidth by bisection
on the closed loop and the phase margin at the open loop's unity crossing."""

import json
import os
import subprocess

import numpy as np
import pytest
import scipy.signal

PROBE = os.path.join(os.environ.get("QVN_BUILD_DIR", "build"), "tests", "tools", "qvn_pid_model_probe")

CASES = [
    "type=PLXLI",
    "type=PLXLI source=1 order=2 dutbw=2000",
    "type=TVLI source=2 order=3",
    "type=KRTLI source=3 q=5 fcenter=50000",
    "type=PLXLI source=4 in=3 out=3 p=0.01 i=10",
    "type=KRTLI source=5 order=1 p=0.001 i=1",
    "type=PLXLI source=6 fcenter=0 order=0 p=0.1 i=10",
    "type=PLXLI order=4 closed=0 tfin=0 tfout=4",
    "type=TVLI source=1 tfin=3 tfout=1 delay=1e-6",
    "type=KRTPLL source=4 in=3 out=0 p=0.05 i=50",
]


@pytest.fixture(scope="module")
def answers():
    output = subprocess.run([PROBE], input="\n".join(CASES) + "\n", capture_output=True, text=True,
                            check=True).stdout
    return dict(zip(CASES, (json.loads(line) for line in output.splitlines())))


def response(system, hertz):
    w = 2 * np.pi * np.asarray(hertz)
    _, h = scipy.signal.freqresp((system["num"], system["den"]), w)
    return h * np.exp(-1j * w * system["delay"])


def bisect(f, low, high):
    for _ in range(200):
        middle = np.sqrt(low * high)
        if f(middle):
            high = middle
        else:
            low = middle
    return np.sqrt(low * high)


@pytest.mark.parametrize("case", CASES)
def test_responses_agree_with_scipy(answers, case):
    a = answers[case]
    assert a, "the model failed"
    bode = np.array(a["bode"])[:, 0] + 1j * np.array(a["bode"])[:, 1]
    expected = response(a["displayed"], a["freq"])
    assert np.max(np.abs(bode - expected)) <= 1e-9 * np.max(np.abs(expected))

    times = np.array(a["time"])
    _, step = scipy.signal.step((a["displayed"]["num"], a["displayed"]["den"]), T=times - times[0])
    final = abs(step[-1]) if step[-1] != 0 else np.max(np.abs(step))
    assert np.max(np.abs(np.array(a["step"]) - step)) <= 1e-3 * final


@pytest.mark.parametrize("case", CASES)
def test_bandwidth_and_phase_margin_agree_with_scipy(answers, case):
    a = answers[case]
    closed = a["closed"]
    dc = abs(response(closed, [0.0])[0])
    level = dc * 10 ** (-0.15)
    grid = np.logspace(-3, 10, 20001)
    below = np.abs(response(closed, grid)) < level
    if below.any() and not below[0]:
        k = int(np.argmax(below))
        bw = bisect(lambda f: abs(response(closed, [f])[0]) < level, grid[k - 1], grid[k])
        assert a["bw"] == pytest.approx(bw, rel=1e-6)
    magnitude = np.abs(response(a["open"], grid))
    crossings = np.nonzero(np.diff(np.sign(magnitude - 1.0)))[0]
    if len(crossings) == 1 and a["pm"] != 0:
        k = crossings[0]
        falling = magnitude[k] > 1.0
        fc = bisect(lambda f: (abs(response(a["open"], [f])[0]) < 1.0) == falling, grid[k], grid[k + 1])
        pm = np.degrees(np.angle(response(a["open"], [fc])[0])) + 180.0
        pm = pm - 360.0 if abs(pm) > 180.0 else pm
        assert a["pm"] == pytest.approx(pm, abs=1e-6)
