"""libqvn.so as C callers see it: its exported symbols, its public headers
and the handle, connect and error-text exports against the simulated server."""

import ctypes
import glob
import os
import re
import subprocess
import sys
import time

import pytest
from elftools.elf.elffile import ELFFile

BUILD = os.environ.get("QVN_BUILD_DIR", "")
SOURCE = os.environ.get("QVN_SOURCE_DIR", "")
LIBRARY = os.path.join(BUILD, "src", "api", "c", "libqvn.so")
SERVER = os.path.join(BUILD, "tools", "simserver", "qvn-simserver")
HEADERS = ["qv_api.h", "qv_result.h", "qv_types.h"]

# Every export of the library; the C API issues extend this table.
EXPORTS = sorted([
    "qvAPIConnect", "qvAPIConnectEx", "qvAPIDestroy", "qvAPIDisconnect",
    "qvAPIGetCommitHash", "qvAPIGetConnectionAPILevel", "qvAPIGetError", "qvAPIGetLastError",
    "qvAPIGetRevision", "qvAPIGetVersion", "qvAPIInit", "qvAPIListImplementations",
    "qvAPISetDebugLevel", "qvAPIWriteDebugLog",
    # Devices, listing, reads, writes and transactions.
    "qvAPIConnectDevice", "qvAPIDisconnectDevice", "qvAPIEchoDevice", "qvAPIUpdateDevices",
    "qvAPISync", "qvAPIListNodes", "qvAPIListNodesJSON",
    "qvAPIGetValueD", "qvAPIGetValueI", "qvAPIGetComplexData", "qvAPIGetValueB",
    "qvAPIGetValueString", "qvAPIGetValueStringUnicode", "qvAPIGetDemodSample",
    "qvAPIGetDIOSample", "qvAPIGetAuxInSample",
    "qvAPISetValueD", "qvAPISetValueI", "qvAPISetComplexData", "qvAPISetValueB",
    "qvAPISetValueString", "qvAPISetValueStringUnicode", "qvAPISetVector",
    "qvAPISyncSetValueD", "qvAPISyncSetValueI", "qvAPISyncSetValueB", "qvAPISyncSetValueString",
    "qvAPISyncSetValueStringUnicode",
    "qvAPIAsyncSetDoubleData", "qvAPIAsyncSetIntegerData", "qvAPIAsyncSetByteArray",
    "qvAPIAsyncSetString", "qvAPIAsyncSetStringUnicode",
    "qvAPIBeginTransaction", "qvAPIEndTransaction", "qvAPITransactionalSetDouble",
    "qvAPITransactionalSetInt", "qvAPITransactionalSetComplex", "qvAPITransactionalSetBytes",
    "qvAPITransactionalSetVector",
    # Subscriptions, polling, events and time stamps.
    "qvAPISubscribe", "qvAPIUnSubscribe", "qvAPIAsyncSubscribe", "qvAPIAsyncUnSubscribe",
    "qvAPIGetValueAsPollData", "qvAPIAsyncGetValueAsPollData", "qvAPIPollDataEx",
    "qvAPIAllocateEventEx", "qvAPIDeallocateEventEx", "qvAPISecondsTimeStamp",
    # Modules.
    "qvAPIModCreate", "qvAPIModClear", "qvAPIModExecute", "qvAPIModTrigger", "qvAPIModFinish",
    "qvAPIModFinished", "qvAPIModProgress", "qvAPIModSubscribe", "qvAPIModUnSubscribe",
    "qvAPIModSave", "qvAPIModSetDoubleData", "qvAPIModSetIntegerData", "qvAPIModSetString",
    "qvAPIModSetStringUnicode", "qvAPIModSetByteArray", "qvAPIModSetVector",
    "qvAPIModGetDouble", "qvAPIModGetInteger", "qvAPIModGetString", "qvAPIModGetStringUnicode",
    "qvAPIModGetVector", "qvAPIModListNodes", "qvAPIModListNodesJSON", "qvAPIModRead",
    "qvAPIModNextNode", "qvAPIModGetChunk", "qvAPIModEventDeallocate",
    # Discovery and MEM files.
    "qvAPIDiscoveryFind", "qvAPIDiscoveryFindAll", "qvAPIDiscoveryGet", "qvAPIDiscoveryGetValueI",
    "qvAPIDiscoveryGetValueS", "ReadMEMFile",
    # Korl compilation.
    "qvAPIAllocateCompileResult", "qvAPIDeallocateCompileResult", "qvAPICompileKorl",
])


def defined_symbols(library):
    """The defined dynamic symbols of the library as (name, nm's kind, version
    node) triples, the node empty for an unversioned symbol; the nodes' own
    entries left out."""
    listing = subprocess.run(["nm", "-D", "--defined-only", library], capture_output=True,
                             text=True, check=True).stdout
    symbols = []
    for line in listing.splitlines():
        kind, text = line.split()[-2:]
        if kind != "A":
            name, _, node = text.partition("@@")
            symbols.append((name, kind, node))
    return symbols


def test_nm_lists_the_exports_under_the_public_node_and_the_core_apart():
    symbols = defined_symbols(LIBRARY)
    public = [(name, kind) for name, kind, node in symbols if node == "QVN_0"]
    assert sorted(name for name, _ in public) == EXPORTS
    assert all(kind == "T" for _, kind in public)
    # The core's C++ code, for qvn.core, sits under a node bound to the build's
    # version, never under the C API's node and never unversioned.
    private = {node for _, _, node in symbols if node != "QVN_0"}
    assert len(private) == 1 and re.fullmatch(r"QVN_PRIVATE_\d+\.\d+\.\d+", private.pop())
    assert not [name for name, _, node in symbols if node != "QVN_0" and name.startswith("qvAPI")]


def test_elf_reader_sees_global_default_functions_only():
    with open(LIBRARY, "rb") as stream:
        table = ELFFile(stream).get_section_by_name(".dynsym")
        defined = [s for s in table.iter_symbols()
                   if s.name in EXPORTS and s["st_shndx"] != "SHN_UNDEF"]
    assert sorted(s.name for s in defined) == EXPORTS
    for symbol in defined:
        assert symbol["st_info"]["bind"] == "STB_GLOBAL", symbol.name
        assert symbol["st_info"]["type"] == "STT_FUNC", symbol.name
        assert symbol["st_other"]["visibility"] == "STV_DEFAULT", symbol.name


def test_python_module_runs_on_the_library():
    # With a core of its own, a process calling both front ends had two.
    [module] = glob.glob(os.path.join(BUILD, "qvn", "core*.so"))
    needed = subprocess.run(["readelf", "-d", module], capture_output=True, text=True,
                            check=True).stdout
    assert "[libqvn.so.0]" in needed
    exported = [name for name, _, _ in defined_symbols(module)]
    assert exported == ["PyInit_core"]


@pytest.mark.parametrize("compiler", [
    ["gcc", "-x", "c", "-std=c99", "-pedantic", "-Wall", "-Wextra", "-Werror"],
    ["g++", "-x", "c++", "-std=c++17", "-Wall", "-Wextra", "-Werror"],
])
@pytest.mark.parametrize("includes", [[h] for h in HEADERS] + [HEADERS])
def test_public_headers_compile_alone_and_together(compiler, includes, tmp_path):
    source = tmp_path / "headers.c"
    source.write_text("".join(f'#include "qvn/{h}"\n' for h in includes) + "int main(void) { return 0; }\n")
    done = subprocess.run(compiler + ["-I", os.path.join(SOURCE, "include"), "-c", str(source),
                                      "-o", str(tmp_path / "headers.o")],
                          capture_output=True, text=True)
    assert done.returncode == 0, done.stderr


@pytest.fixture(scope="module")
def api():
    library = ctypes.CDLL(LIBRARY)
    p = ctypes.c_void_p
    library.qvAPIInit.argtypes = [ctypes.POINTER(p)]
    library.qvAPIDestroy.argtypes = [p]
    library.qvAPIConnect.argtypes = [p, ctypes.c_char_p, ctypes.c_uint16]
    library.qvAPIConnectEx.argtypes = [p, ctypes.c_char_p, ctypes.c_uint16, ctypes.c_int,
                                       ctypes.c_char_p]
    library.qvAPIDisconnect.argtypes = [p]
    library.qvAPIGetValueD.argtypes = [p, ctypes.c_char_p, ctypes.POINTER(ctypes.c_double)]
    library.qvAPISync.argtypes = [p]
    library.qvAPIBeginTransaction.argtypes = [p]
    library.qvAPIEndTransaction.argtypes = [p]
    library.qvAPITransactionalSetDouble.argtypes = [p, ctypes.c_char_p, ctypes.c_double]
    library.qvAPIGetConnectionAPILevel.argtypes = [p, ctypes.POINTER(ctypes.c_int)]
    library.qvAPIListImplementations.argtypes = [ctypes.c_char_p, ctypes.c_uint32]
    library.qvAPIGetError.argtypes = [ctypes.c_int, ctypes.POINTER(ctypes.c_char_p),
                                      ctypes.POINTER(ctypes.c_int)]
    library.qvAPIGetLastError.argtypes = [p, ctypes.c_char_p, ctypes.c_uint32]
    library.qvAPIGetVersion.argtypes = [ctypes.POINTER(ctypes.c_char_p)]
    library.qvAPIGetRevision.argtypes = [ctypes.POINTER(ctypes.c_uint)]
    library.qvAPIGetCommitHash.argtypes = [ctypes.POINTER(ctypes.c_char_p)]
    library.ReadMEMFile.argtypes = [ctypes.c_char_p, ctypes.c_char_p, ctypes.c_int32,
                                    ctypes.POINTER(ctypes.c_int32)]
    library.qvAPISubscribe.argtypes = [p, ctypes.c_char_p]
    library.qvAPIPollDataEx.argtypes = [p, p, ctypes.c_uint32]
    library.qvAPIAllocateEventEx.restype = p
    library.qvAPIDeallocateEventEx.argtypes = [p]
    return library


def serve(*options):
    """Yields the server's port; with --capnp, the port and the orchestrator's."""
    process = subprocess.Popen([SERVER, "--port", "0", *options], stdout=subprocess.PIPE,
                               text=True)
    try:
        port = int(process.stdout.readline().strip())
        if "--capnp" in options:
            yield port, int(process.stdout.readline().split()[1])
        else:
            yield port
    finally:
        process.terminate()
        assert process.wait(timeout=30) == 0


@pytest.fixture(scope="module")
def port():
    yield from serve()


@pytest.fixture(scope="module")
def port_without_transactions():
    # A server revision from before transactions.
    yield from serve("--revision", "50000")


@pytest.fixture(scope="module")
def protocols():
    """The port of each protocol: the data server's and the orchestrator's."""
    for binmsg, broker in serve("--capnp"):
        yield {"binmsg": binmsg, "broker": broker}


def new_handle(api):
    handle = ctypes.c_void_p()
    assert api.qvAPIInit(ctypes.byref(handle)) == 0
    return handle


def last_error(api, handle):
    buffer = ctypes.create_string_buffer(4096)
    assert api.qvAPIGetLastError(handle, buffer, len(buffer)) == 0
    return buffer.value.decode()


def test_handles_null_destroyed_and_foreign(api):
    assert api.qvAPIInit(None) == 0x801F
    assert api.qvAPIDestroy(None) == 0x801F
    handle = new_handle(api)
    assert api.qvAPIDisconnect(handle) == 0, "nothing to disconnect"
    assert api.qvAPIDestroy(handle) == 0
    assert api.qvAPIDestroy(handle) == 0x801F
    assert api.qvAPIDisconnect(handle) == 0x800C
    foreign = ctypes.create_string_buffer(64)
    assert api.qvAPIDisconnect(ctypes.cast(foreign, ctypes.c_void_p)) == 0x800C
    assert api.qvAPIGetLastError(ctypes.cast(foreign, ctypes.c_void_p), foreign, 64) == 0x801F
    assert api.qvAPIDisconnect(None) == 0x800C


@pytest.mark.parametrize("implementation, result", [
    (b"qvAPI_Core", 0), (None, 0), (b"qvapi_core", 0x800C), (b"qvAPI_Core ", 0x800C)])
def test_connect_ex_takes_only_the_core_implementation(api, port, implementation, result):
    handle = new_handle(api)
    try:
        # A refused port fails the connect with the general code, as every
        # other connect failure does.
        assert api.qvAPIConnect(handle, b"127.0.0.1", 1) == 0x8000
        failure = last_error(api, handle)
        assert "Could not connect" in failure
        assert api.qvAPIConnectEx(handle, b"127.0.0.1", port, 6, implementation) == result
        level = ctypes.c_int(-1)
        if result == 0:
            assert last_error(api, handle) == ""
            assert api.qvAPIGetConnectionAPILevel(handle, ctypes.byref(level)) == 0
            assert level.value == 6
        else:
            assert last_error(api, handle) == failure, "refused before any work"
    finally:
        assert api.qvAPIDestroy(handle) == 0


@pytest.mark.parametrize("protocol, code, reason", [
    ("binmsg", 0x800C, "QVAPIConnectionException"),
    # Nothing reached a server: not 0x800F, a failure on the server.
    ("broker", 0x8000, "Broker not connected to a data server/orchestrator."),
])
def test_calls_after_disconnect_are_refused_as_on_a_closed_connection(api, protocols, protocol,
                                                                      code, reason):
    handle = new_handle(api)
    value = ctypes.c_double()
    get = lambda: api.qvAPIGetValueD(handle, b"/dev2345/demods/0/rate", ctypes.byref(value))
    # A transaction's begin and end once reported success on a closed
    # binary-message connection.
    transaction = (lambda: api.qvAPIBeginTransaction(handle),
                   lambda: api.qvAPITransactionalSetDouble(handle, b"/dev2345/oscs/0/freq", 1e5),
                   lambda: api.qvAPIEndTransaction(handle))
    try:
        assert api.qvAPIConnectEx(handle, b"127.0.0.1", protocols[protocol], 6, None) == 0
        assert api.qvAPIDisconnect(handle) == 0
        for call in (get, lambda: api.qvAPISync(handle), *transaction):
            assert call() == code
            assert reason in last_error(api, handle)
        assert api.qvAPIConnectEx(handle, b"127.0.0.1", protocols[protocol], 6, None) == 0
        assert get() == 0 and value.value > 0
    finally:
        assert api.qvAPIDestroy(handle) == 0


# Port 0 through both front ends in a network of its own, where nothing
# listens on 8005; prints the C result code, the C text and the Python text.
PORT_0_CONNECT = r"""
import ctypes, sys
import qvn.core as core
library = ctypes.CDLL(sys.argv[1])
library.qvAPIConnect.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_uint16]
library.qvAPIGetLastError.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_uint32]
handle = ctypes.c_void_p()
library.qvAPIInit(ctypes.byref(handle))
print(hex(library.qvAPIConnect(handle, b"localhost", 0)))
text = ctypes.create_string_buffer(4096)
library.qvAPIGetLastError(handle, text, len(text))
print(text.value.decode())
try:
    core.qvDAQServer("localhost", 0, 6)
except core.errors.CoreError as e:
    print(e)
"""


# The caller read only the broker attempt's "inaccessible port 0"; the reason,
# the refusal at 8005, reached the debug log alone.
def test_a_failed_port_0_connect_names_the_default_port_and_the_refusal():
    done = subprocess.run(
        ["unshare", "--net", "--", "sh", "-c", 'ip link set lo up && exec "$0" "$@"',
         sys.executable, "-c", PORT_0_CONNECT, LIBRARY],
        env=dict(os.environ, PYTHONPATH=BUILD), capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    code, c_text, python_text = done.stdout.splitlines()
    assert code == "0x8000"
    reason = ("Connecting to 'localhost:8005' (port 0 stands for the default port) failed: "
              "Connection refused")
    assert reason in c_text and reason in python_text, done.stdout


def test_last_error_sizes(api):
    handle = new_handle(api)
    level = ctypes.c_int()
    assert api.qvAPIGetConnectionAPILevel(handle, ctypes.byref(level)) == 0x800C
    text = last_error(api, handle).encode()
    assert b"The session is not connected." in text
    buffer = ctypes.create_string_buffer(len(text) + 1)
    assert api.qvAPIGetLastError(handle, buffer, len(text)) == 0x8010
    assert api.qvAPIGetLastError(handle, buffer, 0) == 0x8010
    assert api.qvAPIGetLastError(handle, buffer, len(text) + 1) == 0
    assert buffer.value == text
    assert api.qvAPIGetLastError(handle, None, 10) == 0x801F
    assert api.qvAPIDestroy(handle) == 0


@pytest.mark.parametrize("size, result", [(10, 0x8010), (11, 0), (12, 0)])
def test_list_implementations(api, size, result):
    buffer = ctypes.create_string_buffer(b"z" * size, size)
    assert api.qvAPIListImplementations(buffer, size) == result
    if result == 0:
        assert buffer.raw == b"qvAPI_Core" + b"\0" * (size - 10)
    assert api.qvAPIListImplementations(None, size) == 0x801F


@pytest.mark.parametrize("code, text, base", [
    (0x801F, b"Invalid argument received", 0x8000),
    (0x4003, b"Value or node not found", 0x4000),
    (0x7777, b"Unknown error code", 0x8000),
    (0x0000, b"Success (no error)", 0),
])
def test_get_error(api, code, text, base):
    pointer = ctypes.c_char_p()
    got = ctypes.c_int(-1)
    assert api.qvAPIGetError(code, ctypes.byref(pointer), ctypes.byref(got)) == 0
    assert (pointer.value, got.value) == (text, base)
    assert api.qvAPIGetError(code, ctypes.byref(pointer), None) == 0
    assert pointer.value == text
    assert api.qvAPIGetError(code, None, None) == 0x801F


def test_version_revision_and_commit_hash_shapes(api):
    version = ctypes.c_char_p()
    assert api.qvAPIGetVersion(ctypes.byref(version)) == 0
    assert re.fullmatch(rb"\d+\.\d+", version.value)
    revision = ctypes.c_uint()
    assert api.qvAPIGetRevision(ctypes.byref(revision)) == 0
    major, minor = (int(n) for n in version.value.split(b"."))
    assert revision.value // 100000 == major * 100 + minor
    commit = ctypes.c_char_p()
    assert api.qvAPIGetCommitHash(ctypes.byref(commit)) == 0
    assert re.fullmatch(rb"[0-9a-f]{40}", commit.value)
    for export in (api.qvAPIGetVersion, api.qvAPIGetRevision, api.qvAPIGetCommitHash):
        assert export(None) == 0x801F


def test_c_program_linked_only_against_the_library(port, port_without_transactions):
    program = os.path.join(BUILD, "tests", "api", "qvn_c_api_program")
    needed = subprocess.run(["readelf", "-d", program], capture_output=True, text=True,
                            check=True).stdout
    assert "[libqvn.so.0]" in needed
    done = subprocess.run([program, str(port), str(port_without_transactions)],
                          capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stdout + done.stderr
    assert done.stdout == "ok\n"


def test_c_program_drives_a_test_module(port):
    # The test copy of the library, with "testModule", exports the same names.
    library = os.path.join(BUILD, "tests", "api", "libqvn_with_test_module.so")
    symbols = defined_symbols(library)
    assert sorted(name for name, _, _ in symbols) == EXPORTS
    program = os.path.join(BUILD, "tests", "api", "qvn_c_api_module_program")
    done = subprocess.run([program, str(port)], capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stdout + done.stderr
    # Logging announces its folder on standard output first.
    assert done.stdout.splitlines()[-1] == "ok", done.stdout
    # The one event never given back is freed when its module is cleared.
    assert done.stderr.count("Memory leak detected: 1 pointers are still in repository") == 1, \
        done.stderr


MEM_DIGITS = "0123456789abcdef" * 256


@pytest.mark.parametrize("text, size, result, expected, used", [
    ("@10 ab cd\n@2 01\n", 32, 0, {0x10: b"\xab\xcd", 2: b"\x01"}, 0x12),
    ("// ff ee\nab /* cd\n ef */12 /*/ 34\n", 8, 0, {0: b"\xab\x12\x34"}, 3),
    ("abc\n", 4, 0, {0: b"\x0a\xbc"}, 2),
    (MEM_DIGITS[:4095] + "\n", 2048, 0, {0: bytes.fromhex("0" + MEM_DIGITS[:4095])}, 2048),
    (MEM_DIGITS + "\n", 4096, 0x8010, {}, 0),
    ("ab x1\n", 4, 0x800E, {0: b"\xab"}, 1),
    ("aabbcc\n", 2, 0x8010, {0: b"\xaa\xbb"}, 2),
    ("@3 ff\n", 3, 0x8010, {}, 0),
], ids=["addresses", "comments", "odd-digits", "longest-token", "token-too-long",
        "bad-character", "past-the-capacity", "address-past-the-capacity"])
def test_read_mem_file(api, tmp_path, text, size, result, expected, used):
    path = tmp_path / "data.mem"
    path.write_text(text)
    buffer = ctypes.create_string_buffer(b"\x77" * size, size)
    count = ctypes.c_int32(-1)
    assert api.ReadMEMFile(str(path).encode(), buffer, size, ctypes.byref(count)) == result
    want = bytearray(size)
    for offset, data in expected.items():
        want[offset:offset + len(data)] = data
    assert buffer.raw == bytes(want)
    assert count.value == used


def test_read_mem_file_refusals(api, tmp_path):
    buffer = ctypes.create_string_buffer(b"\x77" * 4, 4)
    count = ctypes.c_int32(-1)
    missing = str(tmp_path / "missing.mem").encode()
    assert api.ReadMEMFile(missing, buffer, 4, ctypes.byref(count)) == 0x8011
    assert buffer.raw == bytes(4) and count.value == 0
    assert api.ReadMEMFile(missing, buffer, 4, None) == 0x8011
    path = tmp_path / "data.mem"
    path.write_text("01\n")
    assert api.ReadMEMFile(str(path).encode(), None, 4, ctypes.byref(count)) == 0x801F
    buffer = ctypes.create_string_buffer(b"\x77" * 4, 4)
    assert api.ReadMEMFile(None, buffer, 4, ctypes.byref(count)) == 0x801F
    assert api.ReadMEMFile(str(path).encode(), buffer, -1, ctypes.byref(count)) == 0x801F
    assert buffer.raw == b"\x77" * 4, "a refused call touches no byte"


@pytest.mark.parametrize("protocol", ["binmsg", "broker"])
def test_poll_after_a_lost_server_hands_over_what_arrived_before_then_fails(api, protocol):
    process = subprocess.Popen([SERVER, "--port", "0", "--devices", "dev2345", "--rate", "2000",
                                *(["--capnp"] if protocol == "broker" else [])],
                               stdout=subprocess.PIPE, text=True)
    port = int(process.stdout.readline().strip())
    if protocol == "broker":
        port = int(process.stdout.readline().split()[1])
    handle = new_handle(api)
    event = api.qvAPIAllocateEventEx()
    try:
        assert api.qvAPIConnectEx(handle, b"127.0.0.1", port, 6, None) == 0
        assert api.qvAPISubscribe(handle, b"/dev2345/demods/0/sample") == 0
        time.sleep(0.5)
        process.kill()
        process.wait(timeout=30)
        # A call that meets the loss first: the samples queued before it
        # were dropped with the link, and every poll failed with 0x800C.
        rate = ctypes.c_double()
        assert api.qvAPIGetValueD(handle, b"/dev2345/demods/0/rate", ctypes.byref(rate)) != 0
        value_type = ctypes.c_uint32.from_address(event)
        events = 0
        for _ in range(10000):
            result = api.qvAPIPollDataEx(handle, event, 100)
            if result != 0:
                break
            if value_type.value != 0:
                events += ctypes.string_at(event + 8).lower() == b"/dev2345/demods/0/sample"
        assert result != 0 and events > 20
        assert api.qvAPIPollDataEx(handle, event, 100) != 0
    finally:
        api.qvAPIDeallocateEventEx(event)
        assert api.qvAPIDestroy(handle) == 0
        if process.poll() is None:
            process.kill()
            process.wait(timeout=30)
