"""A module made by name through libqvn.so, as a C caller makes it."""

import ctypes
import os

LIBRARY = os.path.join(os.environ.get("QVN_BUILD_DIR", ""), "src", "api", "c", "libqvn.so")


def module_integer(port, module_name, path):
    """Creates the module on a connection to 127.0.0.1:port, reads one integer
    parameter, clears the module and closes the connection; the value read."""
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
        assert api.qvAPIModCreate(handle, ctypes.byref(module), module_name.encode()) == 0
        value = ctypes.c_int64()
        assert api.qvAPIModGetInteger(handle, module, path.encode(), ctypes.byref(value)) == 0
        assert api.qvAPIModClear(handle, module) == 0
        return value.value
    finally:
        assert api.qvAPIDestroy(handle) == 0
