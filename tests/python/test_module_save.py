"""A module's save in the CSV format, read back with Python's csv.

qvn_module_save_probe (tests/modules/save/module_save_probe.cc) sets the save
parameters of a test module with a save thread, sets "save/save" to 1 and
waits until the module sets it back to 0."""

import csv
import os
import subprocess
import xml.etree.ElementTree as ET


def test_module_saves_device_nodes_as_csv(tmp_path):
    build_dir = os.environ.get("QVN_BUILD_DIR")
    assert build_dir, "QVN_BUILD_DIR must name the build folder"
    program = os.path.join(build_dir, "tests", "modules", "save", "qvn_module_save_probe")
    result = subprocess.run([program, str(tmp_path)], capture_output=True, text=True)
    assert result.returncode == 0, result.stderr
    folder = tmp_path / "daq_000"
    with open(folder / "dev8_demods_0_sample_00000.csv", newline="") as f:
        rows = list(csv.reader(f))
    assert rows[0][:4] == ["chunk", "timestamp", "x", "y"]
    assert [(r[0], r[1]) for r in rows[1:]] == [
        ("0", "100"), ("0", "101"), ("0", "102"), ("0", "103"), ("1", "200"), ("1", "201")]
    assert [float(r[2]) for r in rows[1:]] == [0.1, 0.101, 0.102, 0.103, 0.2, 0.201]
    # Only a text that would break the row is quoted.
    with open(folder / "dev8_text_00000.csv", newline="") as f:
        assert list(csv.reader(f))[1] == ["0", "7", 'a,b "quoted"\nnext']
    with open(folder / "dev8_plain_00000.csv", newline="") as f:
        text = f.read()
    assert text.splitlines()[1] == "0,8,plain text; 'single' quotes"
    assert list(csv.reader(text.splitlines()))[1] == ["0", "8", "plain text; 'single' quotes"]
    # Module paths are not saved.
    assert sorted(p.name for p in folder.iterdir()) == [
        "dev8_demods_0_sample_00000.csv", "dev8_demods_0_sample_header_00000.csv",
        "dev8_plain_00000.csv", "dev8_text_00000.csv", "structure.xml"]
    keys = [n.get("key") for n in ET.parse(folder / "structure.xml").getroot().find("daq_000")]
    assert keys == ["/dev8/demods/0/sample", "/dev8/plain", "/dev8/text"]
