"""The simulated data server driven by a raw socket client whose frames are
built with struct from the protocol tables: hello, listing, get and set,
subscription and streamed demodulator samples."""

import os
import re
import socket
import struct
import subprocess

import pytest

SERVER = os.path.join(os.environ.get("QVN_BUILD_DIR", ""), "tools", "simserver",
                      "qvn-simserver")
CLOCKBASE = 60e6
# Not the defaults, so that the tests see the command line take effect.
REVISION = 230154321
DEVICES = "dev2345,DEV7"
RATE = 1500
DEMOD = "/dev2345/demods/0"

# Message types of the protocol table.
HELLO, LIST, NODES, GET, GET_ACK, SET_ACK = 1, 2, 3, 4, 6, 10
SUBSCRIBE, SUBSCRIBED, UNSUBSCRIBE, UNSUBSCRIBED, DATA, ERROR = 11, 12, 13, 14, 15, 16
SYNC_SET_DOUBLE = 20
# Data types of data messages.
DOUBLE, DEMOD_SAMPLE, DOUBLE_TS, INTEGER_TS, STRING_TS = 1, 3, 32, 33, 38
DEMOD_RECORD = struct.Struct("<QddddIIdd")


def text(value):
    raw = value.encode()
    return struct.pack("<H", len(raw)) + raw


class Client:
    """One connection: framed messages after the two hello lines."""

    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=30)
        self.pending = b""
        self.next_reference = 1

    def read(self, count):
        while len(self.pending) < count:
            chunk = self.sock.recv(1 << 20)
            assert chunk, "server closed the connection"
            self.pending += chunk
        head, self.pending = self.pending[:count], self.pending[count:]
        return head

    def line(self):
        while b"\n" not in self.pending:
            chunk = self.sock.recv(4096)
            assert chunk, "server closed the connection"
            self.pending += chunk
        line, _, self.pending = self.pending.partition(b"\n")
        return line.decode()

    def send(self, message_type, payload=b"", reference=None):
        if reference is None:
            reference, self.next_reference = self.next_reference, self.next_reference + 1
        self.sock.sendall(struct.pack("<HHIHH", message_type, 0, 12 + len(payload), reference, 0)
                          + payload)
        return reference

    def message(self):
        message_type, _, length, reference, _ = struct.unpack("<HHIHH", self.read(12))
        return message_type, reference, self.read(length - 12)

    def reply(self, reference):
        """The next message with the reference; streamed data is skipped."""
        while True:
            message_type, got, payload = self.message()
            if got == reference:
                return message_type, payload

    def request(self, message_type, payload=b""):
        return self.reply(self.send(message_type, payload))


def data_head(payload):
    data_type, count, path_length = struct.unpack_from("<HIH", payload)
    path = payload[8:8 + path_length].decode()
    return data_type, count, path, payload[8 + path_length:]


def get_value(client, path):
    """The data type and the value of a get's one time-stamped value."""
    reference = client.send(GET, text(path))
    assert client.reply(reference) == (GET_ACK, struct.pack("<I", 1))
    message_type, payload = client.reply(reference)
    data_type, count, got_path, value = data_head(payload)
    assert (message_type, count, got_path) == (DATA, 1, path)
    if data_type == STRING_TS:
        length, = struct.unpack_from("<I", value, 8)
        assert len(value) == 12 + length
        return data_type, value[12:].decode()
    assert len(value) == 16
    return data_type, struct.unpack("<Qq" if data_type == INTEGER_TS else "<Qd", value)[1]


@pytest.fixture(scope="module")
def server():
    process = subprocess.Popen([SERVER, "--port", "0", "--revision", str(REVISION),
                                "--devices", DEVICES, "--rate", str(RATE)],
                               stdout=subprocess.PIPE, text=True)
    try:
        yield int(process.stdout.readline())
    finally:
        process.terminate()
        assert process.wait(timeout=30) == 0


@pytest.fixture
def client(server):
    client = Client(server)
    banner = client.line()
    match = re.fullmatch(r"qvDataServer V\d\d\.\d\d revision (\d+), .*\r", banner)
    assert match, banner
    assert int(match.group(1)) == REVISION
    packed = (24 << 24) | (1 << 16)
    client.sock.sendall(f"proto bin v4 r{packed}\n".encode())
    assert client.message() == (HELLO, 0, struct.pack("<HHH", 23, 1, 54321))
    return client


def test_listing_names_children_or_absolute_leaves(client):
    message_type, payload = client.request(LIST, text(DEMOD) + struct.pack("<I", 0))
    assert message_type == NODES
    assert payload[-1:] == b"\0"
    names = payload[:-1].decode().split("\n")
    assert {"RATE", "SAMPLE", "ORDER", "TIMECONSTANT", "OSCSELECT", "HARMONIC"} <= set(names)

    _, payload = client.request(LIST, text("/dev2345/demods/*/rate") + struct.pack("<I", 7))
    assert payload[:-1].decode().split("\n") == [f"/DEV2345/DEMODS/{i}/RATE" for i in range(4)]


def test_get_and_synchronous_set_of_a_double(client):
    path = "/dev2345/oscs/0/freq"
    message_type, payload = client.request(SYNC_SET_DOUBLE, text(path) + struct.pack("<d", 1e9))
    assert (message_type, payload) == (SET_ACK, struct.pack("<I", 1))
    message_type, payload = client.reply(client.next_reference - 1)
    assert message_type == DATA
    assert data_head(payload) == (DOUBLE, 1, path, struct.pack("<d", 5e6))

    assert get_value(client, path) == (DOUBLE_TS, 5e6)


def test_command_line_sets_revision_devices_and_rate(client):
    assert get_value(client, "/qv/about/revision") == (INTEGER_TS, REVISION)
    assert get_value(client, "/qv/devices/connected") == (STRING_TS, "dev2345,dev7")
    assert get_value(client, "/dev7/demods/3/rate") == (DOUBLE_TS, RATE)


@pytest.mark.parametrize("arguments, offending", [
    (["--port", "65536"], "'65536'"),
    (["--port", "12abc"], "'12abc'"),
    (["--revision", "4294967296"], "'4294967296'"),
    (["--rate", "fast"], "'fast'"),
    (["--rate", "0"], "'0'"),
    (["--rate", "-5"], "'-5'"),
    (["--rate", "nan"], "'nan'"),
    (["--rate", "inf"], "'inf'"),
    (["--speed", "0"], "'0'"),
    (["--pace", "2"], "'--pace'"),
    (["--rate"], "'--rate'"),
])
def test_bad_command_line_is_refused_naming_the_value(arguments, offending):
    result = subprocess.run([SERVER] + arguments, capture_output=True, text=True, timeout=30)
    assert result.returncode == 2
    assert result.stdout == ""
    assert offending in result.stderr
    assert "usage: qvn-simserver" in result.stderr


def test_errors_with_and_without_text(client):
    message_type, payload = client.request(SYNC_SET_DOUBLE,
                                           text("/dev2345/clockbase") + struct.pack("<d", 1.0))
    code, length = struct.unpack_from("<HI", payload)
    assert (message_type, code) == (ERROR, 0x8013)
    assert "'/dev2345/clockbase'" in payload[6:6 + length].decode()

    assert client.request(GET, text("/dev2345/nothing")) == (GET_ACK, struct.pack("<I", 0))
    assert client.request(99, text("/dev2345")) == (ERROR, struct.pack("<H", 0x801C))


def test_subscribed_demodulator_streams_evenly_spaced_samples_at_the_set_rate(client):
    _, payload = client.request(SYNC_SET_DOUBLE, text(DEMOD + "/rate") + struct.pack("<d", 3000))
    client.reply(client.next_reference - 1)
    assert client.request(SUBSCRIBE, text(DEMOD + "/sample")) == (SUBSCRIBED, b"")
    stamps = []
    while len(stamps) < 300:
        message_type, reference, payload = client.message()
        assert (message_type, reference) == (DATA, 0)
        data_type, count, path, records = data_head(payload)
        assert (data_type, path) == (DEMOD_SAMPLE, DEMOD + "/sample")
        assert len(records) == count * DEMOD_RECORD.size
        stamps += [record[0] for record in DEMOD_RECORD.iter_unpack(records)]
    assert {b - a for a, b in zip(stamps, stamps[1:])} == {CLOCKBASE / 3000}

    reference = client.send(UNSUBSCRIBE, text(DEMOD + "/sample"))
    assert client.reply(reference) == (UNSUBSCRIBED, b"")
