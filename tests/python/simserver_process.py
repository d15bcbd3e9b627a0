"""The simulated server program, started on 127.0.0.1 with a free port for the
tests of qvn.core."""

import os
import subprocess
import time

SERVER = os.path.join(os.environ.get("QVN_BUILD_DIR", "build"), "tools", "simserver", "qvn-simserver")


def start_server(*extra):
    """The process and the port it listens on."""
    process = subprocess.Popen([SERVER, "--port", "0", *extra], stdout=subprocess.PIPE, text=True)
    return process, int(process.stdout.readline())


def stop_server(process):
    process.terminate()
    assert process.wait(timeout=30) == 0


def wait_for(condition, timeout=20.0):
    """Whether the condition held within the timeout (seconds), polled every 20 ms."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if condition():
            return True
        time.sleep(0.02)
    return False
