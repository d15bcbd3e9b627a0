"""qvn-simserver with --capnp, --reply-delay and --sample-gap: the hello
frames of the orchestrator and of the main kernel read with json, and a gap
in the streamed samples once a second."""

import json
import os
import socket
import struct
import subprocess
import time

import pytest

from test_simserver import DATA, DEMOD, DEMOD_RECORD, SUBSCRIBE, SUBSCRIBED, Client, data_head, text

SERVER = os.path.join(os.environ.get("QVN_BUILD_DIR", ""), "tools", "simserver",
                      "qvn-simserver")
GAP = 3
DELAY_MS = 100
RATE = 1000
INTERVAL = 60e6 / RATE


@pytest.fixture(scope="module")
def ports():
    process = subprocess.Popen([SERVER, "--capnp", "--reply-delay", str(DELAY_MS),
                                "--sample-gap", str(GAP), "--rate", str(RATE)],
                               stdout=subprocess.PIPE, text=True)
    try:
        port = int(process.stdout.readline())
        label, orchestrator = process.stdout.readline().split()
        assert label == "orchestrator"
        yield port, int(orchestrator)
    finally:
        process.terminate()
        assert process.wait(timeout=30) == 0


def hello_of(port):
    with socket.create_connection(("127.0.0.1", port), timeout=30) as sock:
        frame = b""
        while len(frame) < 256:
            chunk = sock.recv(256 - len(frame))
            assert chunk, "server closed the connection"
            frame += chunk
    assert frame[-1] == 0
    return json.loads(frame[:frame.index(b"\0")].decode())


def test_orchestrator_hello_is_json_naming_its_kind(ports):
    hello = hello_of(ports[1])
    assert hello["kind"] == "orchestrator"
    assert hello["protocol"] == "capnp"
    assert hello["schema"] == "1.4.0"


def test_binary_message_side_leaves_out_samples_once_a_second_and_delays_replies(ports):
    client = Client(ports[0])
    client.line()
    client.sock.sendall(f"proto bin v4 r{(24 << 24) | (1 << 16)}\n".encode())
    client.message()
    start = time.monotonic()
    assert client.request(SUBSCRIBE, text(DEMOD + "/sample")) == (SUBSCRIBED, b"")
    assert time.monotonic() - start >= DELAY_MS / 1000
    stamps = []
    while len(stamps) < 2.5 * RATE:
        message_type, reference, payload = client.message()
        assert (message_type, reference) == (DATA, 0)
        records = data_head(payload)[3]
        stamps += [record[0] for record in DEMOD_RECORD.iter_unpack(records)]
    steps = [b - a for a, b in zip(stamps, stamps[1:])]
    gaps = [step for step in steps if step != INTERVAL]
    assert len(gaps) >= 1
    assert set(gaps) == {(GAP + 1) * INTERVAL}
