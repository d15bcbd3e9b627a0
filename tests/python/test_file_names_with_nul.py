"""File and folder names a user gives that hold a NUL character, from Python
against the simulated server. Such a name reached the system cut at the NUL
and named another file: it is refused with the text before the NUL quoted,
the earlier name is kept, and nothing is written under the cut name."""

import ctypes
import os
import re
import time

import pytest

import qvn.core as core
from c_module_api import library, open_module
from simserver_process import start_server, stop_server

errors = core.errors
LOG_ALL = 0xFFFFFFFF


@pytest.fixture(scope="module")
def port():
    process, port = start_server("--devices", "dev2345:TVLI:PID")
    yield port
    stop_server(process)


@pytest.fixture
def daq(port):
    return core.qvDAQServer("127.0.0.1", port, 6)


def refusal(what, before):
    return f"{what} holds a NUL character after '{before}'; it is refused, not cut."


def refused_set(module, parameter, value, what, before):
    """The set raises (the module takes sets on its own thread: by the next call
    at the latest) and the parameter keeps its text."""
    kept = module.getString(parameter)
    with pytest.raises(errors.InvalidArgumentError) as raised:
        module.set(parameter, value)
        module.getString(parameter)
    assert str(raised.value).startswith(refusal(what, before)), str(raised.value)
    assert module.getString(parameter) == kept


def save_settings(module):
    module.set("command", "save")
    module.execute()
    deadline = time.monotonic() + 30
    while not module.finished():
        assert time.monotonic() < deadline
        time.sleep(0.01)
    assert module.getString("errortext") == ""


# (parameter, value in the folder, text before the NUL relative to the folder)
SETTINGS_ROWS = [
    ("filename", "victim.xml\0", "victim.xml"),
    ("filename", "nul\0tail", "nul"),
    ("path", "/victim.xml\0", "/victim.xml"),
]


@pytest.mark.parametrize("parameter, value, before", SETTINGS_ROWS)
def test_device_settings_refuse_the_name_and_save_under_the_earlier_one(daq, tmp_path, parameter, value,
                                                                        before):
    folder = str(tmp_path)
    (tmp_path / "victim.xml").write_text("<keep/>")
    module = daq.deviceSettings()
    try:
        module.set("device", "dev2345")
        module.set("path", folder)
        module.set("filename", "kept")
        if parameter == "path":
            value, before = folder + value, folder + before
        what = {"filename": "The settings file name", "path": "The settings folder"}[parameter]
        refused_set(module, parameter, value, what, before)
        save_settings(module)
    finally:
        module.clear()
    assert (tmp_path / "victim.xml").read_text() == "<keep/>"
    assert sorted(os.listdir(folder)) == ["kept.xml", "victim.xml"]


def test_a_c_caller_is_refused_alike(port, tmp_path):
    lib = library()
    lib.qvAPIModSetByteArray.argtypes = [ctypes.c_void_p, ctypes.c_uint64, ctypes.c_char_p, ctypes.c_char_p,
                                         ctypes.c_uint32]
    conn, module = open_module(lib, port, "deviceSettings")
    try:
        name = str(tmp_path / "victim.xml")
        value, text = ctypes.c_int64(), ctypes.create_string_buffer(1024)
        calls = [lambda: lib.qvAPIModSetByteArray(conn, module, b"path", name.encode() + b"\0", len(name) + 1),
                 lambda: lib.qvAPIModGetInteger(conn, module, b"finished", ctypes.byref(value))]
        results = []
        for call in calls:
            results.append(call())
            if results[-1] != 0:
                assert lib.qvAPIGetLastError(conn, text, len(text)) == 0
                break
        # The module takes sets on its own thread: the refusal comes with the
        # set or with the next call.
        assert results[-1] == 0x801F, results
        assert text.value.decode().startswith(refusal("The settings folder", name)), text.value
        assert lib.qvAPIModClear(conn, module) == 0
    finally:
        assert lib.qvAPIDestroy(conn) == 0


@pytest.mark.parametrize("parameter, what", [("filename", "The compensation file name"),
                                             ("path", "The compensation folder")])
def test_the_impedance_module_refuses_compensation_names(daq, tmp_path, parameter, what):
    module = daq.impedanceModule()
    try:
        refused_set(module, parameter, str(tmp_path / "victim.xml") + "\0", what, str(tmp_path / "victim.xml"))
    finally:
        module.clear()


def test_the_awg_module_refuses_its_folder_and_file_names(daq, tmp_path):
    # The folder cut at the NUL was the one whose wave cache a new folder
    # clears: the file it named was deleted and a folder made in its place.
    victim = tmp_path / "victim.seq"
    victim.write_text("keep")
    module = daq.awgModule()
    try:
        module.set("device", "dev2345")
        module.set("directory", str(tmp_path))
        module.execute()
        for parameter, what in [("directory", "The AWG directory"), ("elf/file", "The ELF file name"),
                                ("compiler/sourcefile", "The sequencer file name")]:
            refused_set(module, parameter, str(victim) + "\0", what, str(victim))
    finally:
        module.clear()
    assert victim.read_text() == "keep"


def test_a_save_name_is_refused_set_or_given_to_save(daq, tmp_path):
    module = daq.dataAcquisitionModule()
    try:
        module.set("device", "dev2345")
        module.set("save/directory", str(tmp_path))
        module.set("save/filename", "kept")
        refused_set(module, "save/filename", "victim.xml\0", "The save file name", "victim.xml")
        # Refused before a save under the earlier name is asked for.
        with pytest.raises(errors.InvalidArgumentError, match=re.escape(refusal("The save file name", "nul"))):
            module.save("nul\0tail")
        assert module.getInt("save/save") == 0
        assert module.getString("save/filename") == "kept"
    finally:
        module.clear()
    assert os.listdir(str(tmp_path)) == []


def test_the_command_log_refuses_its_file_name(daq, tmp_path):
    name = str(tmp_path / "cmd")
    message = re.escape(refusal("The command log file name", name))
    with pytest.raises(errors.InvalidArgumentError, match=message):
        daq.logOn(LOG_ALL, name + "\0.log", 2)
    assert os.listdir(str(tmp_path)) == []
    daq.logOn(LOG_ALL, name + ".log", 2)
    daq.getInt("/dev2345/demods/0/order")
    daq.logOff()
    assert "getInt('/dev2345/demods/0/order')" in (tmp_path / "cmd.log").read_text()


def test_the_debug_log_refuses_its_folder(daq, tmp_path):
    logs = tmp_path / "logs"
    daq.setDebugLogpath(str(logs))
    daq.setDebugLevel(4)
    name = str(tmp_path / "dbg")
    message = re.escape(refusal("The debug log folder", name))
    with pytest.raises(errors.InvalidArgumentError, match=message):
        daq.setDebugLogpath(name + "\0dir")
    assert daq.getDebugLogpath() == str(logs)
    assert sorted(os.listdir(str(tmp_path))) == ["logs"]
