"""Every Python object of qvn.core made with one C++ allocation failing, each
in turn, on the calling thread: the call raises MemoryError (or does without
what it could not have), the process lives on, nothing that a failed call
started is left running, and the object is made once nothing fails.

The failing operator new (tests/tools/failing_allocation_preload.cpp) is
preloaded into an interpreter of each case's own, so that a case that ends
its process fails alone; the interpreter's own allocations never pass
through it."""

import ctypes
import gc
import json
import os
import socket
import subprocess
import sys
import time
import warnings

import pytest

from simserver_process import start_server, stop_server

# Far more than any case makes; reaching it fails the case.
MOST_ALLOCATIONS = 20000
PRELOAD = os.path.join(os.environ.get("QVN_BUILD_DIR", "build"), "tests", "tools",
                       "libqvn_failing_allocation.so")


class Context:
    """What the cases make their objects with, made before any allocation fails."""

    def __init__(self, core, port, refusing_port):
        self.core = core
        self.port = port
        self.refusing_port = refusing_port
        self.tracing = core._tracing
        self.exporter = core._tracing.OstreamExporter()
        self._tracer = None

    @property
    def tracer(self):
        """A tracer of configured tracing, which records its spans."""
        if self._tracer is None:
            t = self.tracing
            t.configure({"service.name": "allocation"},
                        t.BatchSpanProcessor(self.exporter, 64, 5000, 8))
            self._tracer = t.get_tracer("allocation", "1")
        return self._tracer


# Case, the class of the object made (or of the error raised) when nothing
# fails, how it is made.
CASES = [
    ("qvDiscovery", "qvDiscovery", lambda c: c.core.qvDiscovery()),
    ("qvDAQServer", "qvDAQServer", lambda c: c.core.qvDAQServer("127.0.0.1", c.port)),
    ("qvDAQServer level", "qvDAQServer", lambda c: c.core.qvDAQServer("127.0.0.1", c.port, 6)),
    # The connection that was refused is taken down and its error translated.
    ("qvDAQServer refused", "CoreError",
     lambda c: c.core.qvDAQServer("127.0.0.1", c.refusing_port, 6)),
    ("qvListEnum", "qvListEnum", lambda c: c.core.qvListEnum(1)),
    ("NoopTracer", "NoopTracer", lambda c: c.tracing.NoopTracer("x")),
    ("NoopTracer version", "NoopTracer", lambda c: c.tracing.NoopTracer("x", "1")),
    ("TelemetryTracer", "TelemetryTracer", lambda c: c.tracing.TelemetryTracer("x")),
    ("TelemetryTracer version", "TelemetryTracer",
     lambda c: c.tracing.TelemetryTracer("x", "1")),
    ("OstreamExporter", "OstreamExporter", lambda c: c.tracing.OstreamExporter()),
    ("GrpcExporter", "GrpcExporter", lambda c: c.tracing.GrpcExporter("127.0.0.1", c.port)),
    ("BatchSpanProcessor", "BatchSpanProcessor",
     lambda c: c.tracing.BatchSpanProcessor(c.exporter, 16, 100, 4)),
    # Objects that calls return: a span in a shared holder, a tracer cast
    # from one.
    ("start_span", "TelemetrySpan", lambda c: c.tracer.start_span("s")),
    ("get_tracer", "TelemetryTracer",
     lambda c: (c.tracer, c.tracing.get_tracer("allocation", "1"))[1]),
]


ORDER = "/dev2345/demods/0/order"
FREQ = "/dev2345/oscs/0/freq"
WAVE = "/dev2345/awgs/0/waveform/waves/0"


def read_back(context, value):
    """Sets the order and reads it back: a session that a failure closed
    says so (or that it is not connected) and is connected again."""
    errors = context.core.errors
    try:
        context.server.setInt(ORDER, value)
    except errors.CoreError as error:
        if not isinstance(error, errors.ConnectionError) and \
                "was closed after an error" not in str(error):
            raise
        context.server.connect()
        context.server.setInt(ORDER, value)
    got = context.server.getInt(ORDER)
    assert got == value, f"the order reads {got} after a set of {value}"


def subscribe_and_poll(c):
    c.server.subscribe(FREQ)
    c.server.getAsEvent(FREQ)
    try:
        return c.server.poll(0.01, 10)
    finally:
        c.server.unsubscribe("*")


# Calls on a connected session, with the calling thread's allocations
# failing in turn: each call that failed is followed by a set read back.
CALLS = [
    ("getInt", "int", lambda c: c.server.getInt(ORDER)),
    ("get wildcard", "OrderedDict", lambda c: c.server.get("/dev2345/demods/*/order", True)),
    ("listNodesJSON", "str", lambda c: c.server.listNodesJSON("/dev2345/demods/0")),
    # A transaction whose end fails must not stay open on the server, where
    # it would hold the reply of every later set.
    ("set list", "NoneType", lambda c: c.server.set([(ORDER, 3), (FREQ, 1e6)])),
    ("setVector", "NoneType", lambda c: c.server.setVector(WAVE, c.numpy.array([0.5, -0.5]))),
    ("get vector", "OrderedDict", lambda c: c.server.get(WAVE, True)),
    ("subscribe poll", "dict", subscribe_and_poll),
    ("getAsEvent pollEvent", "dict",
     lambda c: (c.server.getAsEvent(FREQ), c.server.pollEvent(100))[1]),
    ("module set get", "float",
     lambda c: (c.module.set("start", 2000.0), c.module.getDouble("start"))[1]),
    ("module read", "dict", lambda c: c.module.read(True)),
]


# Module objects dropped with one allocation failing: the drop ends the
# module's thread whatever fails, as there is no second call to clear it.
DROPS = [
    ("scopeModule", lambda c: c.server.scopeModule()),
    ("quantumAnalyzerModule", lambda c: c.server.quantumAnalyzerModule()),
    ("dataAcquisitionModule", lambda c: c.server.dataAcquisitionModule()),
]


def fail_each_allocation(make, context, after=None):
    """Fails the first, second, ... allocation of make until it makes fewer:
    how many calls ended each way (the class of the object made or of the
    error raised), and how the call that made every allocation ended.
    after(context, n), when given, runs after each call with every
    allocation succeeding; what it raises is kept under "after"."""
    lib = ctypes.CDLL(PRELOAD)
    outcomes = {}
    for n in range(1, MOST_ALLOCATIONS + 1):
        made = None
        raised = None
        lib.qvnFailAllocation(n, 0)
        try:
            made = make(context)
        except Exception as error:  # noqa: BLE001 -- the test reports every kind
            raised = error
        failed = lib.qvnStopFailingAllocation()
        if after is not None:
            try:
                after(context, n)
            except Exception as error:  # noqa: BLE001 -- the test reports every kind
                outcomes.setdefault("after", {})[n] = f"{type(error).__name__}: {error}"
        outcome = type(made if raised is None else raised).__name__
        if raised is not None and not isinstance(raised, MemoryError):
            outcomes.setdefault("texts", {})[outcome] = str(raised)
        if not failed:
            return {"outcomes": outcomes, "normal": outcome, "allocations": n - 1}
        outcomes[outcome] = outcomes.get(outcome, 0) + 1
        del made, raised
        gc.collect()
    return {"outcomes": outcomes, "normal": "still allocating", "allocations": n}


def drop_each_allocation(make, baseline):
    """Drops a module object made anew with its first, second, ...
    allocation failing until a drop makes fewer: the first allocation whose
    failure left threads running, or how many a drop makes."""
    lib = ctypes.CDLL(PRELOAD)
    for n in range(1, MOST_ALLOCATIONS + 1):
        module = make()
        lib.qvnFailAllocation(n, 0)
        del module
        failed = lib.qvnStopFailingAllocation()
        left = threads_left_over(baseline)
        if left > 0:
            return {"allocation": n, "threads left": left}
        if not failed:
            return {"allocations": n - 1, "threads left": 0}
    return {"allocations": "still allocating", "threads left": 0}


def thread_count():
    return len(os.listdir("/proc/self/task"))


def threads_left_over(baseline):
    """How many more threads than baseline the process keeps: an object
    that failed to be made must have stopped what it had started (a
    connection's thread, a span processor's)."""
    deadline = time.monotonic() + 30
    while thread_count() > baseline and time.monotonic() < deadline:
        time.sleep(0.01)
    return thread_count() - baseline


def run_case(name, port, refusing_port):
    import qvn.core as core
    warnings.simplefilter("ignore")
    make = next(make for case, _, make in CASES if case == name)
    context = Context(core, port, refusing_port)
    # The first call warms caches and makes what lives for the process.
    try:
        make(context)
    except core.errors.CoreError:
        pass
    gc.collect()
    baseline = thread_count()
    report = fail_each_allocation(make, context)
    report["threads left"] = threads_left_over(baseline)
    print(json.dumps(report))


def run_call(name, port):
    import numpy
    import qvn.core as core
    warnings.simplefilter("ignore")
    call = next(call for case, _, call in CALLS if case == name)
    context = Context(core, port, 0)
    context.numpy = numpy
    context.server = core.qvDAQServer("127.0.0.1", port, 6)
    context.module = context.server.sweep()
    context.module.set("device", "dev2345")
    # The first call warms caches and makes what lives for the process.
    call(context)
    gc.collect()
    baseline = thread_count()
    report = fail_each_allocation(call, context, lambda c, n: read_back(c, n % 8 + 1))
    context.module.clear()
    report["threads left"] = threads_left_over(baseline)
    print(json.dumps(report))


def run_drop(name, port):
    import qvn.core as core
    warnings.simplefilter("ignore")
    make = next(make for case, make in DROPS if case == name)
    context = Context(core, port, 0)
    context.server = core.qvDAQServer("127.0.0.1", port, 6)
    # The first module warms caches and makes what lives for the process.
    del_me = make(context)
    del del_me
    gc.collect()
    baseline = thread_count()
    print(json.dumps(drop_each_allocation(lambda: make(context), baseline)))


@pytest.fixture(scope="module")
def port():
    process, port = start_server()
    yield port
    stop_server(process)


@pytest.fixture(scope="module")
def refusing_port():
    """A loopback port bound without listening: a connection is refused."""
    with socket.socket() as bound:
        bound.bind(("127.0.0.1", 0))
        yield bound.getsockname()[1]


@pytest.mark.skipif(not os.path.exists(PRELOAD), reason="The sanitizers' run-times own operator new.")
@pytest.mark.parametrize("name,normal", [(case, normal) for case, normal, _ in CASES])
def test_an_object_that_cannot_be_made_raises_memory_error(port, refusing_port, name, normal):
    env = dict(os.environ, LD_PRELOAD=PRELOAD)
    result = subprocess.run([sys.executable, __file__, name, str(port), str(refusing_port)],
                            env=env, capture_output=True, text=True, timeout=600)
    assert result.returncode == 0, result.stderr[-4000:]
    report = json.loads(result.stdout.splitlines()[-1])
    assert report["normal"] == normal, report
    outcomes = report["outcomes"]
    assert outcomes.get("MemoryError", 0) > 0, report
    # A call may also do without what it could not have and end as normal.
    assert set(outcomes) - {"texts"} <= {"MemoryError", normal}, report
    assert report["threads left"] <= 0, report


@pytest.mark.skipif(not os.path.exists(PRELOAD), reason="The sanitizers' run-times own operator new.")
@pytest.mark.parametrize("name,normal", [(case, normal) for case, normal, _ in CALLS])
def test_a_call_that_runs_out_of_memory_leaves_the_session_answering_right(port, name, normal):
    env = dict(os.environ, LD_PRELOAD=PRELOAD)
    result = subprocess.run([sys.executable, __file__, "call", name, str(port)],
                            env=env, capture_output=True, text=True, timeout=600)
    assert result.returncode == 0, result.stderr[-4000:]
    report = json.loads(result.stdout.splitlines()[-1])
    assert report["normal"] == normal, report
    outcomes = report["outcomes"]
    assert "after" not in outcomes, report
    assert outcomes.get("MemoryError", 0) > 0, report
    assert set(outcomes) - {"texts"} <= {"MemoryError", normal}, report
    assert report["threads left"] <= 0, report


@pytest.mark.skipif(not os.path.exists(PRELOAD), reason="The sanitizers' run-times own operator new.")
@pytest.mark.parametrize("name", [name for name, _ in DROPS])
def test_a_module_dropped_while_memory_runs_out_ends_its_thread(port, name):
    env = dict(os.environ, LD_PRELOAD=PRELOAD)
    result = subprocess.run([sys.executable, __file__, "drop", name, str(port)],
                            env=env, capture_output=True, text=True, timeout=600)
    assert result.returncode == 0, result.stderr[-4000:]
    report = json.loads(result.stdout.splitlines()[-1])
    assert report["threads left"] == 0, report
    assert isinstance(report["allocations"], int), report


if __name__ == "__main__":
    if sys.argv[1] == "drop":
        run_drop(sys.argv[2], int(sys.argv[3]))
    elif sys.argv[1] == "call":
        run_call(sys.argv[2], int(sys.argv[3]))
    else:
        run_case(sys.argv[1], int(sys.argv[2]), int(sys.argv[3]))
