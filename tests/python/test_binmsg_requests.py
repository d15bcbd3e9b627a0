"""The request frames of the binary message protocol, built here with struct
from the protocol tables and compared with what the library sends."""

import os
import socket
import struct
import subprocess

import pytest

WRITER = os.path.join(os.environ.get("QVN_BUILD_DIR", ""), "tests", "tools",
                      "qvn_binmsg_request_writer")


class References:
    """1, 2, ..., 65535, 1, ...: never 0."""

    def __init__(self):
        self.next = 0

    def take(self):
        taken = self.next or 1
        self.next = (taken + 1) % 65536
        return taken


def text(value):
    raw = value.encode()
    return struct.pack("<H", len(raw)) + raw


def frame(message_type, reference, payload=b""):
    return struct.pack("<HHIHH", message_type, 0, 12 + len(payload), reference, 0) + payload


def expected_stream():
    refs = References()
    out = [
        frame(2, refs.take(), text("/dev1/demods/0,/dev1/sigouts") + struct.pack("<I", 3)),
        frame(35, refs.take(), text("/dev1") + struct.pack("<I", 0x1000000)),
        frame(4, refs.take(), text("/dev1/demods/0/rate")),
        frame(5, refs.take(), text("/dev1/demods/0/rate")),
        frame(7, refs.take(), text("/dev1/sigouts/0/on") + struct.pack("<q", -2)),
        frame(8, refs.take(), text("/dev1/oscs/0/freq") + struct.pack("<d", 1.5e6)),
        frame(9, refs.take(), text("/dev1/a") + struct.pack("<I", 4) + b"hi\x00x"),
        frame(11, refs.take(), text("/dev1/demods/0/sample")),
        frame(13, refs.take(), text("/dev1/demods/0/sample")),
        frame(17, refs.take()),
        frame(19, refs.take(), text("/dev1/sigouts/0/on") + struct.pack("<q", 1)),
        frame(20, refs.take(), text("/dev1/oscs/0/freq") + struct.pack("<d", -0.125)),
        frame(21, refs.take(), text("/dev1/s") + struct.pack("<I", 0)),
        frame(22, refs.take(), text("dev1234") + text("1GbE") + text("")),
        frame(24, refs.take(), text("dev1234")),
        frame(26, refs.take()),
        frame(28, 0, text("/dev1/demods/0/sample") + struct.pack("<I", 7)),
        frame(29, 0, text("/dev1/demods/0/sample") + struct.pack("<I", 8)),
        frame(30, 0, text("/dev1/demods/0/rate") + struct.pack("<I", 0xFFFFFFFF)),
        frame(31, refs.take(), text("/dev1/awgs/0/waveform") + struct.pack("<QQIB", 3, 0, 3, 5)
              + struct.pack("<3d", 1.0, -2.0, 0.5)),
        frame(37, refs.take(), text("/dev1/*") + struct.pack("<I", 0)),
        frame(40, refs.take(), struct.pack("<IH", 1, 17)),
        frame(48, refs.take(), text("/dev1/c") + struct.pack("<dd", 0.25, -1.0)),
        frame(49, refs.take(), text("/dev1/c") + struct.pack("<dd", 0.25, -1.0)),
        frame(50, 0, struct.pack("<B", 0)),
        frame(50, refs.take(), struct.pack("<B", 1)),
        frame(52, 0),
        frame(53, refs.take(), struct.pack("<Q", 60)),
    ]
    while refs.next != 65535:
        refs.take()
    out.append(frame(17, refs.take()))
    out.append(frame(26, refs.take()))
    return out


def split_frames(stream):
    frames = []
    while len(stream) >= 12:
        length = struct.unpack_from("<I", stream, 4)[0]
        frames.append(stream[:length])
        stream = stream[length:]
    return frames, stream


@pytest.fixture
def received():
    with socket.socket() as listener:
        listener.bind(("127.0.0.1", 0))
        listener.listen(1)
        listener.settimeout(30)
        writer = subprocess.Popen([WRITER, str(listener.getsockname()[1])])
        connection, _ = listener.accept()
        with connection:
            connection.settimeout(30)
            chunks = []
            while chunk := connection.recv(65536):
                chunks.append(chunk)
        assert writer.wait(timeout=30) == 0
    return b"".join(chunks)


def test_request_frames_match_the_protocol_tables(received):
    frames, rest = split_frames(received)
    expected = expected_stream()
    assert rest == b""
    assert len(frames) == len(expected)
    for index, (got, want) in enumerate(zip(frames, expected)):
        assert got == want, f"frame {index}: type {struct.unpack_from('<H', want)[0]}"


def test_reference_numbers_wrap_to_one_and_never_zero(received):
    frames, _ = split_frames(received)
    references = [struct.unpack_from("<H", f, 8)[0] for f in frames]
    assert references[-2:] == [65535, 1]
    assert frames[9] == bytes([17, 0, 0, 0, 12, 0, 0, 0, 10, 0, 0, 0])
