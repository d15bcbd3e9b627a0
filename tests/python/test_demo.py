"""The demonstration session that scripts/run starts: qvn-demo, a C99 caller of
libqvn.so, against the simulated data server program, and the drawing of the
sweep it saves (tools/demo/plot_sweep.py)."""

import glob
import os
import re
import subprocess

import numpy as np
import pytest

from simserver_process import start_server, stop_server

BUILD = os.environ.get("QVN_BUILD_DIR", "")
SOURCE = os.environ.get("QVN_SOURCE_DIR", "")
DEMO = os.path.join(BUILD, "tools", "demo", "qvn-demo")


@pytest.fixture(scope="module")
def port():
    process, port = start_server("--devices", "dev2345")
    yield str(port)
    stop_server(process)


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
    (["127.0.0.1", "1", "dev2345", "1e5", "50", "20"], "usage: qvn-demo"),
    (["127.0.0.1", "1", "dev2345", "-5", "50", "20", "out"], "centre frequency '-5'"),
    (["127.0.0.1", "1", "dev2345", "1e5", "nan", "20", "out"], "quality factor 'nan'"),
    (["127.0.0.1", "1", "dev2345", "1e5", "50", "2.5", "out"], "point count '2.5'"),
    (["127.0.0.1", "1", "dev2345", "1e5", "50", "2", "out"], "point count '2'"),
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
    libraries = set(re.findall(r"Shared library: \[(.*)\]", needed))
    exported = subprocess.run(["nm", "-D", "--defined-only", DEMO], capture_output=True,
                              text=True, check=True).stdout
    if re.search(r" __sanitizer_print_stack_trace$", exported, re.MULTILINE):
        # A sanitizer build links its run-time into every program, the C++
        # library that run-time stands on, and kj for the sanitizer's view of
        # kj's locks.
        libraries = {name for name in libraries if not name.startswith("libkj-")}
        libraries -= {"libstdc++.so.6", "libgcc_s.so.1"}
    assert sorted(libraries) == ["libc.so.6", "libm.so.6", "libqvn.so.0"]


C_HEADERS = {"math.h", "stdio.h", "stdlib.h", "string.h", "time.h", "stdint.h"}

# The resonator of the sweep test; a short sweep of 21 points.
CENTRE, QUALITY, PEAK = 50000.0, 50.0, 0.2


def response(frequency):
    return PEAK / (1 + 1j * QUALITY * (frequency / CENTRE - CENTRE / frequency))


@pytest.fixture(scope="module")
def resonator_port():
    process, port = start_server("--devices", "dev2345:KRTLI",
                                 "--resonator", f"dev2345:{CENTRE:g},{QUALITY:g},{PEAK:g}")
    yield str(port)
    stop_server(process)


def mat_arrays(value, found):
    """The named arrays anywhere in a structure loadmat read."""
    if isinstance(value, np.ndarray) and value.dtype.names:
        for name in value.dtype.names:
            for item in value[name].flat:
                if isinstance(item, np.ndarray) and item.dtype.kind == "f":
                    found.setdefault(name, np.ravel(item))
                mat_arrays(item, found)
    elif isinstance(value, np.ndarray) and value.dtype == object:
        for item in value.flat:
            mat_arrays(item, found)
    return found


def test_sweep_finds_the_resonance_and_saves_and_draws_it(resonator_port, tmp_path):
    import h5py
    import scipy.io
    done = subprocess.run([DEMO, "127.0.0.1", resonator_port, "dev2345", f"{CENTRE:g}",
                           f"{QUALITY:g}", "21", str(tmp_path)],
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    out = done.stdout
    assert out.splitlines()[-1] == f"the sweep's MAT and HDF5 files are in {tmp_path}"
    assert re.findall(r"^ +(\d+) % swept", out, re.MULTILINE) == [str(10 * i) for i in range(1, 11)]
    centre = float(re.search(r"resonance found at ([0-9.]+) Hz \(the server was given 50000 Hz\)",
                             out).group(1))
    assert abs(centre - CENTRE) < CENTRE / (10 * QUALITY)
    assert float(re.search(r"peak amplitude ([0-9.]+) V", out).group(1)) == pytest.approx(PEAK, rel=1e-3)
    width = re.search(r"width ([0-9.]+) Hz between the half-power points: Q ([0-9.]+) "
                      r"\(the server was given 50\)", out)
    assert float(width.group(1)) == pytest.approx(CENTRE / QUALITY, rel=0.05)
    assert float(width.group(2)) == pytest.approx(QUALITY, rel=0.05)

    mat, = glob.glob(str(tmp_path / "**" / "*.mat"), recursive=True)
    found = mat_arrays(scipy.io.loadmat(mat)["dev2345"], {})
    assert len(found["frequency"]) == 21
    np.testing.assert_allclose(found["r"], abs(response(found["frequency"])), rtol=1e-6)
    h5, = glob.glob(str(tmp_path / "**" / "*.h5"), recursive=True)
    with h5py.File(h5, "r") as f:
        sweep = f["000/dev2345/demods/0/sample"]
        frequency = sweep["frequency"][()]
        np.testing.assert_array_equal(frequency, found["frequency"])
        np.testing.assert_allclose(sweep["r"][()], abs(response(frequency)), rtol=1e-6)
        np.testing.assert_allclose(sweep["phase"][()], np.angle(response(frequency)), atol=1e-5)
        assert sweep["sweeperheader"][0]["samplecount"] == 21
        assert all(sweep["settimestamp"][()] < sweep["nexttimestamp"][()])

    drawn = subprocess.run(["/usr/bin/python3", os.path.join(SOURCE, "tools", "demo", "plot_sweep.py"),
                            str(tmp_path)], capture_output=True, text=True, timeout=120)
    assert drawn.returncode == 0, drawn.stderr
    assert drawn.stdout == f"drew the sweep into {tmp_path / 'sweep.png'}\n"
    with open(tmp_path / "sweep.png", "rb") as picture:
        assert picture.read(8) == b"\x89PNG\r\n\x1a\n"


def test_plot_without_a_sweep_names_the_folder(tmp_path):
    drawn = subprocess.run(["/usr/bin/python3", os.path.join(SOURCE, "tools", "demo", "plot_sweep.py"),
                            str(tmp_path)], capture_output=True, text=True, timeout=120)
    assert drawn.returncode == 1
    assert f"no HDF5 file below '{tmp_path}'" in drawn.stderr
