"""Demodulator samples per second that a Python program receives through
qvn.core (subscribe, poll, NumPy arrays) from the simulated server, against
what the same server sends alone: a plain socket client that subscribes to
the same four demodulators at the same rate and only reads and counts.

The two alternate, each repetition against a server process of its own, so
that load on the machine falls on both alike; each first takes the backlog
of its subscription start unmeasured.

Run after a build: QVN_BUILD_DIR=build /usr/bin/python3 bench/python_poll_stream.py
It prints the median of every repetition of both and their ratio."""

import os
import socket
import statistics
import struct
import subprocess
import sys
import time

BUILD = os.environ.get("QVN_BUILD_DIR", "build")
sys.path.insert(0, BUILD)
import qvn.core as core  # noqa: E402

SERVER = os.path.join(BUILD, "tools", "simserver", "qvn-simserver")
# Four demodulators at the highest rate: far more samples fall due than any
# client takes, so the server never waits for the clock.
RATE = 7_500_000
PATHS = [f"/dev2345/demods/{i}/sample" for i in range(4)]
REPETITIONS = 7
SECONDS_PER_REPETITION = 1.0
RECORDING_S = 0.05

# The binary message framing: type, length and reference in a 12-byte head;
# a data message goes on with its value type and value count.
HEAD = 12
DATA_HEAD = HEAD + 6
HELLO_ACCEPTED = 1
SUBSCRIBE = 11
DATA = 15
DEMOD_SAMPLE = 3
SOCKET_BUFFER = 1 << 20


class Server:
    def __init__(self):
        self.process = subprocess.Popen([SERVER, "--port", "0", "--rate", str(RATE)],
                                        stdout=subprocess.PIPE, text=True)
        self.port = int(self.process.stdout.readline())

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.process.terminate()
        self.process.wait(timeout=30)


class PlainReader:
    """Subscribes as a session does and counts the samples of the data
    messages from their heads, skipping every payload unread."""

    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port))
        for option in (socket.SO_SNDBUF, socket.SO_RCVBUF):
            self.sock.setsockopt(socket.SOL_SOCKET, option, SOCKET_BUFFER)
        self.buffer = bytearray(SOCKET_BUFFER)
        self.head = bytearray()
        self.skip = 0
        self.samples = 0
        self.accepted = False
        banner = b""
        while b"\n" not in banner:
            banner += self.sock.recv(4096)
        self.consume(memoryview(banner.split(b"\n", 1)[1]))
        major, minor, patch = (int(part) for part in core.__version__.split(".")[:3])
        packed = (major << 24) | (minor << 16) | patch
        self.sock.sendall(f"proto bin v4 r{packed}\n".encode())
        while not self.accepted:
            self.receive()
        for reference, path in enumerate(PATHS, start=1):
            text = path.encode()
            payload = struct.pack("<H", len(text)) + text
            self.sock.sendall(struct.pack("<HHIHH", SUBSCRIBE, 0, HEAD + len(payload),
                                          reference, 0) + payload)

    def close(self):
        self.sock.close()

    def receive(self):
        received = self.sock.recv_into(self.buffer)
        if received == 0:
            raise RuntimeError("the server closed the connection")
        self.consume(memoryview(self.buffer)[:received])

    def consume(self, data):
        at, end = 0, len(data)
        while at < end:
            if self.skip:
                taken = min(self.skip, end - at)
                self.skip -= taken
                at += taken
                continue
            typed = len(self.head) >= HEAD and struct.unpack_from("<H", self.head)[0] == DATA
            wanted = DATA_HEAD if typed else HEAD
            taken = min(wanted - len(self.head), end - at)
            self.head += data[at:at + taken]
            at += taken
            if len(self.head) < wanted:
                continue
            kind, length = struct.unpack_from("<HxxI", self.head)
            if kind == DATA and wanted == HEAD:
                continue
            if kind == HELLO_ACCEPTED:
                self.accepted = True
            if kind == DATA and struct.unpack_from("<H", self.head, HEAD)[0] == DEMOD_SAMPLE:
                self.samples += struct.unpack_from("<I", self.head, HEAD + 2)[0]
            self.skip = length - wanted
            self.head = bytearray()

    def per_second(self):
        before = self.samples
        start = time.perf_counter()
        while time.perf_counter() - start < SECONDS_PER_REPETITION:
            self.receive()
        return (self.samples - before) / (time.perf_counter() - start)


def server_alone():
    with Server() as server:
        reader = PlainReader(server.port)
        try:
            reader.per_second()  # the backlog of the subscription start
            return reader.per_second()
        finally:
            reader.close()


def polled_per_second(daq):
    samples = 0
    start = time.perf_counter()
    while time.perf_counter() - start < SECONDS_PER_REPETITION:
        for node in daq.poll(RECORDING_S, 100, 0, True).values():
            samples += node["x"].size
    return samples / (time.perf_counter() - start)


def through_python():
    with Server() as server:
        daq = core.qvDAQServer("127.0.0.1", server.port, 6)
        for path in PATHS:
            daq.subscribe(path)
        polled_per_second(daq)  # the backlog of the subscription start
        figure = polled_per_second(daq)
        for path in PATHS:
            daq.unsubscribe(path)
        del daq
        return figure


def main():
    alone, python = [], []
    for _ in range(REPETITIONS):
        alone.append(server_alone())
        python.append(through_python())
    server = statistics.median(alone)
    polled = statistics.median(python)
    print(f"server alone, plain reader:          median {server / 1e6:.2f} M samples/s")
    print(f"subscribe, poll and NumPy in Python: median {polled / 1e6:.2f} M samples/s")
    print(f"python poll to server stream: ratio {polled / server:.3f}")


if __name__ == "__main__":
    main()
