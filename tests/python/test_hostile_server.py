"""The demo's session straight on the binary-message connection
(qvn_binmsg_session) against a scripted hostile data server: one that lies in
its lengths, truncates, resets, drips, floods, refuses and closes. The session
must end on its own with a clear error that keeps the reason, never crash,
and stay within about twice the largest message it takes in. A refusal also
reaches qvn.core, whose connect ends with it instead of trying the broker."""

import ctypes
import os
import socket
import struct
import threading
import time

import pytest

import qvn.core as core

BUILD = os.environ.get("QVN_BUILD_DIR", "")
DEMO = os.path.join(BUILD, "tests", "tools", "qvn_binmsg_session")

MIB = 1 << 20
# The demo's own memory before any message: code, heap and the receive buffers.
BASE_KIB = 64 * 1024
THREAD_SANITIZER = hasattr(ctypes.CDLL(None), "__tsan_acquire")
# The thread sanitizer keeps four bytes of shadow beside every byte the
# program touches, so there the demo may take five times the bound.
SHADOW_FACTOR = 5 if THREAD_SANITIZER else 1
# The largest message the demo accepts unasked for is the pending-data limit.
PENDING_LIMIT = 256 * MIB
BANNER = b"qvDataServer V22.08 revision 220800000, hostile test server\r\n"
# Floods come in messages of this size, most of which fit in one receive.
FLOOD_MESSAGE = 64 * 1024
# How long a scenario may take before the demo counts as hung. The thread
# sanitizer takes four times as long over the 100 MiB reply (2.4 s against
# 0.6 s alone) and passed the 20 s on a loaded machine.
DEADLINE = 80.0 if THREAD_SANITIZER else 20.0


def frame(message_type, reference, payload=b"", total=None):
    length = 12 + len(payload) if total is None else total
    return struct.pack("<HHIHH", message_type, 0, length, reference, 0) + payload


def text(value):
    raw = value.encode()
    return struct.pack("<H", len(raw)) + raw


def data(path, value_type, count, values):
    return struct.pack("<HI", value_type, count) + text(path) + values


def receive_exactly(conn, count):
    chunks = []
    while count > 0:
        chunk = conn.recv(count)
        if not chunk:
            raise EOFError("the demo closed")
        chunks.append(chunk)
        count -= len(chunk)
    return b"".join(chunks)


def read_line(conn):
    line = b""
    while not line.endswith(b"\n"):
        line += receive_exactly(conn, 1)
    return line


def read_request(conn):
    message_type, _, length, reference, _ = struct.unpack("<HHIHH", receive_exactly(conn, 12))
    receive_exactly(conn, length - 12)
    return message_type, reference


def hello(conn):
    conn.sendall(BANNER)
    read_line(conn)
    conn.sendall(frame(1, 0, struct.pack("<HHH", 22, 8, 0)))


def reset(conn):
    conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    conn.close()


def drip(conn, payload):
    for i in range(len(payload)):
        conn.sendall(payload[i:i + 1])
        time.sleep(0.002)


def flood(conn, message, total):
    # A client that gives up (slow machine: its time limit ran out first) ends
    # the flood; the scenario still reports what it sent, which bounds memory.
    try:
        for _ in range(total // len(message)):
            conn.sendall(message)
    except OSError:
        pass


# Each scenario plays one connection and returns the size of the largest
# message it sent.

def closes_at_once(conn):
    return 0


def resets_after_the_client_reply(conn):
    conn.sendall(BANNER)
    read_line(conn)
    reset(conn)
    return 0


def refuses_with_a_reason(conn):
    conn.sendall(BANNER)
    read_line(conn)
    reason = b"too many clients"
    conn.sendall(frame(16, 0, struct.pack("<HI", 0x801D, len(reason)) + reason))
    return 0


def drips_then_closes(conn):
    drip(conn, BANNER)
    read_line(conn)
    drip(conn, frame(1, 0, struct.pack("<HHH", 22, 8, 0)))
    read_request(conn)
    drip(conn, frame(3, 1, b"rate\n\0")[:10])
    return 0


def truncates_a_reply(conn):
    hello(conn)
    read_request(conn)
    conn.sendall(frame(3, 1, b"rate\n", total=1000))
    return 1000


def lies_below_the_header(conn):
    hello(conn)
    read_request(conn)
    conn.sendall(frame(3, 1, total=5))
    return 0


def lies_beyond_any_limit(conn):
    hello(conn)
    read_request(conn)
    conn.sendall(frame(3, 1, b"rate", total=0xFFFFFFF0))
    return 0


def claims_a_huge_hello(conn):
    conn.sendall(BANNER)
    read_line(conn)
    conn.sendall(frame(1, 0, b"\0" * 64, total=255 * MIB))
    return 0


def floods_replies_nobody_asked_for(conn):
    hello(conn)
    read_request(conn)
    message = frame(3, 999, b"x" * (FLOOD_MESSAGE - 12))
    flood(conn, message, 600 * MIB)
    return 0


def floods_small_replies_during_the_hello(conn):
    conn.sendall(BANNER)
    read_line(conn)
    flood(conn, frame(3, 999, b"x" * 4) * 4096, 200 * MIB)
    return 0


def floods_streamed_data(conn):
    hello(conn)
    read_request(conn)
    values = b"\1" * (FLOOD_MESSAGE - 64)
    message = frame(15, 0, data("/dev1/demods/0/sample", 7, len(values), values))
    flood(conn, message, 600 * MIB)
    return PENDING_LIMIT


def sends_a_huge_reply(conn):
    hello(conn)
    reference = read_request(conn)[1]
    conn.sendall(frame(3, reference, b"rate\n\0"))
    reference = read_request(conn)[1]
    conn.sendall(frame(6, reference, struct.pack("<I", 1)))
    head = data("/dev1/demods/0/rate", 1, 1, struct.pack("<d", 5.0))
    size = len(head) + 100 * MIB
    conn.sendall(frame(15, reference, head, total=12 + size))
    flood(conn, b"\0" * MIB, 100 * MIB)
    return size


class HostileServer:
    """Accepts one connection on 127.0.0.1 and plays the scenario on it;
    later connections are refused."""

    def __init__(self, scenario):
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.largest = 0
        self.thread = threading.Thread(target=self._serve, args=(scenario,), daemon=True)
        self.thread.start()

    def _serve(self, scenario):
        self.listener.settimeout(DEADLINE)
        try:
            conn, _ = self.listener.accept()
        except OSError:
            return
        self.listener.close()
        with conn:
            try:
                self.largest = scenario(conn)
            except (EOFError, OSError):
                pass

    def close(self):
        self.listener.close()
        self.thread.join(DEADLINE)


def resident_peak_kib(pid):
    """The process's peak resident memory so far; 0 once it has exited. Read
    from /proc: the peak that getrusage reports for a child counts the memory
    of the process that spawned it."""
    try:
        with open(f"/proc/{pid}/status") as status:
            for line in status:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def run_demo(port):
    """Runs the demo to its end; returns its exit status, stderr and peak
    resident memory in KiB."""
    read_end, write_end = os.pipe()
    pid = os.posix_spawn(DEMO, [DEMO, "127.0.0.1", str(port), "dev1"], os.environ,
                         file_actions=[(os.POSIX_SPAWN_DUP2, write_end, 2),
                                       (os.POSIX_SPAWN_OPEN, 1, os.devnull, os.O_WRONLY, 0)])
    os.close(write_end)
    errors = []

    def read_all():
        while chunk := os.read(read_end, 1 << 16):
            errors.append(chunk)

    reader = threading.Thread(target=read_all)
    reader.start()
    deadline = time.monotonic() + DEADLINE
    peak = 0
    while True:
        peak = max(peak, resident_peak_kib(pid))
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            break
        if time.monotonic() > deadline:
            os.kill(pid, 9)
            os.waitpid(pid, 0)
            reader.join()
            os.close(read_end)
            pytest.fail("qvn_binmsg_session hung")
        time.sleep(0.005)
    reader.join()
    os.close(read_end)
    return os.waitstatus_to_exitcode(status), b"".join(errors).decode(errors="replace"), peak


@pytest.mark.parametrize("scenario, reason", [
    (closes_at_once, "closed before a complete line was received"),
    (resets_after_the_client_reply, "was reset"),
    (refuses_with_a_reason, "too many clients"),
    (drips_then_closes, "was closed"),
    (truncates_a_reply, "was closed"),
    (lies_below_the_header, "Corrupted data"),
    (lies_beyond_any_limit, "exceeds the limit"),
    (claims_a_huge_hello, "exceeds the limit of 65536 bytes"),
    # A machine too slow to take the whole flood within the reply limit ends
    # with the time-out instead.
    (floods_replies_nobody_asked_for, ("was closed", "timed out")),
    (floods_small_replies_during_the_hello, ("was closed", "timed out")),
    (floods_streamed_data, ("was closed", "timed out")),
    (sends_a_huge_reply, "was closed"),
], ids=lambda value: value.__name__ if callable(value) else "")
def test_demo_ends_with_the_reason_within_bounded_memory(scenario, reason):
    server = HostileServer(scenario)
    try:
        status, errors, peak_kib = run_demo(server.port)
    finally:
        server.close()
    assert status == 1, errors
    last = errors.strip().splitlines()[-1]
    assert last.startswith("qvn_binmsg_session: "), errors
    reasons = (reason,) if isinstance(reason, str) else reason
    assert any(r in last for r in reasons), errors
    assert peak_kib <= SHADOW_FACTOR * (BASE_KIB + 2 * server.largest // 1024), (peak_kib, errors)


def test_a_refused_connection_keeps_the_socket_reason():
    with socket.create_server(("127.0.0.1", 0)) as closed:
        port = closed.getsockname()[1]
    status, errors, _ = run_demo(port)
    assert status == 1
    assert "Connection refused" in errors


def test_connect_failures_reach_python_with_the_reason_that_ends_them():
    # When both protocols fail, the broker attempt's text and code are raised;
    # the binary-message attempt's reason goes to the debug log only.
    with socket.create_server(("127.0.0.1", 0)) as closed:
        port = closed.getsockname()[1]
    with pytest.raises(core.errors.CoreError, match="inaccessible port") as refused:
        core.qvDAQServer("127.0.0.1", port, 6)
    assert type(refused.value) is core.errors.CoreError and refused.value.code == 0x8000

    # A data server that refuses the session ends the connect with its own
    # reason; a broker attempt used to hide it behind "inaccessible port".
    server = HostileServer(refuses_with_a_reason)
    try:
        with pytest.raises(core.errors.ConnectionError, match="too many clients") as caught:
            core.qvDAQServer("127.0.0.1", server.port, 6)
    finally:
        server.close()
    assert caught.value.code == 0x801D
