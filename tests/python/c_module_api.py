"""libqvn.so loaded with the prototypes of its connection and module calls,
as a C caller uses them, and the few steps the module tests share."""

import ctypes
import os
import subprocess
import sys
import time

LIBRARY = os.path.join(os.environ.get("QVN_BUILD_DIR", ""), "src", "api", "c", "libqvn.so")

_p, _u64, _i64, _text = ctypes.c_void_p, ctypes.c_uint64, ctypes.c_int64, ctypes.c_char_p
PROTOTYPES = {
    "qvAPIInit": [ctypes.POINTER(_p)],
    "qvAPIDestroy": [_p],
    "qvAPIConnectEx": [_p, _text, ctypes.c_uint16, ctypes.c_int, _text],
    "qvAPIDisconnect": [_p],
    "qvAPIGetLastError": [_p, _text, ctypes.c_uint32],
    "qvAPIModCreate": [_p, ctypes.POINTER(_u64), _text],
    "qvAPIModClear": [_p, _u64],
    "qvAPIModExecute": [_p, _u64],
    "qvAPIModTrigger": [_p, _u64],
    "qvAPIModFinished": [_p, _u64, ctypes.POINTER(_i64)],
    "qvAPIModSubscribe": [_p, _u64, _text],
    "qvAPIModSetDoubleData": [_p, _u64, _text, ctypes.c_double],
    "qvAPIModSetIntegerData": [_p, _u64, _text, _i64],
    "qvAPIModSetString": [_p, _u64, _text, _text],
    "qvAPIModGetDouble": [_p, _u64, _text, ctypes.POINTER(ctypes.c_double)],
    "qvAPIModGetInteger": [_p, _u64, _text, ctypes.POINTER(_i64)],
    "qvAPIModRead": [_p, _u64, _text],
    "qvAPIModNextNode": [_p, _u64, _text, ctypes.c_uint32, ctypes.POINTER(ctypes.c_int),
                         ctypes.POINTER(_u64)],
    "qvAPIModGetChunk": [_p, _u64, _u64, ctypes.POINTER(_p)],
    "qvAPIModEventDeallocate": [_p, _u64, _p],
}


def library():
    """libqvn.so with the prototypes above set."""
    lib = ctypes.CDLL(LIBRARY)
    for name, argtypes in PROTOTYPES.items():
        getattr(lib, name).argtypes = argtypes
    return lib


def connect(lib, port):
    """A new handle connected to 127.0.0.1:port at API level 6."""
    conn = _p()
    assert lib.qvAPIInit(ctypes.byref(conn)) == 0
    assert lib.qvAPIConnectEx(conn, b"127.0.0.1", port, 6, None) == 0
    return conn


def open_module(lib, port, name):
    """A handle connected to 127.0.0.1:port and a module made by name on it."""
    conn = connect(lib, port)
    module = _u64()
    assert lib.qvAPIModCreate(conn, ctypes.byref(module), name.encode()) == 0
    return conn, module


def select_node(lib, conn, module, wanted):
    """Steps through the nodes of the last read until the path `wanted` (in
    any letter case); its value type and chunk count."""
    path = ctypes.create_string_buffer(256)
    value_type, chunks = ctypes.c_int(), _u64()
    while path.value.decode().lower() != wanted:
        assert lib.qvAPIModNextNode(conn, module, path, 256, ctypes.byref(value_type),
                                    ctypes.byref(chunks)) == 0
    return value_type.value, chunks.value


def wait_finished(lib, conn, module, timeout):
    finished = _i64(0)
    end = time.monotonic() + timeout
    while not finished.value:
        assert time.monotonic() < end
        assert lib.qvAPIModFinished(conn, module, ctypes.byref(finished)) == 0
        time.sleep(0.02)


def module_integer(port, module_name, path):
    """Creates the module on a connection to 127.0.0.1:port, reads one integer
    parameter, clears the module and closes the connection; the value read."""
    lib = library()
    conn, module = open_module(lib, port, module_name)
    try:
        value = _i64()
        assert lib.qvAPIModGetInteger(conn, module, path.encode(), ctypes.byref(value)) == 0
        assert lib.qvAPIModClear(conn, module) == 0
        return value.value
    finally:
        assert lib.qvAPIDestroy(conn) == 0


def run_fresh(script, *args):
    """Runs the Python script with the arguments in an interpreter of its own,
    which has imported nothing yet and can import this module; the finished
    process, which must have succeeded. The first front end that a process
    initialises fixes its kind for good."""
    environment = dict(os.environ)
    here = os.path.dirname(os.path.abspath(__file__))
    environment["PYTHONPATH"] = os.pathsep.join(filter(None, [environment.get("PYTHONPATH"), here]))
    done = subprocess.run([sys.executable, "-c", script, *map(str, args)], capture_output=True,
                          text=True, timeout=300, env=environment)
    assert done.returncode == 0, done.stdout + done.stderr
    return done
