"""Processes that end while modules still run, through the C API and through
qvn.core, against the simulated server over binary messages and over the
broker: each must end by itself with status 0. The workers' steps match paths
with pattern objects that the process's exit destroys, and the broker's event
loop may hold events at any moment, so every case runs many times at once to
catch a crash that needs the exit to meet a step."""

import os
import subprocess
import sys

import pytest

from simserver_process import start_server, stop_server

PROGRAM = os.path.join(os.environ.get("QVN_BUILD_DIR", ""), "tests", "api", "qvn_c_api_exit_running")

# What the scripts below share. Arguments: port, and "record" or "daq" for
# the module to run: the broker's simulated demodulators stream vectors that
# only the data acquisition module records.
PRELUDE = r"""
import os, sys, threading, time
import qvn.core as core
SAMPLE = "/dev2345/demods/0/sample"

# Executes an endless module of the kind asked for; it and the path it records.
def start(daq):
    acquires = sys.argv[2] == "daq"
    module = daq.dataAcquisitionModule() if acquires else daq.record()
    path = SAMPLE + ".x" if acquires else SAMPLE
    module.set("device", "dev2345")
    # A run that ended at its count would deliver nothing after a later read.
    module.set("endless", 1)
    module.set("triggernode" if acquires else "0/triggernode", SAMPLE + ".x")
    module.subscribe(path)
    module.execute()
    return module, path

# Forks a child that leaves at once by sys.exit and waits for it; the bound
# catches a hang, not a speed.
def forked_child_exits():
    child = os.fork()
    if child == 0:
        sys.exit(0)
    deadline = time.monotonic() + 20
    while os.waitpid(child, os.WNOHANG)[0] == 0:
        if time.monotonic() > deadline:
            os.kill(child, 9)
            sys.exit("the forked child did not end within 20 s")
        time.sleep(0.01)

def delivers(read, what):
    deadline = time.monotonic() + 20
    while not read():
        if time.monotonic() > deadline:
            sys.exit(what + " delivered nothing after the fork")
        time.sleep(0.05)
"""

# A daemon thread holds a running module and reads it; the main thread
# leaves meanwhile, with the module's worker in the middle of its steps.
DAEMON_HOLD = PRELUDE + r"""
daq = core.qvDAQServer("127.0.0.1", int(sys.argv[1]), 6)
running = threading.Event()

def hold():
    module, _ = start(daq)
    running.set()
    while True:
        module.read()
        time.sleep(0.01)

threading.Thread(target=hold, daemon=True).start()
assert running.wait(20)
time.sleep(0.3)
"""

# A child forked while a module runs leaves at once; the parent's module then
# still delivers.
FORK_CHILD = PRELUDE + r"""
daq = core.qvDAQServer("127.0.0.1", int(sys.argv[1]), 6)
module, path = start(daq)
time.sleep(0.3)
forked_child_exits()
module.read()
delivers(lambda: len(module.read(True).get(path, [])), "the module")
"""

# A thread polls a second server object, so that it is inside the library
# when the main thread forks; the child leaves at once, and the parent's
# polls go on without error.
FORK_WHILE_POLLING = PRELUDE + r"""
daq = core.qvDAQServer("127.0.0.1", int(sys.argv[1]), 6)
daq2 = core.qvDAQServer("127.0.0.1", int(sys.argv[1]), 6)
daq2.subscribe(SAMPLE)
polling = threading.Event()
errors = []

def poll():
    while True:
        polling.set()
        try:
            daq2.poll(2.0, 100, 0, True)
        except Exception as e:
            errors.append(e)

threading.Thread(target=poll, daemon=True).start()
assert polling.wait(20)
time.sleep(0.3)
forked_child_exits()
daq.subscribe(SAMPLE)
delivers(lambda: len(daq.poll(0.05, 100, 0, True).get(SAMPLE, [])), "the poll")
if errors:
    sys.exit("the polling thread raised " + repr(errors))
"""


@pytest.fixture(scope="module")
def ports():
    """The port of each protocol."""
    process, port = start_server("--devices", "dev2345", "--beat", "dev2345:5,1", "--capnp")
    yield {"binmsg": port, "broker": int(process.stdout.readline().split()[1])}
    stop_server(process)


def run_all(commands):
    """Starts every command at once; the ones that did not end with 0, with
    their status and output."""
    processes = [subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
                 for command in commands]
    failures = []
    for process in processes:
        output, _ = process.communicate(timeout=120)
        if process.returncode != 0:
            failures.append((process.returncode, output))
    return failures


# Runs enough to meet a crash of one exit in ten, or over the broker of one
# in five (the broker's simulated demodulators stream vectors that only the
# data acquisition module records).
@pytest.mark.parametrize("protocol, module, count, runs", [
    ("binmsg", "trigger", 1, 10), ("binmsg", "trigger", 8, 3), ("binmsg", "dataAcquisitionModule", 8, 6),
    ("broker", "dataAcquisitionModule", 3, 20)])
def test_c_program_returns_from_main_with_modules_running(ports, protocol, module, count, runs):
    assert run_all([[PROGRAM, str(ports[protocol]), module, str(count)]] * runs) == []


# The module that each protocol's scripts run.
SCRIPT_MODULES = {"binmsg": "record", "broker": "daq"}


def script(text, ports, protocol):
    return [sys.executable, "-c", text, str(ports[protocol]), SCRIPT_MODULES[protocol]]


@pytest.mark.parametrize("protocol", ["binmsg", "broker"])
def test_python_exits_with_a_daemon_thread_holding_a_running_module(ports, protocol):
    assert run_all([script(DAEMON_HOLD, ports, protocol)] * 6) == []


# The exit's join of running workers waited out each worker's time limit in a
# forked child, where those threads do not exist (60-90 s). Over the broker, a
# child's disconnect, clear or destroy of what it inherited waited for ever
# for the parent's event-loop thread, and a child's own connection aborted
# its exit as the parent's did.
@pytest.mark.parametrize("protocol, module, count, child, runs", [
    ("binmsg", "trigger", 2, "fork", 2), ("binmsg", "dataAcquisitionModule", 1, "fork", 2),
    ("binmsg", "dataAcquisitionModule", 2, "disconnect", 2),
    ("binmsg", "dataAcquisitionModule", 2, "clear", 2),
    ("binmsg", "dataAcquisitionModule", 1, "own", 2),
    ("broker", "dataAcquisitionModule", 1, "fork", 2),
    ("broker", "dataAcquisitionModule", 2, "disconnect", 2),
    ("broker", "dataAcquisitionModule", 2, "clear", 2),
    ("broker", "dataAcquisitionModule", 1, "own", 8)])
def test_c_child_forked_with_modules_running_exits_at_once(ports, protocol, module, count, child, runs):
    assert run_all([[PROGRAM, str(ports[protocol]), module, str(count), child]] * runs) == []


@pytest.mark.parametrize("protocol", ["binmsg", "broker"])
def test_python_child_forked_with_a_running_module_exits_at_once(ports, protocol):
    assert run_all([script(FORK_CHILD, ports, protocol)] * 2) == []


# The child's exit waited for ever for the threads that were inside the
# library in the parent when it forked.
@pytest.mark.parametrize("protocol", ["binmsg", "broker"])
def test_python_child_forked_while_a_thread_polls_exits_at_once(ports, protocol):
    assert run_all([script(FORK_WHILE_POLLING, ports, protocol)] * 2) == []
