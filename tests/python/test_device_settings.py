"""Device settings files read by Python's xml.etree.

qvn_device_settings_file (tests/tools/device_settings_file.cpp) saves two
simulated devices into one file and prints what the server holds."""

import json
import os
import struct
import subprocess
import time
import xml.etree.ElementTree as ET

TOOLS = os.path.join(os.environ.get("QVN_BUILD_DIR", "build"), "tests", "tools")

# Element type code: struct format of one element (asciiz and complex aside).
FORMATS = {0: "B", 1: "H", 2: "I", 3: "Q", 4: "f", 5: "d"}


def save(folder):
    path = os.path.join(str(folder), "settings.xml")
    program = os.path.join(TOOLS, "qvn_device_settings_file")
    result = subprocess.run([program, path], capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stderr
    return ET.parse(path).getroot(), json.loads(result.stdout)


def element_key(path, device):
    levels = path.split("/")[2:]
    assert path.split("/")[1] == device
    return "/".join("ch" + level if level[0].isdigit() else level for level in levels)


def vector_bytes(leaf):
    code = leaf.get("vectortype")
    text = leaf.text or ""
    if code == "6":
        return int(code), text.encode() + b"\0"
    code = {"uint8": 0, "uint16": 1, "uint32": 2, "uint64": 3, "float": 4, "double": 5,
            "complex_float": 7, "complex_double": 8}[code]
    pieces = [p for p in text.split(",") if p]
    if code in (7, 8):
        fmt = "ff" if code == 7 else "dd"
        return code, b"".join(struct.pack("<" + fmt, *map(float, p.split("|"))) for p in pieces)
    convert = float if code in (4, 5) else int
    return code, b"".join(struct.pack("<" + FORMATS[code], convert(p)) for p in pieces)


def check_leaf(leaf, expected, path):
    if isinstance(expected, dict):
        code, data = vector_bytes(leaf)
        assert code == expected["type"], path
        assert data.hex() == expected["hex"], path
    elif isinstance(expected, list):
        assert leaf.get("complextype") == "double", path
        assert [float(leaf.find("real").text), float(leaf.find("imag").text)] == expected, path
    elif expected is None:
        assert leaf.text == "nan", path
    else:
        assert float(leaf.text) == float(expected), path


def test_a_saved_file_holds_every_setting_of_each_device_exactly(tmp_path):
    root, server = save(tmp_path)
    assert root.tag == "settings"
    assert root.get("format") == "6"
    head = root.find("head")
    assert [child.tag for child in head] == ["version", "revision", "modified"]
    assert head.find("version").text == server["version"]
    assert head.find("revision").text == server["revision"]
    assert abs(int(head.find("modified").text) - time.time()) < 60

    entries = root.findall("deviceSettings")
    assert [e.get("deviceSerial") for e in entries] == ["dev2345", "dev3456"]
    for entry in entries:
        device = entry.get("deviceSerial")
        expected = server[device]
        assert list(entry.attrib) == ["deviceType", "deviceSerial"]
        assert entry.get("deviceType") == expected["type"]
        assert [o.text for o in entry.find("options")] == expected["options"]
        assert all(o.tag == "option" for o in entry.find("options"))
        nodes = entry.find("nodes")
        leaves = [e for e in nodes.iter()
                  if e.get("complextype") or (len(e) == 0 and e.tag not in ("real", "imag"))]
        assert len(leaves) == len(expected["values"]), device
        for path, value in expected["values"].items():
            leaf = nodes.find(element_key(path, device))
            assert leaf is not None, path
            check_leaf(leaf, value, path)


def test_floating_vectors_are_written_in_their_shortest_exact_text(tmp_path):
    root, _ = save(tmp_path)
    waves = root.find("deviceSettings/nodes/awgs/ch0/waveform/waves")
    assert waves.find("ch0").text == "0.1,0.3333333333333333,-1e-300"
    assert waves.find("ch1").text == "0.1,16777216"


def run_command(module, command, filename):
    module.set("filename", filename)
    module.set("command", command)
    module.execute()
    deadline = time.time() + 30
    while not module.finished():
        assert time.time() < deadline, command
        time.sleep(0.01)
    assert module.getString("errortext") == ""


def test_a_file_changed_by_hand_is_loaded_by_the_module(tmp_path):
    import qvn.core as core
    from simserver_process import start_server, stop_server

    process, port = start_server("--devices", "dev2345:TVLI:PID")
    try:
        daq = core.qvDAQServer("127.0.0.1", port, 6)
        module = daq.deviceSettings()
        module.set("device", "dev2345")
        module.set("path", str(tmp_path))
        run_command(module, "save", "saved")
        tree = ET.parse(os.path.join(str(tmp_path), "saved.xml"))
        nodes = tree.getroot().find("deviceSettings/nodes")
        nodes.find("oscs/ch0/freq").text = "1234.5"
        vector = nodes.find("raw/settings/vectors/ch5")
        vector.set("vectortype", "double")
        vector.text = "0.1,-2.5e-300"
        nodes.find("qas/ch0/rotations/ch1/real").text = "3"
        nodes.find("qas/ch0/rotations/ch1/imag").text = "-0.25"
        tree.write(os.path.join(str(tmp_path), "changed.xml"), encoding="utf-8",
                   xml_declaration=True)
        run_command(module, "load", "changed")
        assert daq.getDouble("/dev2345/oscs/0/freq") == 1234.5
        assert daq.getComplex("/dev2345/qas/0/rotations/1") == complex(3, -0.25)
        run_command(module, "save", "again")
        again = ET.parse(os.path.join(str(tmp_path), "again.xml")).getroot()
        reread = again.find("deviceSettings/nodes/raw/settings/vectors/ch5")
        assert (reread.get("vectortype"), reread.text) == ("double", "0.1,-2.5e-300")
        module.clear()
    finally:
        stop_server(process)
