"""CSV saves read back by independent readers.

qvn_save_csv_probe (tests/save/csv/csv_probe.cc) writes the CSV file set of
one scenario of made-up nodes into a folder; here Python's csv, numpy.loadtxt
and xml.etree read the files and compare them with the values the probe put
into the nodes."""

import csv
import os
import subprocess
import xml.etree.ElementTree as ET

import numpy as np
import pytest


def run_probe(scenario, folder, separator=";", locale="C", env=None):
    build_dir = os.environ.get("QVN_BUILD_DIR")
    assert build_dir, "QVN_BUILD_DIR must name the build folder"
    program = os.path.join(build_dir, "tests", "save", "csv", "qvn_save_csv_probe")
    result = subprocess.run([program, scenario, str(folder), separator, locale],
                            capture_output=True, text=True, env=env)
    assert result.returncode == 0, result.stderr
    return [int(line.split()[1]) for line in result.stdout.splitlines()]


def rows(path, separator=";"):
    with open(path, newline="") as f:
        return list(csv.reader(f, delimiter=separator))


def structure(folder):
    return ET.parse(os.path.join(folder, "structure.xml")).getroot()


def node_element(root, folder_name, key):
    found = [n for n in root.find(folder_name) if n.get("key") == key]
    assert len(found) == 1, key
    return found[0]


@pytest.mark.parametrize("separator", [";", ","])
def test_rows_of_every_value_type(tmp_path, separator):
    assert run_probe("rows", tmp_path, separator) == [3]
    folder = tmp_path / "rows_000"
    expected = {
        "dev8_demods_0_sample_00000.csv": [
            ["chunk", "timestamp", "x", "y", "freq", "phase", "dio", "trigger", "auxin0", "auxin1"],
            ["0", "10", "0.000123457", "-0.01", "1234567.891234", "0.5", "7", "1", "0.25", "-0.125"],
            ["0", "11", "0.011", "-0.011", "1234567.891234", "0.5", "7", "1", "0.25", "-0.125"],
            ["0", "12", "0.012", "-0.012", "1234567.891234", "0.5", "7", "1", "0.25", "-0.125"],
            ["1", "20", "0.02", "-0.02", "1234567.891234", "0.5", "7", "1", "0.25", "-0.125"],
            ["1", "21", "0.021", "-0.021", "1234567.891234", "0.5", "7", "1", "0.25", "-0.125"]],
        "dev8_auxins_0_sample_00000.csv": [["chunk", "timestamp", "ch0", "ch1"], ["0", "5", "1.25", "-2.5"]],
        "dev8_complex_00000.csv": [["chunk", "timestamp", "real", "imag"], ["0", "6", "1.5", "-0.5"]],
        "dev8_counter_00000.csv": [["chunk", "timestamp", "counter", "trigger"], ["0", "7", "-3", "4"]],
        "dev8_dio_00000.csv": [["chunk", "timestamp", "bits"], ["0", "8", "255"]],
        # The value node's last sample, once, for its two empty chunks.
        "dev8_double_00000.csv": [["chunk", "timestamp", "value"], ["0", "9", "3.25"]],
        "dev8_imp_00000.csv": [
            ["chunk", "timestamp", "realz", "imagz", "freq", "phase", "flags", "trigger", "param0",
             "param1", "drive", "bias"],
            ["0", "10", "100", "-50", "1000.000000001", "0.1", "3", "0", "1", "1", "1", "1"]],
        "dev8_integer_00000.csv": [["chunk", "timestamp", "value"], ["0", "11", "-42"]],
        # Separator, quotes and a line feed in a value read back intact.
        "dev8_string_00000.csv": [["chunk", "timestamp", "value"], ["0", "12", 'a;b"c"\nd'],
                                  ["0", "13", "plain text"]],
        "dev8_tree_00000.csv": [["chunk", "timestamp", "action", "name"], ["0", "14", "2", "/dev8/new,node"]],
        "dev8_trigger_00000.csv": [
            ["chunk", "timeStamp", "sampleTick", "trigger", "missedTriggers", "awgTrigger", "dio",
             "sequenceIndex"],
            ["0", "15", "16", "1", "2", "3", "4", "5"]],
        "dev8_bytes_00000.csv": [["chunk", "value"], ["0", "raw bytes"]],
        "dev8_reply_00000.csv": [
            ["chunk", "timestamp", "sampletimestamp", "command", "resultcode", "tag"],
            ["0", "17", "18", "3", "-1", "9"]],
        "dev8_pwa_00000.csv": [
            ["chunk", "timestamp", "samplecount", "frequency", "harmonic", "inputselect",
             "oscselect", "mode", "type", "overflow", "commensurable"],
            ["0", "19", "100", "1234.567890123457", "2", "0", "0", "0", "1", "0", "0"],
            ["0", "19", "4", "binphase", "0", "0.5", "1", "1.5"],
            ["0", "19", "4", "x", "0", "1", "2", "3"],
            ["0", "19", "4", "y", "0", "-1", "-2", "-3"],
            ["0", "19", "4", "countbin", "10", "11", "12", "13"]],
        "dev8_sweep_00000.csv": [
            ["chunk", "timestamp", "size", "fieldname", "", "", ""],
            ["0", "20", "3", "frequency", "1000000.123456789", "1000000.5", "1000001"],
            ["0", "20", "3", "grid", "1000000.123456789", "2000000.5", "3000000"],
            ["0", "20", "3", "x", "0.5", "1.5", "2.5"],
            ["0", "20", "3", "count", "1", "2", "3"]],
        "dev8_spectrum_00000.csv": [
            ["chunk", "timestamp", "size", "fieldname", "", "", ""],
            ["0", "21", "3", "grid", "1e+06", "2e+06", "3e+06"],
            ["0", "21", "3", "x", "0.5", "1.5", "2.5"]],
    }
    for name, lines in expected.items():
        assert rows(folder / name, separator) == lines, name
    # The WMB vectors, the node without chunks and the node that never got a
    # value write no file.
    written = sorted(p.name for p in folder.iterdir())
    assert not [n for n in written if "wmb" in n or "nochunks" in n or "unset" in n]

    header = rows(folder / "dev8_demods_0_sample_header_00000.csv", separator)
    assert len(header[0]) == 36 and header[0][16] == "history_name"
    assert header[1][:3] == ["0", "3", "0"] and header[1][16] == 'runA;"x"'
    assert header[1][25:28] == ["off", "replace", "forward"]
    assert header[2][:2] == ["1", "2"] and header[2][10:] == [""] * 26

    root = structure(folder)
    assert root.find("header/author").text == "Quorvane AG"
    demod = node_element(root, "rows_000", "/dev8/demods/0/sample")
    assert demod.find("type").get("description") == "demod sample"
    assert demod.find("header_files").text == "dev8_demods_0_sample_header_00000.csv"
    assert (demod.find("chunk_count").text, demod.find("chunk_size").text) == ("2", "3 2")
    signals = [c.get("signal") for c in demod.find("signals")]
    assert signals == ["-", "ts", "x", "y", "freq", "phase", "bits", "trigger", "auxin0", "auxin1"]
    trigger = node_element(root, "rows_000", "/dev8/trigger")
    assert [c.tag for c in trigger.find("signals")] == ["col%d" % i for i in range(1, 9)]
    nochunks = node_element(root, "rows_000", "/dev8/nochunks")
    assert nochunks.find("chunk_count").text == "0" and nochunks.find("chunk_size").text is None
    assert nochunks.find("file_count").text == "1"
    assert nochunks.find("files").text == "dev8_nochunks_00000.csv"
    assert node_element(root, "rows_000", "/dev8/dio").find("header_files").text is None
    keys = {n.get("key") for n in root.find("rows_000")}
    assert not keys & {"/dev8/pwa", "/dev8/sweep", "/dev8/spectrum", "/dev8/advisor", "/dev8/wmb"}
    # The numeric columns equal the values the probe put into the node.
    values = np.loadtxt(folder / "dev8_demods_0_sample_00000.csv", delimiter=separator, skiprows=1)
    assert values[:, 1].tolist() == [10, 11, 12, 20, 21]
    assert values[1:, 2] == pytest.approx([0.011, 0.012, 0.02, 0.021])


def test_scope_waves_and_vectors(tmp_path):
    assert run_probe("scope", tmp_path) == [1, 1]
    folder = tmp_path / "scope_000"
    full = rows(folder / "dev8_scopes_0_wave_00000.csv")
    assert len(full[0]) == 45 and full[0][40] == "wave" and full[0][41:] == [""] * 4
    assert len(full[1]) == 45 and full[1][39:] == ["5", "-3", "-2", "-1", "0", "1"]
    assert full[1][8:12] == ["3", "1", "2", "0"] and full[1][22] == "0.5"
    assert full[2][38:] == ["1", "2", "0", "100000"]
    assert full[3][38:] == ["6", "3", "0", "0.333333", "0.666667"]
    assert full[4][38:] == ["3", ""]  # sample format 3: no count, no samples
    # Written twice by one saver: the same file goes on, without a second column line.
    assert len(full) == 9 and full[5][0] == "1" and full[5][1:] == full[1][1:]
    short = rows(folder / "dev8_scopes_1_wave_00000.csv")
    assert short[0] == ["chunk", "timestamp", "dt", "scopechannel", "triggerchannel", "bwlimit",
                        "samplecount", "wave", "", "", ""]
    assert short[1] == ["0", "30", "1e-06", "3", "0", "1", "4", "-3", "-2", "-1", "0"]
    vectors = rows(folder / "dev8_vectors_00000.csv")
    assert vectors[0] == ["chunk", "timestamp", "size", "vector"]
    assert [v[2:] for v in vectors[1:]] == [
        ["3", "1", "10", "255"], ["1", "65535"], ["1", "4000000000"], ["1", "18446744073709551615"],
        ["2", "0.5", "-1.25"], ["1", "0.333333"], ["1", "(1.5,2)"], ["2", "(1.5,2)", "(-0.25,0)"],
        ["0", ""], ["1", "hi;there"]]
    root = structure(folder)
    scopes = [n for n in root.find("scope_000") if n.get("key") == "/dev8/scopes/0/wave"]
    assert len(scopes) == 2
    assert scopes[1].find("signals/col41-n").get("datatype") == "int16/int32/float"
    short_node = node_element(root, "scope_000", "/dev8/scopes/1/wave")
    assert short_node.find("signals/col2").get("signal") == "ts"
    assert short_node.find("signals/col8-n").get("signal") == "wave"


@pytest.mark.parametrize("scenario", ["lines", "bytes"])
def test_roll_over(tmp_path, scenario):
    run_probe(scenario, tmp_path)
    folder = tmp_path / (scenario + "_000")
    data = sorted(p.name for p in folder.glob("dev8_demods_0_sample_0*.csv"))
    headers = sorted(p.name for p in folder.glob("dev8_demods_0_sample_header_*.csv"))
    assert len(data) >= 2 and len(headers) == len(data)
    timestamps, chunk_rows = [], []
    for data_file, header_file in zip(data, headers):
        lines = rows(folder / data_file)
        assert lines[0][0] == "chunk" and all(l[0] != "chunk" for l in lines[1:])
        timestamps += [int(l[1]) for l in lines[1:]]
        header_lines = rows(folder / header_file)
        assert header_lines[0][0] == "chunk_number"
        chunk_rows += [(l[0], l[1]) for l in header_lines[1:]]
        # A chunk's row is in the header file of the data file holding its last row.
        last_chunks = {l[0] for l in lines[1:]}
        assert {c for c, _ in [(l[0], l[1]) for l in header_lines[1:]]} <= last_chunks
    assert timestamps == list(range(9))
    assert chunk_rows == [("0", "2"), ("1", "3"), ("2", "4")]
    node = node_element(structure(folder), scenario + "_000", "/dev8/demods/0/sample")
    assert node.find("files").text.split() == data
    assert node.find("header_files").text.split() == headers
    assert node.find("file_count").text == str(len(data))
    assert node.find("chunk_size").text == "2 3 4"


def test_second_save_appends_and_continues_chunk_numbers(tmp_path):
    run_probe("append", tmp_path)
    folder = tmp_path / "append_000"
    lines = rows(folder / "dev8_demods_0_sample_00000.csv")
    assert [l[0] for l in lines] == ["chunk", "0", "0", "1", "chunk", "2", "2", "3"]
    header = rows(folder / "dev8_demods_0_sample_header_00000.csv")
    assert [l[0] for l in header] == ["chunk_number", "0", "1", "chunk_number", "2", "3"]
    node = node_element(structure(folder), "append_000", "/dev8/demods/0/sample")
    # The count runs from the file's start, the sizes are this save's.
    assert (node.find("chunk_count").text, node.find("chunk_size").text) == ("4", "2 1")


def test_engine_writes_ten_batches_and_one_description(tmp_path):
    assert run_probe("engine", tmp_path) == [2] * 10  # the largest count, not the sum
    folder = tmp_path / "engine_000"
    values = np.loadtxt(folder / "dev8_demods_0_sample_00000.csv", delimiter=";", skiprows=1)
    assert values[:, 0].tolist() == [c for c in range(10) for _ in range(3)]
    root = structure(folder)
    assert [n.get("key") for n in root.find("engine_000")] == ["/dev8/demods/0/sample", "/dev8/integer"]
    integer = node_element(root, "engine_000", "/dev8/integer")
    assert integer.find("chunk_count").text == "20"
    assert integer.find("chunk_size").text == " ".join(["1"] * 20)


def test_dotted_file_name_nests_the_folder_element(tmp_path):
    run_probe("dotted", tmp_path)
    assert (tmp_path / "my.run_000" / "dev8_dio_00000.csv").exists()
    root = structure(tmp_path / "my.run_000")
    assert root.find("my/run_000/node").get("key") == "/dev8/dio"


def test_german_locale(tmp_path):
    locales = tmp_path / "locales"
    locales.mkdir()
    made = subprocess.run(["localedef", "-i", "de_DE", "-f", "UTF-8", str(locales / "de_DE.UTF-8")],
                          capture_output=True, text=True)
    if not (locales / "de_DE.UTF-8").exists():
        pytest.skip("localedef could not make de_DE.UTF-8: " + made.stderr)
    env = dict(os.environ, LOCPATH=str(locales))
    run_probe("rows", tmp_path, ";", "de_DE.UTF-8", env)
    folder = tmp_path / "rows_000"
    demod = rows(folder / "dev8_demods_0_sample_00000.csv")
    assert demod[1][2:6] == ["0,000123457", "-0,01", "1.234.567,891234", "0,5"]
    assert rows(folder / "dev8_integer_00000.csv")[1] == ["0", "11", "-42"]
    assert rows(folder / "dev8_complex_00000.csv")[1] == ["0", "6", "1,5", "-0,5"]
