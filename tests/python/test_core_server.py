"""qvn.core as Python programs see it: the module, its errors and the data-server
class against the simulated server."""

import ast
import gc
import json
import os
import re
import signal
import socket
import subprocess
import sys
import threading
import time
import warnings

import numpy as np
import pytest

import qvn.core as core

sys.path.insert(0, os.path.dirname(__file__))
sys.path.insert(0, os.path.join(os.environ.get("QVN_BUILD_DIR", "build"), "tests", "tools"))
import qvn_testerrors as tn  # noqa: E402
from simserver_process import start_server, stop_server  # noqa: E402

DEMOD = "/dev2345/demods/0"
errors = core.errors


@pytest.fixture(scope="module")
def servers():
    """One server: the data server's port, and the orchestrator's, whose kernels the broker spans."""
    process, port = start_server("--capnp")
    orchestrator = int(process.stdout.readline().split()[1])
    yield {"binmsg": port, "broker": orchestrator}
    stop_server(process)


@pytest.fixture(params=["binmsg", "broker"])
def port(servers, request):
    return servers[request.param]


@pytest.fixture
def daq(port):
    return core.qvDAQServer("127.0.0.1", port, 6)


# The simulated Cap'n Proto kernels list names in upper case and refuse
# getSample (subscribe and poll instead), so these run on binary messages only.
@pytest.fixture
def binmsg_daq(servers):
    return core.qvDAQServer("127.0.0.1", servers["binmsg"], 6)


def test_module_attributes_and_list_enum():
    assert core.__doc__ == "Quorvane Orvion Python API Driver."
    assert len(core.__version__.split(".")) == 3
    assert all(part.isdigit() for part in core.__version__.split("."))
    assert len(core.__commit_hash__) == 40
    assert set(core.__commit_hash__) <= set("0123456789abcdef")
    assert sys.modules["qvn.core.errors"] is errors
    assert errors.__doc__ == "qvn.core exception classes."
    assert core.qvDAQServer.__doc__ == "Class to connect with a Quorvane data server."
    for function, point in [
            (core.qvDAQServer.getAuxInSample, "One averaged auxiliary-input sample."),
            (core.compile_korl, "mandatory for the WMBQC device type"),
            (core.compile_korl, "only respected for, NORAX devices"),
            (core.compile_korl, "the name of the embedded ELF file"),
            (core.compile_korl, "defaults to all CSV files in wavepath")]:
        assert point in " ".join(function.__doc__.split()), point
    e = core.qvListEnum
    assert e.__doc__.startswith("Enumeration for listNodes")
    assert e.none == e.all and e.leafsonly == e.leavesonly
    assert e(0).name == "all" and e(4).name == "leavesonly"
    assert int(e.recursive | e.absolute) == 3
    assert [(name, int(value)) for name, value in e.__members__.items()] == [
        ("all", 0), ("none", 0), ("recursive", 1), ("absolute", 2), ("leavesonly", 4),
        ("leafsonly", 4), ("settingsonly", 8), ("streamingonly", 0x10), ("subscribedonly", 0x20),
        ("basechannel", 0x40), ("getonly", 0x80), ("excludestreaming", 0x100000),
        ("excludevectors", 0x1000000)]
    assert not hasattr(core, "recursive")


CLASSES = [
    ("CoreError", None), ("TimeoutError", TimeoutError), ("ConnectionError", ConnectionError),
    ("ReadOnlyError", None), ("WriteOnlyError", None), ("NotFoundError", None),
    ("DeviceInUseError", None), ("DeviceNotFoundError", None), ("InvalidArgumentError", None),
    ("InvalidKeywordError", None), ("DeviceInterfaceError", None), ("SampleLossError", EOFError),
]


@pytest.mark.parametrize("name, builtin", CLASSES)
def test_error_classes(name, builtin):
    cls = getattr(errors, name)
    assert cls.__module__ == "qvn.core.errors" and cls.__name__ == name
    assert issubclass(cls, errors.CoreError) and issubclass(cls, RuntimeError)
    if builtin is not None:
        assert issubclass(cls, builtin)
    assert cls.__doc__
    plain = cls()
    assert str(plain) == "" and plain.code is None
    made = cls("text", 16387)
    assert str(made) == "text" and made.code == 16387 and made.args == ("text", 16387)


CODES = {0x4003: "NotFoundError", 0x4005: "InvalidKeywordError", 0x800C: "ConnectionError",
         0x800D: "TimeoutError", 0x8013: "ReadOnlyError", 0x8014: "DeviceNotFoundError",
         0x8015: "DeviceInUseError", 0x8016: "DeviceInterfaceError", 0x8017: "TimeoutError",
         0x801B: "DeviceNotFoundError", 0x801C: "InvalidArgumentError",
         0x801D: "ConnectionError", 0x801F: "InvalidArgumentError", 0x8020: "WriteOnlyError",
         0x8021: "SampleLossError"}
OTHER_CODES = [0x4000, 0x4001, 0x8000, 0x8001, 0x800B, 0x800E, 0x8012, 0x8018, 0x801A, 0x801E,
               0x9000, 0x9123]


@pytest.mark.parametrize("code", sorted(CODES) + OTHER_CODES)
def test_translation_by_code(code):
    expected = getattr(tn.errors, CODES.get(code, "CoreError"))
    with pytest.raises(tn.errors.CoreError) as caught:
        tn.raise_error("library", code, "n\u00e4de 'x' failed")
    assert type(caught.value) is expected
    assert str(caught.value) == "n\u00e4de 'x' failed"
    assert caught.value.code == code and len(caught.value.args) == 2


def test_translation_of_timeouts_and_foreign_exceptions():
    with pytest.raises(TimeoutError) as caught:
        tn.raise_error("timeout", 0, "waited")
    assert type(caught.value) is tn.errors.TimeoutError and caught.value.code == 0x8000
    with pytest.raises(tn.errors.TimeoutError) as caught:
        tn.raise_error("api_timeout", 0, "")
    assert caught.value.code == 0x800D
    with pytest.raises(ValueError) as caught:
        tn.raise_error("std", 0, "plain")
    assert not isinstance(caught.value, tn.errors.CoreError)
    with pytest.raises(MemoryError):
        tn.raise_error("bad_alloc", 0, "")


def test_construction_warns_without_api_level(port):
    with pytest.warns(DeprecationWarning, match="without specifying the api level"):
        daq = core.qvDAQServer("127.0.0.1", port)
    assert daq.api_level == 6 and daq.getConnectionAPILevel() == 6
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        daq = core.qvDAQServer("127.0.0.1", port, 6)
    assert (daq.host, daq.port) == ("127.0.0.1", port)


def test_reads_of_every_type(binmsg_daq):
    daq = binmsg_daq
    assert daq.getDouble(DEMOD + "/rate") == 1000.0
    assert isinstance(daq.getInt(DEMOD + "/order"), int)
    assert isinstance(daq.getComplex("/dev2345/qas/0/rotations/0"), complex)
    assert daq.getString("/dev2345/features/serial") == "dev2345"
    assert daq.getStringUnicode("/dev2345/features/serial") == "dev2345"
    assert isinstance(daq.getByte("/dev2345/features/devtype"), str)
    sample = daq.getSample(DEMOD + "/sample")
    assert {"timestamp", "x", "y", "frequency", "phase"} <= set(sample)


def test_server_errors_arrive_as_their_classes(daq):
    with pytest.raises(errors.NotFoundError):
        daq.getDouble("/dev2345/nosuch/node")
    with pytest.raises(errors.WriteOnlyError):
        daq.getString("/dev2345/features/code")
    with pytest.raises(errors.CoreError):
        daq.getDouble("/dev9999/demods/0/rate")


def test_a_failed_asynchronous_set_is_reported_to_nobody(daq):
    # Over the broker the refused set was reported by the next, unrelated call.
    missing, rate = DEMOD + "/nosuchnode", DEMOD + "/rate"
    before = daq.getDouble(rate)
    try:
        daq.asyncSetDouble(missing, 1.0)
        daq.setDouble(rate, 1700.0)
        assert daq.getDouble(rate) == pytest.approx(1700.0, rel=1e-3)
        daq.asyncSetInt(missing, 1)
        daq.sync()
    finally:
        daq.setDouble(rate, before)


# The next call that waits for the server, and the wait it may take: over
# binary messages a poll raises the refusal as soon as it has arrived.
NEXT_CALLS = {
    "get": lambda daq, wait_s: daq.getDouble(DEMOD + "/rate"),
    "set": lambda daq, wait_s: daq.setInt(DEMOD + "/order", 3),
    "sync": lambda daq, wait_s: daq.sync(),
    "listNodes": lambda daq, wait_s: daq.listNodes(DEMOD),
    "poll": lambda daq, wait_s: daq.poll(wait_s, 100),
    "pollEvent": lambda daq, wait_s: daq.pollEvent(int(wait_s * 1000)),
}


@pytest.mark.parametrize("call", NEXT_CALLS)
def test_a_refused_asynchronous_set_is_raised_by_the_next_call_over_binary_messages(daq, servers, call):
    read_only = "/dev2345/clockbase"
    clockbase = daq.getDouble(read_only)
    daq.asyncSetDouble(read_only, 1.0)
    if daq.port == servers["binmsg"]:
        with pytest.raises(errors.ReadOnlyError, match="Attempt to set a read-only node") as refused:
            NEXT_CALLS[call](daq, 60.0)
        assert refused.value.code == 0x8013
    else:
        # The broker reports it to nobody, also once every reply is in.
        daq.sync()
        NEXT_CALLS[call](daq, 0.0)
    # Raised once.
    NEXT_CALLS[call](daq, 0.0)
    assert daq.getDouble(read_only) == clockbase


def server_gone():
    """A connection whose server stopped, after the call that met the loss;
    with the port it had."""
    process, port = start_server()
    daq = core.qvDAQServer("127.0.0.1", port, 6)
    stop_server(process)
    with pytest.raises(errors.CoreError, match="connection to the device was closed"):
        daq.getDouble(DEMOD + "/rate")
    return daq, port


def test_server_stopped():
    _, port = server_gone()
    with pytest.raises(errors.CoreError, match=f"Could not connect .* port {port}") as refused:
        core.qvDAQServer("127.0.0.1", port, 6)
    # A failed connect has the general code, whatever refused it.
    assert type(refused.value) is errors.CoreError


def test_connect_reaches_the_server_restarted_after_a_failed_try():
    # A connect made while the server was away left the object on the broker
    # protocol for good: the restarted server was never reached again.
    daq, port = server_gone()
    with pytest.raises(errors.CoreError, match=f"Could not connect .* port {port}"):
        daq.connect()
    process, _ = start_server("--port", str(port))
    try:
        daq.connect()
        assert daq.getDouble(DEMOD + "/rate") > 0
        assert isinstance(daq.sweep(), core.SweeperModule)
    finally:
        stop_server(process)


def test_get_arguments(binmsg_daq):
    daq = binmsg_daq
    nested = daq.get(DEMOD)
    assert set(nested["dev2345"]["demods"]["0"]) >= {"rate", "order"}
    flat = daq.get(DEMOD, True)
    assert DEMOD + "/rate" in flat and DEMOD + "/sample" not in flat
    assert DEMOD + "/rate" in daq.get(DEMOD, flat=True)
    with pytest.raises(TypeError, match="first optional positional argument of get"):
        daq.get(DEMOD, 1)
    with pytest.raises(TypeError, match="from 1 to 2 optional positional"):
        daq.get(DEMOD, True, 0, 1)
    with pytest.raises(TypeError, match="first optional positional argument of get"):
        daq.get(DEMOD, 1, 2, 3)  # the type is checked before the count
    with pytest.raises(RuntimeError, match=r"^Unable to cast Python instance"):
        daq.get(DEMOD, True, "recursive", 1)  # and the flags are converted before it
    # Flags that are no unsigned 32-bit integer: the binding's cast error.
    for flags in (-1, 2 ** 32, "recursive"):
        with pytest.raises(RuntimeError, match=r"^Unable to cast Python instance"):
            daq.get(DEMOD, True, flags)
    assert set(daq.get(DEMOD + "/", True)) == set(flat)
    assert set(daq.get(DEMOD + "/rate, " + DEMOD + "/order ", True)) == {DEMOD + "/rate",
                                                                        DEMOD + "/order"}
    with pytest.raises(TypeError, match="unexpected flag 'bogus'"):
        daq.get(DEMOD, bogus=True)
    default_check = ("get() failed to return any node for path '/dev2345/status' with default "
                     "flags (settingsonly=True).")
    with pytest.raises(TypeError) as caught:
        daq.get(DEMOD + ",/dev2345/status", flat=True)
    assert str(caught.value) == default_check
    assert "/qv/about/revision" in daq.get("/qv/about", True, 0)
    assert daq.get("/qv/about", all=False) == {}  # flags given: no check
    assert "/qv/about/revision" in daq.get("/qv/about", True, all=True, settingsonly=False)
    assert DEMOD + "/rate" in daq.get("/DEV2345/demods/*/rate", True)


def test_list_nodes_arguments(binmsg_daq):
    daq = binmsg_daq
    assert DEMOD + "/rate" in daq.listNodes(DEMOD)
    recursive = daq.listNodes("/dev2345/demods", recursive=True)
    assert DEMOD + "/rate" in recursive
    assert daq.listNodes("/dev2345/demods", core.qvListEnum.recursive | core.qvListEnum.absolute) == recursive
    assert "rate" in daq.listNodes(DEMOD, absolute=False)
    assert DEMOD + "/sample" not in daq.listNodes(DEMOD, settingsonly=True)
    with pytest.raises(TypeError, match="listNodes\\(\\) takes 1 optional positional argument"):
        daq.listNodes(DEMOD, 0, 1)
    with pytest.raises(TypeError, match="got an unexpected flag 'deep'"):
        daq.listNodes(DEMOD, deep=True)
    for flags in (-1, 2 ** 32, "recursive"):
        with pytest.raises(RuntimeError, match=r"^Unable to cast Python instance"):
            daq.listNodes(DEMOD, flags)
    refusing = type("Refusing", (), {"__bool__": lambda self: 1 / 0})
    with pytest.raises(RuntimeError):
        daq.listNodes(DEMOD, absolute=refusing())
    assert daq.listNodes(DEMOD, absolute=np.bool_(True), settingsonly=None) == daq.listNodes(DEMOD)


def test_list_nodes_json_arguments(daq):
    assert set(json.loads(daq.listNodesJSON(DEMOD + "/rate"))) == {DEMOD + "/rate"}
    assert DEMOD + "/rate" in json.loads(daq.listNodesJSON("/dev2345/demods", 7))
    for refused in ("recursive", "absolute", "leafsonly", "leavesonly"):
        with pytest.raises(TypeError, match=f"got an unexpected flag '{refused}'"):
            daq.listNodesJSON(DEMOD, **{refused: True})
    with pytest.raises(TypeError, match="listNodesJSON\\(\\) takes 1 optional positional argument"):
        daq.listNodesJSON(DEMOD, 0, 1)


def test_error_text_keeps_what_follows_a_zero_byte(daq):
    with pytest.raises(errors.CoreError) as raised:
        daq.getDouble(DEMOD + "/ra\0te")
    assert str(raised.value).endswith("/ra\\0te' is an illegal node path. '\\0' is disallowed.")


def test_every_server_method_and_property_has_a_docstring():
    for name, member in vars(core.qvDAQServer).items():
        if name.startswith("_"):
            continue
        # The binding puts the signatures first; the text follows them.
        text = [line for line in (member.__doc__ or "").splitlines()
                if line.strip() and not re.match(r"^(\d+\. )?" + name + r"\(", line)
                and line != "Overloaded function."]
        assert text, name


FACTORIES = {"record": "RecorderModule", "sweep": "SweeperModule", "zoomFFT": "ZoomFFTModule",
             "deviceSettings": "DeviceSettingsModule", "pidAdvisor": "PidAdvisorModule",
             "precompensationAdvisor": "PrecompensationAdvisorModule", "awgModule": "AwgModule",
             "impedanceModule": "ImpedanceModule", "multiDeviceSyncModule": "MultiDeviceSyncModule",
             "scopeModule": "ScopeModule", "dataAcquisitionModule": "DataAcquisitionModule",
             "quantumAnalyzerModule": "QuantumAnalyzerModule"}


def stub_of(module):
    """The classes and functions that the stub of a module of qvn.core states, by name."""
    path = os.path.join(os.path.dirname(core.__file__), "core", module + ".pyi")
    with open(path, encoding="utf-8") as f:
        return {node.name: node for node in ast.parse(f.read()).body
                if isinstance(node, (ast.ClassDef, ast.FunctionDef))}


def test_stubs_state_the_submodules_as_modules_and_the_factories_types():
    # A single core.pyi stated errors as a class, so that `from qvn.core.errors
    # import CoreError`, which runs, failed a type checker.
    assert {name for name in dir(errors) if not name.startswith("_")} <= set(stub_of("errors"))
    assert {name for name in dir(core._tracing) if not name.startswith("_")} <= set(stub_of("_tracing"))
    stub = stub_of("__init__")
    assert {name for name in dir(core) if not name.startswith("_")} - {"errors"} <= set(stub)
    server = {node.name: node for node in stub["qvDAQServer"].body if isinstance(node, ast.FunctionDef)}
    for factory, cls in FACTORIES.items():
        assert ast.unparse(server[factory].returns) == cls
        # The signatures help() shows named the factories' self "handle".
        selves = re.findall(r"^(?:\d+\. )?%s\((self[^,)]*)" % factory,
                            getattr(core.qvDAQServer, factory).__doc__, re.M)
        assert selves and set(selves) == {"self: qvn.core.qvDAQServer"}, factory


def test_every_stub_method_names_the_types_it_takes_and_returns():
    # Poll, read, get and getString were stubbed `-> object`, which a type
    # checker refuses to index or call anything on.
    untyped = []
    for node in ast.walk(ast.parse(open(os.path.join(os.path.dirname(core.__file__), "core", "__init__.pyi"),
                                        encoding="utf-8").read())):
        if isinstance(node, ast.FunctionDef):
            typed = [node.returns] + [a.annotation for a in node.args.args if a.arg != "self"]
            if any(t is None or ast.unparse(t) in ("object", "Any") for t in typed):
                untyped.append(node.name)
    assert not untyped


def test_a_type_checker_takes_the_submodule_imports(tmp_path, monkeypatch):
    mypy = pytest.importorskip("mypy.api")
    program = tmp_path / "program.py"
    program.write_text("from qvn.core.errors import CoreError\n"
                       "import qvn.core as core\n\n\n"
                       "def make(daq: core.qvDAQServer) -> core.SweeperModule:\n"
                       "    return daq.sweep()\n\n\n"
                       "caught: CoreError = core.errors.ConnectionError()\n")
    monkeypatch.setenv("MYPYPATH", os.path.dirname(os.path.dirname(core.__file__)))
    report, errors_text, status = mypy.run(["--no-incremental", "--cache-dir", str(tmp_path / "cache"),
                                            str(program)])
    assert status == 0, report + errors_text


def test_get_list_help_and_versions(daq, capsys):
    with pytest.warns(DeprecationWarning, match="getList\\(...\\) is deprecated in favor of get"):
        pairs = daq.getList(DEMOD)
    assert all(isinstance(p, list) and len(p) == 2 for p in pairs)
    assert dict((p[0], p[1]["value"][0]) for p in pairs)[DEMOD + "/rate"] == 1000.0
    daq.help(DEMOD + "/rate")
    assert "Number of output samples per second" in capsys.readouterr().out
    with pytest.raises(TypeError):
        daq.help()
    assert daq.version().count(".") == 1
    assert daq.revision() == daq.revision() > 0


def test_command_log_written_and_closed(daq, tmp_path):
    log = tmp_path / "commands.py"
    daq.logOn(0xFFFFFFFF, str(log))
    daq.getDouble(DEMOD + "/rate")
    daq.listNodes(DEMOD)
    daq.logOff()
    daq.getInt(DEMOD + "/order")
    daq.getInt(DEMOD + "/order")
    text = log.read_text()
    assert "rate" in text and "order" not in text
    with pytest.raises(errors.CoreError):
        daq.logOn(1, str(tmp_path / "missing" / "log.txt"))


def test_debug_log_folder_and_levels(daq, tmp_path):
    daq.writeDebugLog(4, "before any level")
    daq.setDebugLogpath(str(tmp_path))
    assert daq.getDebugLogpath() == str(tmp_path)
    daq.setDebugLevel(4)
    daq.setDebugLevelConsole(6)
    daq.setDebugLevelFile(0)
    daq.writeDebugLog(4, "written to the file")
    written = "".join(p.read_text(errors="replace") for p in tmp_path.rglob("*.log"))
    assert "written to the file" in written and "before any level" not in written


def test_two_threads_drive_one_object(binmsg_daq):
    daq = binmsg_daq
    failures = []

    def work(which):
        try:
            for _ in range(40):
                if which == 0:
                    assert daq.getDouble(DEMOD + "/rate") == 1000.0
                    assert DEMOD + "/rate" in daq.listNodes(DEMOD)
                else:
                    assert DEMOD + "/rate" in daq.get(DEMOD, True)
                    assert json.loads(daq.listNodesJSON(DEMOD + "/rate"))
        except Exception as error:  # noqa: BLE001
            failures.append(error)

    threads = [threading.Thread(target=work, args=(i,)) for i in range(2)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert failures == []


def test_calls_release_the_interpreter_lock_and_survive_a_drop():
    # Every reply waits 2 s: time for this thread to tick while the call
    # waits, however loaded the machine.
    process, port = start_server("--reply-delay", "2000")
    try:
        daq = core.qvDAQServer("127.0.0.1", port, 6)
        calling = threading.Event()
        results = []

        def call():
            calling.set()
            results.append(daq.getDouble(DEMOD + "/rate"))

        caller = threading.Thread(target=call)
        caller.start()
        calling.wait()
        # Ticks counted only while the call waits: a call that held the lock
        # leaves none.
        ticks = 0
        while ticks < 5 and not results:
            time.sleep(0.01)
            ticks += 0 if results else 1
        del daq
        gc.collect()
        caller.join()
        assert results == [1000.0]
        assert ticks >= 5
    finally:
        stop_server(process)


LOG_GET_DOUBLE = 0x00000100
LOG_POLL = 0x00400000


def wait_until(condition, timeout_s=60):
    deadline = time.monotonic() + timeout_s
    while not condition():
        assert time.monotonic() < deadline
        time.sleep(0.005)


def test_ctrl_c_ends_a_poll_and_leaves_the_connection_usable(binmsg_daq, tmp_path):
    daq = binmsg_daq
    log = tmp_path / "commands.py"
    daq.logOn(LOG_POLL, str(log))
    ended = threading.Event()
    in_time = []

    def interrupt():
        wait_until(lambda: "poll" in log.read_text())
        os.kill(os.getpid(), signal.SIGINT)
        # The poll would last a minute.
        in_time.append(ended.wait(30))

    watcher = threading.Thread(target=interrupt)
    with pytest.raises(KeyboardInterrupt):
        watcher.start()
        daq.poll(60.0, 100)
    ended.set()
    watcher.join()
    assert in_time == [True]
    assert daq.getDouble(DEMOD + "/rate") == 1000.0


def test_ctrl_c_ends_the_wait_for_a_busy_session(daq, tmp_path):
    log = tmp_path / "commands.py"
    daq.logOn(LOG_POLL | LOG_GET_DOUBLE, str(log))
    poller = threading.Thread(target=lambda: daq.poll(2.0, 100))
    poller.start()
    # The poll is logged once it holds the session.
    wait_until(lambda: "poll" in log.read_text())
    watcher = threading.Thread(target=lambda: (time.sleep(0.2), os.kill(os.getpid(), signal.SIGINT)))
    with pytest.raises(KeyboardInterrupt):
        watcher.start()
        daq.getDouble(DEMOD + "/rate")
    watcher.join()
    poller.join()
    daq.logOff()
    assert "getDouble" not in log.read_text(), "the interrupted call ran after the poll"
    assert daq.getDouble(DEMOD + "/rate") == 1000.0


def interrupt_once_accepted(listener, closed=0):
    """A thread that closes the first `closed` connections at once, then sends
    Ctrl-C once the listener has accepted one more, and waits (at most 20 s)
    for the test to see it; that connection is kept open and unanswered."""
    held = []
    ended = threading.Event()
    in_time = []

    def run():
        for _ in range(closed):
            listener.accept()[0].close()
        held.append(listener.accept()[0])
        os.kill(os.getpid(), signal.SIGINT)
        # Unanswered, the connect would give up only after about 25 s.
        in_time.append(ended.wait(20))

    watcher = threading.Thread(target=run)
    watcher.held, watcher.ended, watcher.in_time = held, ended, in_time
    return watcher


def finish(watcher):
    watcher.ended.set()
    watcher.join()
    for connection in watcher.held:
        connection.close()
    return watcher.in_time


# Binary messages are tried first; a closed connection leaves the wait to the
# Cap'n Proto handshake.
@pytest.mark.parametrize("closed_first", [0, 1], ids=["binmsg", "capnp"])
def test_ctrl_c_ends_a_connect_to_a_server_that_never_answers(closed_first):
    with socket.create_server(("127.0.0.1", 0)) as listener:
        listener.settimeout(60)
        watcher = interrupt_once_accepted(listener, closed_first)
        with pytest.raises(KeyboardInterrupt):
            watcher.start()
            core.qvDAQServer("127.0.0.1", listener.getsockname()[1], 6)
        assert finish(watcher) == [True]


def relay(source, target):
    try:
        while data := source.recv(65536):
            target.sendall(data)
    except OSError:
        pass


def test_ctrl_c_while_a_module_connects_is_a_keyboard_interrupt(servers):
    """The server object's connection is relayed to the simulated server; the
    module's own connection is accepted and never answered."""
    with socket.create_server(("127.0.0.1", 0)) as listener:
        listener.settimeout(60)
        relayed = []
        relays = []

        def accept_and_relay():
            client = listener.accept()[0]
            upstream = socket.create_connection(("127.0.0.1", servers["binmsg"]))
            relayed.extend([client, upstream])
            for ends in ((client, upstream), (upstream, client)):
                relays.append(threading.Thread(target=relay, args=ends, daemon=True))
                relays[-1].start()

        acceptor = threading.Thread(target=accept_and_relay)
        acceptor.start()
        daq = core.qvDAQServer("127.0.0.1", listener.getsockname()[1], 6)
        acceptor.join()
        watcher = interrupt_once_accepted(listener)
        # It used to be a CoreError saying that the call was interrupted.
        with pytest.raises(KeyboardInterrupt):
            watcher.start()
            daq.dataAcquisitionModule()
        assert finish(watcher) == [True]
        assert daq.getDouble(DEMOD + "/rate") == 1000.0
        # The relays end before their sockets close: a descriptor closed under
        # a thread's recv may already name another file when the call returns.
        for connection in relayed:
            connection.shutdown(socket.SHUT_RDWR)
        for thread in relays:
            thread.join()
        for connection in relayed:
            connection.close()


def test_exit_while_a_daemon_thread_waits_on_the_server(port):
    script = f"""
import threading
import qvn.core as core
daq = core.qvDAQServer("127.0.0.1", {port}, 6)
def loop():
    while True:
        daq.getDouble("{DEMOD}/rate")
threading.Thread(target=loop, daemon=True).start()
daq.listNodes("{DEMOD}")
"""
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
