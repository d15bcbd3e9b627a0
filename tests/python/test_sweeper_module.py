"""The sweeper module through qvn.core against the simulated server: it waits
for a device, then every call reaches the sweeper chosen for it."""

import math

import pytest

import qvn.core as core
from simserver_process import start_server, stop_server

EMPTY = ("Device has not been set. The parameter 'device' must be set to a device ID in "
         "order for the sweeper module to work.")


@pytest.fixture(scope="module")
def port():
    process, port = start_server("--devices", "dev2345:KRTLI,dev8:PLXLI,dev9:WMBLI")
    yield port
    stop_server(process)


def test_sweeper_waits_for_a_device_then_takes_its_settings(port):
    daq = core.qvDAQServer("127.0.0.1", port, 6)
    sweeper = daq.sweep()
    assert len(sweeper.listNodes("sweep", 1)) == 35
    with pytest.raises(Exception, match="Device has not been set"):
        sweeper.getDouble("start")
    with pytest.raises(Exception, match=r"a set of \{KRT,WMB\} devices"):
        sweeper.set("device", "dev2345,dev9")
    sweeper.set("device", "dev8")
    assert sweeper.getString("device") == "dev8"
    sweeper.set("samplecount", 1)
    sweeper.set("bandwidthcontrol", "fixed")
    assert sweeper.getInt("samplecount") == 2
    assert sweeper.getInt("bandwidthcontrol") == 1
    assert math.isnan(sweeper.getDouble("remainingtime"))
    assert sweeper.progress() == 0
    sweeper.clear()


def test_c_callers_reach_the_chosen_sweeper(port):
    import ctypes
    import os
    lib = ctypes.CDLL(os.path.join(os.environ["QVN_BUILD_DIR"], "src", "api", "c", "libqvn.so"))
    p, u64 = ctypes.c_void_p, ctypes.c_uint64
    lib.qvAPIInit.argtypes = [ctypes.POINTER(p)]
    lib.qvAPIConnectEx.argtypes = [p, ctypes.c_char_p, ctypes.c_uint16, ctypes.c_int,
                                   ctypes.c_char_p]
    lib.qvAPIModCreate.argtypes = [p, ctypes.POINTER(u64), ctypes.c_char_p]
    lib.qvAPIModSetString.argtypes = [p, u64, ctypes.c_char_p, ctypes.c_char_p]
    lib.qvAPIModGetDouble.argtypes = [p, u64, ctypes.c_char_p, ctypes.POINTER(ctypes.c_double)]
    lib.qvAPIGetLastError.argtypes = [p, ctypes.c_char_p, ctypes.c_uint32]
    for name in ("qvAPIModClear", "qvAPIDisconnect", "qvAPIDestroy"):
        getattr(lib, name).argtypes = [p, u64] if name == "qvAPIModClear" else [p]
    conn, handle, value = p(), u64(), ctypes.c_double()
    assert lib.qvAPIInit(ctypes.byref(conn)) == 0
    assert lib.qvAPIConnectEx(conn, b"127.0.0.1", port, 6, None) == 0
    assert lib.qvAPIModCreate(conn, ctypes.byref(handle), b"sweep") == 0
    assert lib.qvAPIModGetDouble(conn, handle, b"start", ctypes.byref(value)) != 0
    text = ctypes.create_string_buffer(512)
    lib.qvAPIGetLastError(conn, text, 512)
    assert text.value.decode() == EMPTY
    assert lib.qvAPIModSetString(conn, handle, b"device", b"dev2345") == 0
    assert lib.qvAPIModGetDouble(conn, handle, b"stop", ctypes.byref(value)) == 0
    assert value.value == 1e6
    assert lib.qvAPIModClear(conn, handle) == 0
    lib.qvAPIDisconnect(conn)
    lib.qvAPIDestroy(conn)
