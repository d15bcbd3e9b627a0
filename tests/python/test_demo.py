"""The demonstration session that scripts/run starts: qvn-demo against the
simulated data server program."""

import os
import re
import subprocess

import pytest

BUILD = os.environ.get("QVN_BUILD_DIR", "")
SERVER = os.path.join(BUILD, "tools", "simserver", "qvn-simserver")
DEMO = os.path.join(BUILD, "tools", "demo", "qvn-demo")


@pytest.fixture(scope="module")
def port():
    process = subprocess.Popen([SERVER, "--port", "0", "--devices", "dev2345"],
                               stdout=subprocess.PIPE, text=True)
    try:
        yield process.stdout.readline().strip()
    finally:
        process.terminate()
        assert process.wait(timeout=30) == 0


def test_session_lists_sets_and_streams_at_the_set_rate(port):
    done = subprocess.run([DEMO, "127.0.0.1", port, "dev2345"], capture_output=True, text=True,
                          timeout=60)
    assert done.returncode == 0, done.stderr
    assert "  sample\n" in done.stdout
    assert "rate set to 2000 Sa/s" in done.stdout
    streamed = re.search(r"streamed (\d+) samples over [0-9.e+-]+ s of device time \(([0-9.e+-]+) Sa/s\)",
                         done.stdout)
    assert streamed, done.stdout
    assert int(streamed.group(1)) > 100
    assert float(streamed.group(2)) == pytest.approx(2000, rel=1e-6)


@pytest.mark.parametrize("arguments, message", [
    (["127.0.0.1", "12abc"], "port '12abc'"),
    (["127.0.0.1", "65536"], "port '65536'"),
    (["127.0.0.1"], "usage: qvn-demo"),
])
def test_bad_command_line_is_refused(arguments, message):
    done = subprocess.run([DEMO, *arguments], capture_output=True, text=True, timeout=30)
    assert done.returncode == 2
    assert message in done.stderr


def test_unknown_device_fails_with_the_server_error(port):
    done = subprocess.run([DEMO, "127.0.0.1", port, "dev9999"], capture_output=True, text=True,
                          timeout=60)
    assert done.returncode == 1
    assert done.stderr.startswith("qvn-demo: ")
