"""Zoom FFT spectra against NumPy and SciPy, and the module on the simulated server.

qvn_zoom_fft_probe (tests/tools/zoom_fft_probe.cpp) feeds events of known
demodulator samples through one spectrum engine and prints every spectrum;
here each is recomputed with numpy.fft, scipy's symmetric windows,
numpy.unwrap and the demodulator filter's response. The module itself runs
against qvn-simserver through qvn.core and the C API."""

import csv
import ctypes
import os
import subprocess
import time

import numpy as np
import pytest
from scipy.signal import windows

import c_module_api
import qvn.core as core
from simserver_process import start_server, stop_server

TICKS = 600
TIME_BASE = 1.0 / 60e6
GAINS = {0: 1.0, 1: 0.5, 2: 0.54, 3: 0.35875, 4: 0.21557895}
ENBW = {0: 1.0, 1: 1.5, 2: 1.36282579, 3: 2.00435295, 4: 3.77024645}
SAMPLE0 = "/dev2345/demods/0/sample"
SAMPLE1 = "/dev2345/demods/1/sample"
RATE = 4000
BEAT = 125.0


def probe(settings, samples, event_size):
    program = os.path.join(os.environ["QVN_BUILD_DIR"], "tests", "tools", "qvn_zoom_fft_probe")
    lines = [" ".join(repr(v) for v in settings)]
    for start in range(0, len(samples), event_size):
        event = samples[start:start + event_size]
        lines.append(f"{len(event)} " + " ".join(f"{t} {x!r} {y!r} {f!r}" for t, x, y, f in event))
    output = subprocess.run([program], input="\n".join(lines) + "\n", check=True,
                            capture_output=True, text=True).stdout
    records = []
    for line in output.splitlines():
        fields = line.split()
        total, n, points = (int(v) for v in fields[:3])
        head = [float(v) for v in fields[3:14]]
        values = np.array(fields[14:], dtype=float).reshape(5, points)
        records.append((total, n, head, dict(zip(["grid", "filter", "x", "y", "r"], values))))
    return records


def coefficients(window, n):
    if window == 0:
        return np.ones(n)
    made = {1: windows.hann, 2: lambda m, sym: windows.general_hamming(m, 0.54, sym=sym),
            3: windows.blackmanharris, 4: windows.flattop}[window]
    return made(n, sym=True)


def known_samples(count):
    i = np.arange(count)
    z = 0.7 * np.exp(2j * np.pi * 0.13 * i) + 0.2 - 0.1j + 0.05 * np.cos(2 * np.pi * 0.31 * i)
    frequency = 1e5 + 3.0 * np.sin(2 * np.pi * 0.07 * i)
    return [(int((k + 1) * TICKS), float(z[k].real), float(z[k].imag), float(frequency[k]))
            for k in range(count)]


def expected(samples, total, n, full, mode, window, absolute, tc, order):
    # Growing spectra take the first values since the start, full ones the newest.
    inputs = samples[total - full:total] if n == full else samples[:n]
    z = np.array([complex(x, y) for _, x, y, _ in inputs])
    w = coefficients(window, n)
    scale = 1.0 / (GAINS[window] * n)
    df = 1.0 / (n * TIME_BASE * TICKS)
    center = samples[total - 1][3] if absolute else 0.0
    half = n // 2 if mode == 0 else n // 2 + 1
    k = np.arange(half)
    response = (1 + (2 * np.pi * tc * k * df) ** 2) ** (-order / 2)
    if mode == 0:
        bins = np.fft.fft(w * z) * scale
        values = np.concatenate([bins[half + 1:], bins[:half]])
        grid = np.arange(1 - half, half) * df + center
        filt = np.concatenate([response[1:][::-1], response])
    else:
        if mode == 1:
            v = np.abs(z)
        elif mode == 3:
            v = np.array([f for _, _, _, f in inputs])
        else:
            u = np.unwrap(np.angle(z))
            v = u - u[0] - np.arange(n) * (u[-1] - u[0]) / (n - 1)
        factor = np.where(k == 0, 1.0, 2.0)
        if mode == 4:
            factor = factor * k * df
        values = np.fft.rfft(w * v) * scale * factor
        grid = k * df + center
        filt = response
    return grid, filt, values, response


@pytest.mark.parametrize("mode,window,absolute,overlap", [
    (0, 1, 0, 0.0), (0, 3, 1, 0.5), (1, 0, 0, 0.25), (1, 2, 0, 0.0),
    (2, 1, 0, 0.0), (3, 4, 1, 0.0), (4, 1, 0, 0.5)])
def test_spectra_equal_numpy(mode, window, absolute, overlap):
    bit, tc, order = 8, 2e-4, 3
    samples = known_samples(900)
    records = probe([bit, mode, absolute, overlap, tc, order, TIME_BASE, window], samples, 37)
    full = 2 ** bit
    assert [n for _, n, _, _ in records][:5] == [16, 32, 64, 128, 256]
    assert len(records) >= 3
    for total, n, head, got in records:
        flags, spectrummode, win, _, rate, center, resolution, reject, nenbw, ovl, stamp = head
        grid, filt, values, response = expected(samples, total, n, full, mode, window, absolute,
                                                tc, order)
        tolerance = 1e-9 * np.abs(values).max()
        np.testing.assert_allclose(got["x"], values.real, rtol=0, atol=tolerance)
        np.testing.assert_allclose(got["y"], values.imag, rtol=0, atol=tolerance)
        np.testing.assert_allclose(got["r"], np.abs(values), rtol=0, atol=tolerance)
        np.testing.assert_allclose(got["grid"], grid, rtol=1e-12, atol=1e-9)
        np.testing.assert_allclose(got["filter"], filt, rtol=1e-12)
        is_full = n == full
        assert flags == (8 if is_full else 0) + (4 if absolute else 0)
        assert (spectrummode, win, ovl, nenbw) == (mode, window, overlap, ENBW[window])
        assert rate == pytest.approx(1 / (TICKS * TIME_BASE), rel=1e-12)
        assert resolution == pytest.approx(1 / (n * TICKS * TIME_BASE), rel=1e-12)
        assert reject == pytest.approx(-20 * np.log10(response[-1]), rel=1e-9)
        assert (center, stamp) == (samples[total - 1][3], samples[total - 1][0])


# The module on the simulated server.

@pytest.fixture(scope="module")
def port():
    process, port = start_server("--rate", str(RATE), "--beat", f"dev2345:{BEAT},0.5")
    yield port
    stop_server(process)


@pytest.fixture
def daq(port):
    return core.qvDAQServer("127.0.0.1", port, 6)


def wait_for(condition, timeout=30.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if condition():
            return True
        time.sleep(0.02)
    return False


def spectra(read, path):
    """Every spectrum of the path, oldest first (a record is a list of spectra)."""
    return [wave for record in read.get(path, []) for wave in record]


def zoom(daq, **settings):
    module = daq.zoomFFT()
    module.set([("device", "dev2345"), *settings.items()])
    return module


@pytest.mark.parametrize("mode,bit", [(0, 10), (1, 12), (2, 10), (3, 12), (4, 10)])
def test_two_demodulators_until_the_loop_count(daq, mode, bit):
    module = zoom(daq, mode=mode, bit=bit, loopcount=2)
    module.subscribe(SAMPLE0)
    module.subscribe(SAMPLE1)
    module.execute()
    assert wait_for(module.finished)
    read = module.read(True)
    assert SAMPLE0 in read and SAMPLE1 in read
    full = [w for path in (SAMPLE0, SAMPLE1) for w in spectra(read, path) if w["flags"] & 8]
    assert len(full) == 2
    points = 2 ** bit - 1 if mode == 0 else 2 ** (bit - 1) + 1
    assert all(w["samplecount"] == points and w["spectrummode"] == mode for w in full)
    again = module.read(True)
    assert SAMPLE0 in again and SAMPLE1 in again, "a finished module keeps its results"
    module.clear()


def test_the_complex_spectrum_equals_numpy_of_the_polled_samples(daq):
    daq.subscribe(SAMPLE0)
    daq.poll(0.05, 100, 0, True)
    module = zoom(daq, bit=10, mode="complex")
    module.subscribe(SAMPLE0)
    module.execute()
    assert wait_for(module.finished)
    (wave,) = [w for w in spectra(module.read(True), SAMPLE0) if w["flags"] & 8]
    stamps, x, y = [], [], []
    deadline = time.monotonic() + 10
    while not stamps or stamps[-1][-1] < wave["timestamp"]:
        assert time.monotonic() < deadline
        polled = daq.poll(0.1, 100, 0, True)[SAMPLE0]
        stamps.append(polled["timestamp"])
        x.append(polled["x"])
        y.append(polled["y"])
    daq.unsubscribe(SAMPLE0)
    stamps, x, y = np.concatenate(stamps), np.concatenate(x), np.concatenate(y)
    end = int(np.flatnonzero(stamps == wave["timestamp"])[0]) + 1
    z = (x + 1j * y)[end - 1024:end]
    bins = np.fft.fftshift(np.fft.fft(windows.hann(1024, sym=True) * z))[1:] / (0.5 * 1024)
    np.testing.assert_allclose(wave["x"] + 1j * wave["y"], bins, rtol=0,
                               atol=1e-9 * np.abs(bins).max())
    peak = wave["grid"][np.argmax(wave["r"])]
    assert peak == pytest.approx(BEAT, abs=wave["resolution"] / 2)
    assert wave["rate"] == pytest.approx(RATE, rel=1e-6)
    module.clear()


def test_a_rate_change_from_another_session_starts_over_at_16_points(daq, port):
    module = zoom(daq, bit=14, endless=1)
    module.subscribe(SAMPLE0)
    module.execute()
    assert wait_for(lambda: module.progress() >= 0.25)
    other = core.qvDAQServer("127.0.0.1", port, 6)
    other.setDouble("/dev2345/demods/0/rate", RATE / 2)
    try:
        assert wait_for(lambda: module.progress() < 0.01, timeout=10)
        assert wait_for(lambda: any(w["rate"] == pytest.approx(RATE / 2)
                                    for w in spectra(module.read(True), SAMPLE0)), timeout=10)
    finally:
        other.setDouble("/dev2345/demods/0/rate", RATE)
    assert not module.finished()
    module.finish()
    module.clear()


def test_reads_while_executing_and_after_finishing(daq):
    module = zoom(daq, bit=11, loopcount=3)
    module.subscribe(SAMPLE0)
    module.execute()
    seen = []
    while not module.finished():
        seen += [w["timestamp"] for w in spectra(module.read(True), SAMPLE0) if w["flags"] & 8]
        time.sleep(0.05)
    after = [w["timestamp"] for w in spectra(module.read(True), SAMPLE0) if w["flags"] & 8]
    assert len(seen) == len(set(seen)), "each full spectrum is handed over once while executing"
    assert len(set(seen) | set(after)) == 3
    assert after == [w["timestamp"] for w in spectra(module.read(True), SAMPLE0) if w["flags"] & 8]
    module.clear()


def test_mended_parameters(daq):
    module = daq.zoomFFT()
    for name, value, back in [("bit", 40, 24), ("mode", 2, 2), ("mode", 9, 9),
                              ("window", 17, 17), ("window", 12, 17)]:
        module.set(name, value)
        assert module.getInt(name) == back, (name, value)
    for value, back in [(1.5, 0.99), (-0.2, 0.0)]:
        module.set("overlap", value)
        assert module.getDouble("overlap") == back
    # The device is matched in any letter case.
    module.set([("device", "DEV2345"), ("bit", 8), ("mode", 0), ("window", 1)])
    module.subscribe(SAMPLE0)
    module.execute()
    assert wait_for(module.finished)
    (wave,) = [w for w in spectra(module.read(True), SAMPLE0) if w["flags"] & 8]
    assert wave["samplecount"] == 255 and wave["window"] == 1
    module.clear()


def test_saved_spectra_are_read_by_csv(daq, tmp_path):
    module = zoom(daq, bit=8, loopcount=1)
    module.set([("save/directory", str(tmp_path)), ("save/fileformat", 1),
                ("save/filename", "spectra")])
    module.subscribe(SAMPLE0)
    module.execute()
    assert wait_for(module.finished)
    read = module.read(True)
    module.set("save/save", 1)
    assert wait_for(lambda: module.getInt("save/save") == 0)
    module.clear()
    (data,) = [p for p in tmp_path.rglob("*.csv") if "header" not in p.name]
    with open(data, newline="") as f:
        rows = list(csv.reader(f, delimiter=";"))
    assert rows[0][:4] == ["chunk", "timestamp", "size", "fieldname"]
    by_name = {row[3]: row for row in rows[1:]}
    wave = spectra(read, SAMPLE0)[-1]
    for name in ("grid", "filter", "x", "y", "r"):
        row = by_name[name]
        assert int(row[1]) == wave["timestamp"] and int(row[2]) == 255
        np.testing.assert_allclose(np.array(row[4:], dtype=float), wave[name], rtol=1e-5,
                                   atol=1e-9)


def test_c_callers_make_the_module_by_name(port):
    lib = c_module_api.library()
    conn, module = c_module_api.open_module(lib, port, "zoomFFT")
    assert lib.qvAPIModSetString(conn, module, b"zoomFFT/device", b"dev2345") == 0
    assert lib.qvAPIModSetIntegerData(conn, module, b"zoomFFT/bit", 99) == 0
    bit = ctypes.c_int64()
    assert lib.qvAPIModGetInteger(conn, module, b"zoomFFT/bit", ctypes.byref(bit)) == 0
    assert bit.value == 24
    assert lib.qvAPIModSetIntegerData(conn, module, b"zoomFFT/bit", 9) == 0
    assert lib.qvAPIModSubscribe(conn, module, SAMPLE1.encode()) == 0
    assert lib.qvAPIModExecute(conn, module) == 0
    c_module_api.wait_finished(lib, conn, module, timeout=30)
    assert lib.qvAPIModRead(conn, module, b"") == 0
    value_type, chunks = c_module_api.select_node(lib, conn, module, SAMPLE1)
    assert value_type == 65
    event = ctypes.c_void_p()
    assert lib.qvAPIModGetChunk(conn, module, chunks - 1, ctypes.byref(event)) == 0
    # QVModuleEvent: value at 280; QVSpectrumWave: samplecount at 8, flags at 16.
    value = ctypes.c_void_p.from_address(event.value + 280).value
    assert ctypes.c_uint64.from_address(value + 8).value == 511
    assert ctypes.c_uint8.from_address(value + 16).value & 8
    assert lib.qvAPIModEventDeallocate(conn, module, event) == 0
    assert lib.qvAPIModClear(conn, module) == 0
    assert lib.qvAPIDestroy(conn) == 0
