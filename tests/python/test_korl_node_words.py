"""Phase and frequency words of the Korl node writers against NumPy and Python integers.

qvn_korl_node_words (tests/tools/korl_node_words.cpp) prints the phase word of
an angle and the two 32-bit halves of a frequency word; on the PLX and NORAX
targets the halves are read back from the commands that setDouble emits.
"""

import math
import os
import subprocess

import numpy as np

TOOL = os.path.join(os.environ.get("QVN_BUILD_DIR", ""), "tests", "tools", "qvn_korl_node_words")
CLOCKS = {"plxli": 1.8e9, "plxqa": 1.8e9, "norax": 2.4e9, "wmbqa": 2.0e9, "wmbsg": 2.0e9,
          "wmbqc": 2.0e9}
FREQUENCIES = [0.0, 1.0, 1e6, -1e6, 123456.789, -3e8, 4.5e8, -1.2e9]


def run(lines):
    out = subprocess.run([TOOL], input="\n".join(lines) + "\n", capture_output=True, text=True,
                         check=True).stdout
    return out.splitlines()


def phase_reference(degrees):
    product = float(np.float32(degrees) * np.float32(23301.689453125))
    a = int(math.copysign(math.floor(abs(product) + 0.5), product))
    if a == 0x400000:
        return a
    if a & 0x400000:
        word = (a | 0xFFC00000) & 0xFFFFFFFF
        return word - (1 << 32) if word >= 1 << 31 else word
    return a & 0x3FFFFF


def frequency_reference(hz, rate):
    word = math.trunc(hz * 281474976710656.0 / rate)
    return [word & 0xFFFFFFFF, (word >> 32) & 0xFFFFFFFF]


def test_phase_words_are_rounded_and_sign_extended_from_23_bits():
    angles = [180.0, -180.0, 270.0, 360.0, 540.0, -90.0, 0.0, 0.5, -0.5]
    angles += [float(a) for a in np.linspace(-720.0, 720.0, 1441 * 4 + 1)]
    angles += [float(a) for a in np.random.default_rng(7).uniform(-1e4, 1e4, 500)]
    got = [int(w) for w in run(["phase %r" % a for a in angles])]
    assert got == [phase_reference(a) for a in angles]
    # 540 degrees is 0xC00000 before the sign extension: -180, not +180.
    assert got[:6] == [0x400000, -0x400000, -0x200000, 0, -0x400000, -0x200000]


def test_frequency_words_split_into_twos_complement_halves():
    requests, expected = [], []
    for target, clock in CLOCKS.items():
        for rate in ["clock", "1e9", "390625000"]:
            for hz in FREQUENCIES:
                requests.append("freq %s %r %s" % (target, hz, rate))
                expected.append(frequency_reference(hz, clock if rate == "clock" else float(rate)))
    got = [[int(x) for x in line.split()] for line in run(requests)]
    assert got == expected
    # A negative frequency is the two's complement of the positive one.
    low, high = frequency_reference(-1e6, 2.0e9)
    assert (high << 32 | low) == (1 << 64) - math.trunc(1e6 * 2 ** 48 / 2e9)
