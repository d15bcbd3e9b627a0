"""Processes that end while modules still run, through the C API and through
qvn.core, against the simulated server: each must end by itself with status
0. The workers' steps match paths with pattern objects that the process's
exit destroys, so every case runs many times at once to catch a crash that
needs the exit to meet a step."""

import os
import subprocess
import sys

import pytest

from simserver_process import start_server, stop_server

PROGRAM = os.path.join(os.environ.get("QVN_BUILD_DIR", ""), "tests", "api", "qvn_c_api_exit_running")

# A daemon thread holds a running recorder and reads it; the main thread
# leaves meanwhile, with the recorder's worker in the middle of its steps.
DAEMON_HOLD = r"""
import sys, threading, time
import qvn.core as core
daq = core.qvDAQServer("127.0.0.1", int(sys.argv[1]), 6)
running = threading.Event()

def hold():
    rec = daq.record()
    rec.set("device", "dev2345")
    rec.set("0/triggernode", "/dev2345/demods/0/sample.x")
    rec.subscribe("/dev2345/demods/0/sample")
    rec.execute()
    running.set()
    while True:
        rec.read()
        time.sleep(0.01)

threading.Thread(target=hold, daemon=True).start()
assert running.wait(20)
time.sleep(0.3)
"""

# A child forked while a recorder runs leaves at once by sys.exit; the
# parent's recorder then still delivers. The bounds catch a hang, not a speed.
FORK_CHILD = r"""
import os, sys, time
import qvn.core as core
daq = core.qvDAQServer("127.0.0.1", int(sys.argv[1]), 6)
rec = daq.record()
rec.set("device", "dev2345")
# Endless: a run that ended at its count would deliver nothing after the read below.
rec.set("endless", 1)
rec.set("0/triggernode", "/dev2345/demods/0/sample.x")
rec.subscribe("/dev2345/demods/0/sample")
rec.execute()
time.sleep(0.3)
child = os.fork()
if child == 0:
    sys.exit(0)
deadline = time.monotonic() + 20
while os.waitpid(child, os.WNOHANG)[0] == 0:
    if time.monotonic() > deadline:
        os.kill(child, 9)
        sys.exit("the forked child did not end within 20 s")
    time.sleep(0.01)
rec.read()
deadline = time.monotonic() + 20
while not len(rec.read(True).get("/dev2345/demods/0/sample", [])):
    if time.monotonic() > deadline:
        sys.exit("the recorder delivered nothing after the fork")
    time.sleep(0.05)
"""


@pytest.fixture(scope="module")
def port():
    process, port = start_server("--devices", "dev2345", "--beat", "dev2345:5,1")
    yield port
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


# Runs enough to meet a crash of one exit in ten.
@pytest.mark.parametrize("module, count, runs", [
    ("trigger", 1, 10), ("trigger", 8, 3), ("dataAcquisitionModule", 8, 6)])
def test_c_program_returns_from_main_with_modules_running(port, module, count, runs):
    assert run_all([[PROGRAM, str(port), module, str(count)]] * runs) == []


def test_python_exits_with_a_daemon_thread_holding_a_running_recorder(port):
    assert run_all([[sys.executable, "-c", DAEMON_HOLD, str(port)]] * 6) == []


# The exit's join of running workers waited out each worker's time limit in a
# forked child, where those threads do not exist (60-90 s).
@pytest.mark.parametrize("module, count", [("trigger", 2), ("dataAcquisitionModule", 1)])
def test_c_child_forked_with_modules_running_exits_at_once(port, module, count):
    assert run_all([[PROGRAM, str(port), module, str(count), "fork"]] * 2) == []


def test_python_child_forked_with_a_running_recorder_exits_at_once(port):
    assert run_all([[sys.executable, "-c", FORK_CHILD, str(port)]] * 2) == []
