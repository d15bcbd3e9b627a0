"""Runs pytest in an interpreter started with a sanitizer's shared run-time
preloaded. The programs the tests start carry the run-time built in (a second
copy refuses to start) and check for leaks as usual, so neither the preload nor
the interpreter's leak setting reaches them."""
import os
import sys

import pytest

os.environ.pop("LD_PRELOAD", None)
os.environ.pop("ASAN_OPTIONS", None)
sys.exit(pytest.main(sys.argv[1:]))
