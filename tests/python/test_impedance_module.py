"""The impedance module made by name from Python and through libqvn.so, on a
simulated KRT device: the device sets the family's sweep."""

import ctypes
import os

import pytest

import qvn.core as core
from simserver_process import start_server, stop_server

LIBRARY = os.path.join(os.environ.get("QVN_BUILD_DIR", ""), "src", "api", "c", "libqvn.so")


@pytest.fixture(scope="module")
def port():
    process, port = start_server("--devices", "dev1000:KRTLI:IMP")
    yield port
    stop_server(process)


def test_python_makes_it_and_a_device_sets_the_sweep(port):
    daq = core.qvDAQServer("127.0.0.1", port, 6)
    module = daq.impedanceModule()
    try:
        assert module.getInt("freq/samplecount") == 201
        module.set("device", "dev1000")
        assert module.getDouble("freq/start") == 1000.0
        assert module.getDouble("freq/stop") == 1e8
        with pytest.raises(Exception, match="read-only"):
            module.set("status", 1)
    finally:
        module.clear()


def test_c_api_makes_it_by_name(port):
    api = ctypes.CDLL(LIBRARY)
    p = ctypes.c_void_p
    api.qvAPIInit.argtypes = [ctypes.POINTER(p)]
    api.qvAPIDestroy.argtypes = [p]
    api.qvAPIConnectEx.argtypes = [p, ctypes.c_char_p, ctypes.c_uint16, ctypes.c_int, ctypes.c_char_p]
    api.qvAPIModCreate.argtypes = [p, ctypes.POINTER(ctypes.c_uint64), ctypes.c_char_p]
    api.qvAPIModGetInteger.argtypes = [p, ctypes.c_uint64, ctypes.c_char_p, ctypes.POINTER(ctypes.c_int64)]
    api.qvAPIModClear.argtypes = [p, ctypes.c_uint64]
    handle = p()
    assert api.qvAPIInit(ctypes.byref(handle)) == 0
    try:
        assert api.qvAPIConnectEx(handle, b"127.0.0.1", port, 6, None) == 0
        module = ctypes.c_uint64()
        assert api.qvAPIModCreate(handle, ctypes.byref(module), b"impedanceModule") == 0
        value = ctypes.c_int64()
        assert api.qvAPIModGetInteger(handle, module, b"validation", ctypes.byref(value)) == 0
        assert value.value == 1
        assert api.qvAPIModClear(handle, module) == 0
    finally:
        assert api.qvAPIDestroy(handle) == 0
