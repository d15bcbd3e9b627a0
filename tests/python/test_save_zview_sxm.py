"""ZView and SXM saves parsed from the formats' own layouts.

qvn_save_zview_sxm_probe (tests/save/zview_sxm/probe.cc) writes the save of
one scenario of made-up nodes into a folder; the parsers of save_readers.py
know nothing of the writers."""

import os
import subprocess
import time

import numpy as np
import pytest

from save_readers import read_sxm, zview_blocks

SYSTEM_TIME = 1700000000  # seconds; the probe's chunk headers hold it


def run_probe(scenario, folder):
    build_dir = os.environ.get("QVN_BUILD_DIR")
    assert build_dir, "QVN_BUILD_DIR must name the build folder"
    program = os.path.join(build_dir, "tests", "save", "zview_sxm", "qvn_save_zview_sxm_probe")
    result = subprocess.run([program, scenario, str(folder)], capture_output=True, text=True)
    assert result.returncode == 0, result.stderr
    return [int(line.split()[1]) for line in result.stdout.splitlines()]


def header_value(header, key):
    line = next(l for l in header if l.strip().startswith(key))
    return line.split(":", 1)[1].strip()


def test_zview_impedance_rows_under_one_header(tmp_path):
    assert run_probe("impedance", tmp_path) == [2]
    files = os.listdir(tmp_path / "imp_000")
    assert files == ["dev8_imps_0_sample_00000.txt"]
    [(header, rows)] = zview_blocks(tmp_path / "imp_000" / files[0])
    assert len(header) == 24
    assert header_value(header, "Data Points") == "0"
    local = time.localtime(SYSTEM_TIME)
    assert header_value(header, "Date") == time.strftime("%m-%d-%Y", local)
    assert header_value(header, "Time") == time.strftime("%H:%M:%S", local)
    frequency = 1000.0 * np.array([1, 2, 3, 1, 2])
    np.testing.assert_allclose(rows[:, 0], frequency)
    np.testing.assert_allclose(rows[:, 1:3], [[0.1, -0.2]] * 5)
    np.testing.assert_allclose(rows[:, 3], 0.001 * np.arange(5))
    np.testing.assert_allclose(rows[:, 4], 100.0 + frequency / 1000.0)
    np.testing.assert_array_equal(rows[:, 8], np.arange(5))


def test_zview_size_limit_starts_a_new_file_with_a_header(tmp_path):
    run_probe("limit", tmp_path)
    folder = tmp_path / "imp_000"
    assert sorted(os.listdir(folder)) == ["dev8_imps_0_sample_00000.txt",
                                          "dev8_imps_0_sample_00001.txt"]
    [(first_header, first)] = zview_blocks(folder / "dev8_imps_0_sample_00000.txt")
    [(second_header, second)] = zview_blocks(folder / "dev8_imps_0_sample_00001.txt")
    assert len(first_header) == len(second_header) == 24
    assert len(first) + len(second) == 5 and len(second) >= 1
    np.testing.assert_array_equal(first[:, 8], np.arange(len(first)))
    np.testing.assert_array_equal(second[:, 8], np.arange(len(second)))
    np.testing.assert_allclose(second[:, 3], 0.001 * np.arange(len(first), 5))


def test_zview_sweeper_waves_each_with_a_header(tmp_path):
    assert run_probe("sweeper", tmp_path) == [1]
    blocks = zview_blocks(tmp_path / "imp_000" / "dev8_sweep_sample_00000.txt")
    assert len(blocks) == 2
    for header, rows in blocks:
        assert header_value(header, "Data Points") == "100"
        assert rows.shape == (100, 9)
        np.testing.assert_allclose(rows[:, 0], 1000.0 + 0.123456789012 * np.arange(100),
                                   rtol=1e-12)
        np.testing.assert_allclose(rows[:, 3], 2.0 * np.arange(100))
        np.testing.assert_array_equal(rows[:, 4], np.arange(100))


def test_zview_skips_other_types_but_counts_their_chunks(tmp_path):
    assert run_probe("skipped", tmp_path) == [4]
    assert os.listdir(tmp_path / "imp_000") == ["dev8_imps_0_sample_00000.txt"]


@pytest.mark.parametrize("scenario, blocks", [("truncate", 1), ("append", 2)])
def test_zview_truncate_or_append(tmp_path, scenario, blocks):
    run_probe(scenario, tmp_path)
    path = tmp_path / "imp_000" / "dev8_imps_0_sample_00000.txt"
    assert [len(rows) for _, rows in zview_blocks(path)] == [5] * blocks
    # Carriage return and line feed end every line, of the data file and of
    # the default template alike.
    for name in (path, tmp_path / "settings" / "savefile_template.txt"):
        data = open(name, "rb").read()
        assert data.count(b"\n") == data.count(b"\r\n") == data.count(b"\r")


def test_zview_user_templates_are_used_and_kept(tmp_path):
    run_probe("user", tmp_path)
    text = open(tmp_path / "imp_000" / "dev8_imps_0_sample_00000.txt").read()
    lines = text.splitlines()
    assert lines[0] == "header 0"
    frequency, absz = lines[1].split(" ")
    assert float(frequency) == 1000.0
    assert float(absz) == pytest.approx(np.hypot(101.0, 50.0), rel=1e-6)
    assert len(lines) == 6
    template = open(tmp_path / "settings" / "savefile_template.txt").read()
    assert template == "header ${numpoints}\n${frequency} ${absz}\n"


def test_zview_integers_are_printed_in_full(tmp_path):
    run_probe("integers", tmp_path)
    text = open(tmp_path / "imp_000" / "dev8_imps_0_sample_00000.txt").read()
    # Row placeholders in the header stay as they are.
    assert text == "${flags} ${timestamp} ${counter}\n5 1099511627776 0\n"


def test_sxm_grids_of_every_written_type(tmp_path):
    assert run_probe("sxm", tmp_path) == [2]
    folder = tmp_path / "grid_000"
    assert sorted(os.listdir(folder)) == [
        "dev8_demods_1_sample_00000.sxm", "dev8_imps_0_sample_00000.sxm",
        "dev8_scopes_0_wave_00000.sxm", "dev8_value0_00000.sxm", "dev8_value2_00000.sxm"]

    header, channels, images = read_sxm(folder / "dev8_value0_00000.sxm")
    assert header["SCAN_PIXELS"] == ["3\t2"]
    assert channels == [["0", "val", "-", "both", "0.0E+0", "0.0E+0"]]
    np.testing.assert_array_equal(images[0], [[1, 2, 3, 4, 5, 6], [3, 2, 1, 6, 5, 4]])
    assert open(folder / "dev8_value0_00000.sxm", "rb").read().find(
        b":SCANIT_END:\n\x1a\x04\x3f\x80\x00\x00") > 0
    assert header["Grid>Delta"] == ["${grid_delta}"]
    assert header["Grid>Delay"] == ["${grid_delay}"]
    assert header["FFT>bandwidth"] == ["1.000000E-03"]
    assert header["Z-CONTROLLER"][1] == "-\t0\t0.0E+00\t0.0E+00\t0.0E+00"
    assert header["SCAN_FILE"] == [str(folder / "dev8_value0_00000.sxm")]

    header, _, images = read_sxm(folder / "dev8_value2_00000.sxm")
    assert header["SCAN_PIXELS"] == ["3\t1"]
    assert header["Grid>Scan direction"] == ["bidirectional"]
    np.testing.assert_array_equal(images[0], [[1, 2, 3], [4, 5, 6]])

    _, channels, images = read_sxm(folder / "dev8_demods_1_sample_00000.sxm")
    assert [c[1] for c in channels] == ["auxin0", "auxin1", "freq", "phase", "phi", "r", "x", "y"]
    assert {(c[0], c[3]) for c in channels} == {("1", "both")}
    x = np.float32(0.001 * np.arange(1, 5))
    np.testing.assert_array_equal(images[6], [x, x[[1, 0, 3, 2]]])
    np.testing.assert_allclose(images[4, 0], np.arctan2(-x, x))

    _, channels, images = read_sxm(folder / "dev8_imps_0_sample_00000.sxm")
    assert [c[1] for c in channels] == ["freq", "phase", "real", "image", "abs", "phi",
                                        "param0", "param1", "drive", "bias"]
    np.testing.assert_array_equal(images[0], [[1000, 2000], [2000, 1000]])

    _, _, images = read_sxm(folder / "dev8_scopes_0_wave_00000.sxm")
    np.testing.assert_array_equal(images[0], [[1, 2, 1, 2], [3, 4, 3, 4]])


def test_sxm_files_are_numbered_from_the_chunk_offset(tmp_path):
    run_probe("offset", tmp_path)
    folder = tmp_path / "grid_000"
    assert sorted(os.listdir(folder)) == ["dev8_value_00005.sxm", "dev8_value_00006.sxm"]
    _, _, images = read_sxm(folder / "dev8_value_00006.sxm")
    np.testing.assert_array_equal(images[0], [[3, 4], [4, 3]])


def test_sxm_images_hold_exactly_the_grid(tmp_path):
    run_probe("counts", tmp_path)
    nan = np.nan
    expected = {
        "short": [[1, 2, 3, 4, nan, nan], [3, 2, 1, nan, nan, 4]],
        "long": [[1, 2, 3, 4, 5, 6], [3, 2, 1, 6, 5, 4]],
        "shortbi": [[1, 2, 3], [4, nan, nan]],
        "longbi": [[1, 2, 3], [4, 5, 6]],
    }
    for name, images in expected.items():
        _, _, found = read_sxm(tmp_path / "grid_000" / f"dev8_{name}_00000.sxm")
        np.testing.assert_array_equal(found[0], images, err_msg=name)
