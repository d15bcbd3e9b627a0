"""Round trips of qvn.core against the simulated server: getDouble and
setDouble per call, next to a plain Python socket client that makes the same
get over the binary message protocol in the same run.

Run after a build:
  QVN_BUILD_DIR=build PYTHONPATH=build /usr/bin/python3 bench/python_roundtrip.py
It prints the median of every repetition in microseconds per call and the
ratio of qvn.core's get to the plain client's. Then it configures tracing
with call spans and switches tracing off, and times getDouble again: with call
tracing off next to never configured (the tracing state is process-wide, so
that block runs after the first one)."""

import os
import socket
import statistics
import struct
import subprocess
import time

import qvn.core as core

SERVER = os.path.join(os.environ.get("QVN_BUILD_DIR", "build"), "tools", "simserver", "qvn-simserver")
PATH = "/dev2345/oscs/0/freq"
CALLS = 1000
REPETITIONS = 15

HEADER = struct.Struct("<HHIHH")
GET, GET_ACK, DATA, HELLO = 4, 6, 15, 1


class PlainClient:
    """The least a Python program needs to read one double: framed messages
    over one socket after the hello lines."""

    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port))
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.buffer = bytearray()
        self.reference = 0
        while b"\n" not in self.buffer:
            self.receive()
        del self.buffer[:self.buffer.index(b"\n") + 1]
        self.sock.sendall(f"proto bin v4 r{(24 << 24) | (1 << 16)}\n".encode())
        assert self.message()[0] == HELLO

    def receive(self):
        chunk = self.sock.recv(65536)
        if not chunk:
            raise ConnectionError("the server closed the connection")
        self.buffer += chunk

    def message(self):
        while len(self.buffer) < HEADER.size:
            self.receive()
        message_type, _, length, reference, _ = HEADER.unpack_from(self.buffer)
        while len(self.buffer) < length:
            self.receive()
        payload = bytes(self.buffer[HEADER.size:length])
        del self.buffer[:length]
        return message_type, reference, payload

    def get_double(self, path):
        self.reference = self.reference % 0xFFFF + 1
        raw = path.encode()
        request = struct.pack("<H", len(raw)) + raw
        self.sock.sendall(HEADER.pack(GET, 0, HEADER.size + len(request), self.reference, 0) + request)
        message_type, reference, payload = self.message()
        assert (message_type, reference) == (GET_ACK, self.reference) and payload == b"\x01\x00\x00\x00"
        message_type, reference, payload = self.message()
        assert (message_type, reference) == (DATA, self.reference)
        path_length, = struct.unpack_from("<H", payload, 6)
        return struct.unpack_from("<d", payload, 8 + path_length + 8)[0]


def us_per_call(call):
    start = time.perf_counter()
    for _ in range(CALLS):
        call()
    return (time.perf_counter() - start) / CALLS * 1e6


def main():
    process = subprocess.Popen([SERVER, "--port", "0"], stdout=subprocess.PIPE, text=True)
    try:
        port = int(process.stdout.readline())
        daq = core.qvDAQServer("127.0.0.1", port, 6)
        plain = PlainClient(port)
        daq.setDouble(PATH, 12345.0)
        assert daq.getDouble(PATH) == plain.get_double(PATH) == 12345.0
        get, set_, plain_get = [], [], []
        for _ in range(REPETITIONS):
            get.append(us_per_call(lambda: daq.getDouble(PATH)))
            set_.append(us_per_call(lambda: daq.setDouble(PATH, 12345.0)))
            plain_get.append(us_per_call(lambda: plain.get_double(PATH)))
        get_median = statistics.median(get)
        print(f"getDouble qvn.core:                    {get_median:.1f} us/call")
        print(f"setDouble qvn.core:                    {statistics.median(set_):.1f} us/call")
        print(f"getDouble plain Python socket client:  {statistics.median(plain_get):.1f} us/call")
        print(f"getDouble ratio qvn.core / plain Python socket client: "
              f"{get_median / statistics.median(plain_get):.2f}")
        core._tracing.configure({}, core._tracing.BatchSpanProcessor(
            core._tracing.OstreamExporter(), 2048, 5000, 512), debug=True)
        core._tracing.disable_tracing()
        traced_off = [us_per_call(lambda: daq.getDouble(PATH)) for _ in range(REPETITIONS)]
        print(f"getDouble never configured:            {get_median:.1f} us/call")
        print(f"getDouble call tracing off:            {statistics.median(traced_off):.1f} us/call")
        print(f"getDouble ratio call tracing off / never configured: "
              f"{statistics.median(traced_off) / get_median:.2f}")
    finally:
        process.terminate()
        process.wait(timeout=30)


if __name__ == "__main__":
    main()
