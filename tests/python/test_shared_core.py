"""qvn.core and libqvn.so loaded by one process run on one core: what is
process-wide (the front-end kind, the logging set-up and thresholds) is seen
alike through both. Each case runs in a fresh interpreter, since the first
front end of a process fixes its kind for good."""

import pytest

from c_module_api import run_fresh
from simserver_process import start_server, stop_server

# Imports qvn.core and connects through it, then loads libqvn.so as a ctypes
# caller does and connects again through the C API.
PROLOGUE = r"""
import ctypes, sys
import qvn.core
import c_module_api
port = int(sys.argv[1])
daq = qvn.core.qvDAQServer("127.0.0.1", port, 6)
lib = c_module_api.library()
lib.qvAPISetDebugLevel.argtypes = [ctypes.c_int32]
lib.qvAPIWriteDebugLog.argtypes = [ctypes.c_int32, ctypes.c_char_p]
conn = c_module_api.connect(lib, port)
"""


@pytest.fixture(scope="module")
def port():
    process, port = start_server()
    yield port
    stop_server(process)


def test_c_caller_after_import_sees_the_python_kind(port):
    # Each front end had its own kind, so the C API still took "trigger".
    done = run_fresh(PROLOGUE + r"""
module = c_module_api._u64()
print(hex(lib.qvAPIModCreate(conn, ctypes.byref(module), b"trigger")))
print(hex(lib.qvAPIModCreate(conn, ctypes.byref(module), b"record")))
lib.qvAPIModClear(conn, module)
lib.qvAPIDestroy(conn)
""", port)
    assert done.stdout.split() == ["0x4003", "0x0"]


def test_logging_set_up_through_one_front_end_serves_the_other(port, tmp_path):
    # Each front end had its own log folder, thresholds and console sink: the
    # Python record went to the C side's default folder, and an error was
    # printed once per console sink.
    done = run_fresh(PROLOGUE + r"""
daq.setDebugLogpath(sys.argv[2])
daq.setDebugLevel(5)
lib.qvAPIWriteDebugLog(4, b"marker one: C warning below the Python threshold")
lib.qvAPIWriteDebugLog(5, b"marker two: C error at the Python threshold")
lib.qvAPISetDebugLevel(2)
daq.writeDebugLog(2, "marker three: Python info above the C threshold")
daq.writeDebugLog(5, "marker four: Python error")
lib.qvAPIDestroy(conn)
""", port, tmp_path)
    logged = "".join(path.read_text(errors="replace") for path in tmp_path.rglob("*.log"))
    assert "marker one" not in logged
    assert "marker two" in logged
    assert "marker three" in logged
    assert done.stderr.count("marker four") == 1, done.stderr
