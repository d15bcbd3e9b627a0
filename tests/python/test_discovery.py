"""Device discovery through qvn.core and the C API with the library's own
defaults (ports, address kinds, listening window). The tests run in a network
namespace of their own that holds only lo, so that no request leaves the
loopback; test_in_a_private_network runs this file again inside one."""
import fcntl
import os
import signal
import socket
import struct
import subprocess
import sys
import threading
import time

import pytest

BUILD = os.environ.get("QVN_BUILD_DIR", "")
SERVER = os.path.join(BUILD, "tools", "simserver", "qvn-simserver")
PROGRAM = os.path.join(BUILD, "tests", "api", "qvn_c_api_discovery_program")
PRIVATE = os.environ.get("QVN_PRIVATE_NETWORK") == "1"

inside = pytest.mark.skipif(not PRIVATE, reason="runs within test_in_a_private_network")

KEYS = ["timestamp", "deviceid", "devicetype", "serveraddress", "serverport", "apilevel",
        "serverversion", "minclientrev", "discoverable", "interfaces", "connected", "available",
        "owner", "status", "statusflags", "options", "firmwarerev", "minserverrev"]


def bring_loopback_up():
    siocgifflags, siocsifflags, iff_up = 0x8913, 0x8914, 0x1
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as probe:
        request = struct.pack("16sH22x", b"lo", 0)
        flags = struct.unpack("16sH22x", fcntl.ioctl(probe, siocgifflags, request))[1]
        fcntl.ioctl(probe, siocsifflags, struct.pack("16sH22x", b"lo", flags | iff_up))


@pytest.mark.skipif(PRIVATE, reason="already inside the namespace")
def test_in_a_private_network():
    probe = subprocess.run(["unshare", "--net", "--", "true"], capture_output=True, text=True)
    if probe.returncode != 0:
        pytest.fail("cannot make a private network namespace (unshare --net): " +
                    probe.stderr.strip())
    done = subprocess.run(
        ["unshare", "--net", "--", sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider",
         __file__],
        env=dict(os.environ, QVN_PRIVATE_NETWORK="1"), capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stdout + done.stderr


@pytest.fixture(scope="module")
def core():
    bring_loopback_up()
    import qvn.core
    return qvn.core


@inside
def test_nothing_found_without_a_responder(core):
    discovery = core.qvDiscovery()
    with pytest.raises(core.errors.DeviceNotFoundError, match="Device not found."):
        discovery.get("dev1")
    assert discovery.findAll() == []


@pytest.fixture(scope="module")
def port(core):
    process = subprocess.Popen([SERVER, "--port", "0", "--discovery", "--devices", "dev1,dev2"],
                               stdout=subprocess.PIPE, text=True)
    try:
        yield int(process.stdout.readline().strip())
    finally:
        process.terminate()
        assert process.wait(timeout=30) == 0


@inside
def test_c_program(port):
    done = subprocess.run([PROGRAM], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stdout + done.stderr
    assert done.stdout == "ok\n"


@inside
def test_find_and_get(core, port):
    discovery = core.qvDiscovery()
    assert discovery.findAll() == ["DEV1", "DEV2"]
    properties = discovery.get("dev2")
    assert list(properties) == KEYS
    assert properties["deviceid"] == "DEV2"
    assert properties["serveraddress"] == "127.0.0.1"
    assert properties["serverport"] == 8004
    assert properties["interfaces"] == ["1GbE"]
    assert isinstance(properties["options"], list)
    assert all(isinstance(option, str) for option in properties["options"])

    fresh = core.qvDiscovery()
    assert fresh.find("dev1") == "DEV1"
    assert fresh.get("DEV1")["discoverable"] is True
    assert fresh.find(f"127.0.0.1:{port}") == "127.0.0.1"
    assert fresh.get("127.0.0.1")["serverport"] == port
    with pytest.raises(core.errors.DeviceNotFoundError, match="No valid device serial string."):
        fresh.find("lab-pc:abc")


@inside
def test_other_threads_run_during_a_discovery(core, port):
    ticks = []
    done = threading.Event()

    def count():
        while not done.wait(0.005):
            ticks.append(1)

    counter = threading.Thread(target=count)
    counter.start()
    before = len(ticks)
    try:
        assert core.qvDiscovery().findAll() == ["DEV1", "DEV2"]
    finally:
        during = len(ticks) - before
        done.set()
        counter.join()
    assert during > 20


def udp_sockets():
    with open("/proc/net/udp") as table:
        return len(table.readlines()) - 1


@inside
@pytest.mark.parametrize("call", ["findAll", "find"])
def test_ctrl_c_ends_a_discovery_within_the_call(core, port, call):
    discovery = core.qvDiscovery()
    before = udp_sockets()

    def interrupt_once_listening():
        deadline = time.monotonic() + 60
        while udp_sockets() == before and time.monotonic() < deadline:
            time.sleep(0.002)
        os.kill(os.getpid(), signal.SIGINT)

    interrupter = threading.Thread(target=interrupt_once_listening)
    interrupter.start()
    try:
        with pytest.raises(KeyboardInterrupt):
            getattr(discovery, call)(*(["dev1"] if call == "find" else []))
    finally:
        interrupter.join()
    # The call ended inside its window: it stored nothing. Before, the whole
    # window ran, its answers were stored, and the interrupt came afterwards.
    with pytest.raises(core.errors.DeviceNotFoundError):
        discovery.get("dev1")
