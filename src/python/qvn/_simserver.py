"""Runs the simulated data server that pip's package carries beside the module."""

import os
import sys


def main():
    program = os.path.join(os.path.dirname(os.path.abspath(__file__)), "qvn-simserver")
    os.execv(program, [program, *sys.argv[1:]])
