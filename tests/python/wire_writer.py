"""A second client of the simulated server that writes nodes over its own
socket, frames built with struct from the protocol tables, so that tests of
qvn.core can make the server stream values that qvn.core itself cannot set
(vectors of every element type, complex vectors included)."""

import socket
import struct

HELLO, SET_INTEGER, SET_ACK, VECTOR_BLOCK, VECTOR_BLOCK_ACK, ERROR = 1, 7, 10, 31, 32, 16


def text(value):
    raw = value.encode()
    return struct.pack("<H", len(raw)) + raw


class WireWriter:
    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=30)
        self.pending = b""
        self.reference = 0
        while b"\n" not in self.pending:
            self._receive()
        self.pending = self.pending.partition(b"\n")[2]
        self.sock.sendall(f"proto bin v4 r{(24 << 24) | (1 << 16)}\n".encode())
        assert self._message()[0] == HELLO

    def close(self):
        self.sock.close()

    def _receive(self):
        chunk = self.sock.recv(1 << 16)
        assert chunk, "server closed the connection"
        self.pending += chunk

    def _read(self, count):
        while len(self.pending) < count:
            self._receive()
        head, self.pending = self.pending[:count], self.pending[count:]
        return head

    def _message(self):
        message_type, _, length, reference, _ = struct.unpack("<HHIHH", self._read(12))
        return message_type, reference, self._read(length - 12)

    def _request(self, message_type, payload, answer):
        self.reference = self.reference % 65535 + 1
        self.sock.sendall(struct.pack("<HHIHH", message_type, 0, 12 + len(payload),
                                      self.reference, 0) + payload)
        while True:
            got_type, reference, body = self._message()
            if reference == self.reference:
                assert got_type == answer, (got_type, body)
                return

    def set_int(self, path, value):
        self._request(SET_INTEGER, text(path) + struct.pack("<q", value), SET_ACK)

    def set_vector(self, path, element_type, data, element_size):
        """One block holding the whole vector."""
        count = len(data) // element_size
        self._request(VECTOR_BLOCK,
                      text(path) + struct.pack("<QQIB", count, 0, count, element_type) + data,
                      VECTOR_BLOCK_ACK)
