"""Module objects of qvn.core against the simulated server, in the build of
qvn.core whose factories make probe modules (probe_modules.cpp): the classes
and factories, the lifecycle of a module object, the calls it forwards and
the results it reads."""

import gc
import json
import subprocess
import sys
import threading
import time

import numpy as np
import pytest

import qvn.core as core
from simserver_process import start_server, stop_server

errors = core.errors
ORPHANED = "Main qvn.core interface was removed. Calls to module are illegal."
FACTORY_DOC = ("Create a {} object.\n\nThis will start a thread for running an asynchronous "
               "module.\n\nReturns:\n    Created module instance.")
DEPRECATED = "Use of arguments during module creation is deprecated, timeout value ignored."

# Factory, class, and which ModuleBase methods the class defines on itself.
ALL = {"execute", "trigger", "finished", "finish", "progress", "clear", "read", "get", "getInt",
       "getDouble", "getString", "getStringUnicode", "set", "subscribe", "unsubscribe", "save",
       "help", "listNodes", "listNodesJSON"}
PARAMETERS = {"get", "getInt", "getDouble", "getString", "getStringUnicode", "set", "subscribe",
              "unsubscribe", "help", "listNodes", "listNodesJSON"}
CLASSES = [
    ("record", "RecorderModule", ALL),
    ("sweep", "SweeperModule", ALL),
    ("zoomFFT", "ZoomFFTModule", ALL),
    ("deviceSettings", "DeviceSettingsModule", ALL),
    ("pidAdvisor", "PidAdvisorModule", ALL),
    ("precompensationAdvisor", "PrecompensationAdvisorModule", PARAMETERS),
    ("awgModule", "AwgModule", ALL - {"read"}),
    ("impedanceModule", "ImpedanceModule", ALL - {"read"}),
    ("multiDeviceSyncModule", "MultiDeviceSyncModule", ALL - {"read"}),
    ("scopeModule", "ScopeModule", ALL),
    ("dataAcquisitionModule", "DataAcquisitionModule", ALL),
    ("quantumAnalyzerModule", "QuantumAnalyzerModule", set()),
]

# Every module call with arguments that the probe accepts.
CALLS = [
    ("execute", ()), ("trigger", ()), ("finished", ()), ("finish", ()), ("progress", ()),
    ("read", ()), ("read", (True,)), ("get", ("count",)), ("getInt", ("count",)),
    ("getDouble", ("rate",)), ("getString", ("label",)), ("getStringUnicode", ("label",)),
    ("set", ("count", 3)), ("set", ([("count", 4), ("rate", 2.0)],)), ("subscribe", ("count",)),
    ("unsubscribe", ("count",)), ("save", ("probe",)), ("help", ()), ("listNodes", ("*",)),
    ("listNodesJSON", ("*",)),
]


@pytest.fixture(scope="module")
def port():
    process, port = start_server()
    yield port
    stop_server(process)


@pytest.fixture
def daq(port):
    return core.qvDAQServer("127.0.0.1", port, 6)


def wait_for(condition, timeout_s=60):
    """The first true result of condition, polled until the deadline."""
    deadline = time.monotonic() + timeout_s
    while time.monotonic() < deadline:
        result = condition()
        if result:
            return result
        time.sleep(0.005)
    raise AssertionError("condition not met in time")


# --- classes and factories ---------------------------------------------------

def test_server_has_the_twelve_factories_and_no_others():
    names = dir(core.qvDAQServer)
    assert all(factory in names for factory, _, _ in CLASSES)
    assert not {"pllAdvisor", "saveEngine", "trigger"} & set(names)


@pytest.mark.parametrize("factory,class_name,defined", CLASSES)
def test_factory_returns_its_class(daq, factory, class_name, defined):
    cls = getattr(core, class_name)
    assert cls.__bases__ == (core.ModuleBase,)
    assert FACTORY_DOC.format(class_name) in getattr(core.qvDAQServer, factory).__doc__
    assert {name for name in ALL if name in vars(cls)} == defined
    module = getattr(daq, factory)()
    assert type(module) is cls
    # Every ModuleBase method answers, defined on the class or inherited.
    assert module.progress()[0] == 0.25
    assert module.getInt("count") == 0
    module.clear()


def test_module_classes_have_no_constructor_and_their_own_docstrings():
    for cls in (core.ModuleBase, core.SweeperModule, core.QuantumAnalyzerModule):
        with pytest.raises(TypeError):
            cls()
    assert core.PrecompensationAdvisorModule.execute.__doc__ == core.ModuleBase.execute.__doc__
    assert "Scope module is always running, use progress instead!" in core.ScopeModule.finished.__doc__
    assert "Execute the save/load command." in core.DeviceSettingsModule.execute.__doc__
    assert core.SweeperModule.get.__doc__ == core.ModuleBase.get.__doc__
    assert "Not relevant for the awgModule module." in core.AwgModule.save.__doc__


def test_two_factory_calls_give_independent_modules(daq):
    first, second = daq.sweep(), daq.sweep()
    first.set("count", 5)
    assert (first.getInt("count"), second.getInt("count")) == (5, 0)
    first.clear()
    second.execute()
    assert second.getInt("count") == 0


@pytest.mark.parametrize("call,class_name,settings", [
    (lambda daq: daq.sweep(500), "SweeperModule", False),
    (lambda daq: daq.zoomFFT(500), "ZoomFFTModule", False),
    (lambda daq: daq.deviceSettings(500), "DeviceSettingsModule", False),
    (lambda daq: daq.pidAdvisor(500), "PidAdvisorModule", False),
    (lambda daq: daq.record(1.0, 500), "RecorderModule", True),
    (lambda daq: daq.record(1.0, 500, 3), "RecorderModule", True),
])
def test_deprecated_factories_warn_and_make_their_class(daq, capfd, call, class_name, settings):
    with pytest.warns(DeprecationWarning, match="Warning: " + DEPRECATED):
        module = call(daq)
    assert type(module) is getattr(core, class_name)
    stderr = capfd.readouterr().err
    assert stderr.startswith("Warning: " + DEPRECATED + "\n")
    assert ("For duration and flags set 'buffersize' and 'flags' params" in stderr) == settings
    module.clear()


def test_factories_without_arguments_do_not_warn(daq, recwarn):
    daq.sweep().clear()
    daq.record().clear()
    assert not [w for w in recwarn if issubclass(w.category, DeprecationWarning)]


# --- lifecycle ---------------------------------------------------------------

def test_live_module_answers_every_call(daq, capsys):
    module = daq.dataAcquisitionModule()
    made = [(name, args, getattr(module, name)(*args)) for name, args in CALLS]

    def answer(name, *args):
        return next(result for n, a, result in made if (n, a) == (name, args))

    commands = {"execute", "trigger", "finish", "set", "subscribe", "unsubscribe", "save", "help"}
    assert all(result is None for name, _, result in made if name in commands)
    # Made in the order of CALLS: finished comes after execute.
    assert answer("finished") is False
    assert answer("progress")[0] == 0.25
    assert isinstance(answer("read"), dict) and isinstance(answer("read", True), dict)
    assert isinstance(answer("get", "count"), dict) and answer("get", "count")
    assert answer("getInt", "count") == 0
    assert answer("getDouble", "rate") == 1.5
    assert answer("getString", "label") == answer("getStringUnicode", "label") == "probe"
    assert any(name.endswith("count") for name in answer("listNodes", "*"))
    assert any(key.endswith("count") for key in json.loads(answer("listNodesJSON", "*")))
    assert "label" in capsys.readouterr().out
    # The sets reached the module.
    assert module.getInt("count") == 4 and module.getDouble("rate") == 2.0
    # Beyond 64 bits: the binding's cast error.
    with pytest.raises(RuntimeError, match=r"^Unable to cast Python instance"):
        module.set("count", 2 ** 80)


@pytest.mark.parametrize("state", ["cleared", "orphaned"])
def test_cleared_and_orphaned_modules_refuse_every_call(port, state):
    daq = core.qvDAQServer("127.0.0.1", port, 6)
    module = daq.scopeModule()
    if state == "cleared":
        module.clear()
        module.clear()
        message = "Illegal handle."
    else:
        del daq
        gc.collect()
        message = ORPHANED
        with pytest.raises(errors.CoreError, match=message):
            module.clear()
    for name, args in CALLS:
        with pytest.raises(errors.CoreError, match=message) as raised:
            getattr(module, name)(*args)
        assert raised.value.code == 0x8000, name
    # A value is classified before the module is looked at.
    with pytest.raises(RuntimeError, match=r"^Unable to cast Python instance"):
        module.set("count", 2 ** 80)
    del module
    gc.collect()


def test_cleared_module_of_a_dropped_server_reports_the_server(port):
    daq = core.qvDAQServer("127.0.0.1", port, 6)
    module = daq.sweep()
    module.clear()
    del daq
    gc.collect()
    with pytest.raises(errors.CoreError, match=ORPHANED):
        module.execute()


def test_dropping_the_object_ends_the_module(daq):
    gc.collect()  # modules of earlier tests that only the collector frees
    probe = daq.sweep()
    # Counted from the probe's first work step on.
    before = wait_for(lambda: probe.getInt("instances"))
    module = daq.scopeModule()
    # The factory's temporary copies did not end it.
    module.execute()
    assert wait_for(lambda: probe.getInt("instances") == before + 1)
    del module
    assert wait_for(lambda: probe.getInt("instances") == before)


def test_server_dropped_while_a_module_list_is_applied(port):
    items = [("count", i % 1000) for i in range(3000)]
    for pause_s in (0, 0.001, 0.01, 0.05):
        daq = core.qvDAQServer("127.0.0.1", port, 6)
        module = daq.sweep()
        outcome = []

        def apply():
            try:
                module.set(items)
                outcome.append(None)
            except errors.CoreError as error:
                outcome.append(str(error))

        thread = threading.Thread(target=apply)
        thread.start()
        time.sleep(pause_s)
        del daq
        gc.collect()
        thread.join(120)
        assert outcome in ([None], [ORPHANED])
        with pytest.raises(errors.CoreError, match=ORPHANED):
            module.getInt("count")


# The calls that wait, each made while a poll of the server holds the session.
WAITING = [
    ("execute", lambda daq, m: m.execute()),
    ("finish", lambda daq, m: m.finish()),
    ("clear", lambda daq, m: m.clear()),
    ("save", lambda daq, m: m.save("probe")),
    ("read", lambda daq, m: m.read()),
    ("set list", lambda daq, m: m.set([("count", 1), ("rate", 3.0)])),
    ("factory", lambda daq, m: daq.zoomFFT()),
    ("recorder factory", lambda daq, m: daq.record()),
    ("drop", None),
]

LOG_POLL = 0x00400000


@pytest.fixture
def no_forced_switches():
    """Threads change only where one gives up the interpreter lock."""
    interval = sys.getswitchinterval()
    sys.setswitchinterval(100)
    yield
    sys.setswitchinterval(interval)


def other_thread_ran_during(daq, call, log):
    """Whether a ticking thread ran while call waited for a poll of the server."""
    ticks = [0]
    stop = threading.Event()
    daq.logOn(LOG_POLL, str(log))

    def tick():
        while not stop.is_set():
            ticks[0] += 1
            time.sleep(0.001)

    poller = threading.Thread(target=lambda: daq.poll(2.0, 100))
    ticker = threading.Thread(target=tick)
    poller.start()
    # The poll is logged once it holds the session, which it keeps for 2 s.
    assert wait_for(lambda: "poll" in log.read_text())
    ticker.start()
    before = ticks[0]
    call()
    during = ticks[0] - before
    stop.set()
    ticker.join()
    poller.join()
    daq.logOff()
    return during > 0


@pytest.mark.parametrize("name,call", WAITING, ids=[name for name, _ in WAITING])
def test_waiting_module_calls_let_other_threads_run(daq, no_forced_switches, tmp_path, name, call):
    holder = {"module": daq.sweep()}
    if call is None:
        waiting = lambda: holder.pop("module")
    else:
        waiting = lambda: holder.setdefault("made", call(daq, holder["module"]))
    assert other_thread_ran_during(daq, waiting, tmp_path / "commands.py"), \
        name + " kept the interpreter lock"


# --- forwarding and results --------------------------------------------------

def test_gets_read_the_parameters(daq):
    module = daq.sweep()
    assert module.getInt("count") == 0
    assert module.getDouble("rate") == 1.5
    assert module.getString("label") == module.getStringUnicode("label") == "probe"
    assert module.finished() is True
    flat = module.get("count", True)
    assert len(flat) == 1
    (path, value), = flat.items()
    assert path.endswith("count")
    nested = module.get("count")
    assert isinstance(nested, dict) and nested != flat


def test_listing_and_help(daq, capsys):
    module = daq.sweep()
    names = module.listNodes("*")
    assert all(isinstance(name, str) for name in names)
    assert any(name.endswith("count") for name in names)
    assert "count" in module.listNodesJSON("*")
    with pytest.raises(TypeError, match=r"^listNodes\(\) takes 1 optional positional arguments but "
                                        "more were given$"):
        module.listNodes("*", 0, 1)
    with pytest.raises(TypeError, match=r"^listNodes\(\) takes 1 optional positional argument but"):
        daq.listNodes("/", 0, 1)
    with pytest.raises(TypeError, match="arguments but more"):
        module.listNodesJSON("*", 0, 1)
    with pytest.raises(TypeError, match="absolute"):
        module.listNodesJSON("*", absolute=True)
    module.help()
    out = capsys.readouterr().out
    assert "count" in out and "label" in out and out.endswith("\n")


def test_progress_is_a_one_element_float64_array(daq):
    progress = daq.zoomFFT().progress()
    assert isinstance(progress, np.ndarray)
    assert progress.shape == (1,) and progress.dtype == np.float64
    assert progress[0] == 0.25


def read(module, flat=False):
    """The module's results but the probe count, which other modules change."""
    return {key: value for key, value in module.read(flat).items() if not key.endswith("instances")}


def test_read_results(daq):
    module = daq.dataAcquisitionModule()
    module.read()  # the parameters' first values
    assert read(module) == {} and read(module, True) == {}
    daq._debug = True
    module.set("vector", np.array([5.0, 6.0, 7.0]))
    flat = read(module, True)
    assert len(flat) == 1
    (path, value), = flat.items()
    assert path.endswith("vector")
    np.testing.assert_array_equal(value[0]["vector"], [5.0, 6.0, 7.0])
    assert set(value[0]) == {"timestamp", "flags", "vector"}
    module.set([("count", 3), ("vector", np.array([1.0]))])
    nested = read(module)
    assert set(nested) == {"count", "vector"}
    assert nested["count"][0] == 3
    assert "rawheader" not in nested["vector"][0]


def test_set_of_a_parameter_list(daq):
    module = daq.sweep()
    module.set([("count", 7), ("rate", np.float32(2.5)), ("label", "new\0cut"),
                ("vector", np.array([3.0, 4.0]))])
    assert module.getInt("count") == 7
    assert module.getDouble("rate") == 2.5
    assert module.getString("label") == "new"
    (value,) = module.get("vector", True).values()
    np.testing.assert_array_equal(value[0]["vector"], [3.0, 4.0])
    # Nothing is set when a later item does not convert.
    with pytest.raises(errors.CoreError, match="Path and value must form a pair"):
        module.set([("count", 9), ("rate",)])
    assert module.getInt("count") == 7
    module.set("label", "single")
    assert module.getString("label") == "single"


def test_module_thread_error_raised_at_next_call_as_its_class(daq):
    module = daq.sweep()
    other = daq.scopeModule()
    module.set("fail", 1)

    def raised():
        try:
            other.finished()
        except errors.TimeoutError as error:
            return error
        return None

    error = wait_for(raised)
    assert isinstance(error, errors.CoreError)
    assert error.code == 0x800D
    # Raised once.
    assert other.getInt("count") == 0


EXIT_SCRIPT = """
import sys, threading, time
import qvn.core as core
daq = core.qvDAQServer("127.0.0.1", int(sys.argv[1]), 6)
def work():
    while True:
        daq.record().set([("count", 1), ("rate", 2.0)])
threading.Thread(target=work, daemon=True).start()
time.sleep(float(sys.argv[2]))
"""


def test_interpreter_exits_while_a_daemon_thread_makes_and_drops_modules(port):
    for pause_s in ("0", "0.01", "0.05", "0.1", "0.2", "0.3"):
        result = subprocess.run([sys.executable, "-c", EXIT_SCRIPT, str(port), pause_s],
                                capture_output=True, text=True, timeout=120)
        assert result.returncode == 0, result.stderr
