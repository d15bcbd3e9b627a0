"""The demonstration session that scripts/run starts: qvn-demo, a C99 caller of
libqvn.so, against the simulated data server program."""

import os
import re
import subprocess

import pytest

BUILD = os.environ.get("QVN_BUILD_DIR", "")
SOURCE = os.environ.get("QVN_SOURCE_DIR", "")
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
    assert done.stderr == ""
    steps = ["connected to 127.0.0.1:" + port + " at API level 6",
             "nodes of /dev2345/demods/0/:", "rate 1000 Sa/s", "rate set to 2000 Sa/s",
             "device time base", "subscribed to /dev2345/demods/0/sample", "streamed ",
             "unsubscribed", "disconnected"]
    positions = [done.stdout.find(step) for step in steps]
    assert -1 not in positions and positions == sorted(positions), done.stdout
    assert re.search(r"^  sample$", done.stdout, re.MULTILINE | re.IGNORECASE), done.stdout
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
    # The export, its code, the code's text and the last error.
    assert re.match(r"qvn-demo: qvAPI\w+ failed with 0x[0-9A-F]{4} \([^)]+\): \S", done.stderr), \
        done.stderr


def test_no_server_fails_naming_the_connect():
    done = subprocess.run([DEMO, "127.0.0.1", "1"], capture_output=True, text=True, timeout=60)
    assert done.returncode == 1
    assert done.stderr.startswith("qvn-demo: qvAPIConnectEx failed with 0x"), done.stderr
    assert "Could not connect" in done.stderr


def test_demo_is_a_c_caller_of_the_library_alone():
    source = open(os.path.join(SOURCE, "tools", "demo", "main.c")).read()
    includes = re.findall(r'^#include ([<"].*[>"])', source, re.MULTILINE)
    assert [i for i in includes if i.startswith('"')] == ['"qvn/qv_api.h"']
    assert all(i.startswith("<") and i[1:-1] in C_HEADERS for i in includes if i[0] == "<"), includes
    needed = subprocess.run(["readelf", "-d", DEMO], capture_output=True, text=True,
                            check=True).stdout
    libraries = re.findall(r"Shared library: \[(.*)\]", needed)
    assert sorted(libraries) == ["libc.so.6", "libqvn.so.0"]


C_HEADERS = {"stdio.h", "stdlib.h", "string.h", "time.h", "stdint.h"}
