"""ELF uploads through the AWG module of qvn.core against the simulated
server: "elf/checksum" is the CRC-16 (CCITT, start 0xFFFF) of each file."""

import binascii
import os
import shutil
import subprocess
import time

import pytest

import qvn.core as core
from simserver_process import start_server, stop_server

IMAGES = os.path.join(os.environ.get("QVN_BUILD_DIR", ""), "tests", "tools",
                      "qvn_korl_program_images")


@pytest.fixture(scope="module")
def port():
    process, port = start_server("--devices", "dev12002:WMBSG8")
    yield port
    stop_server(process)


def test_checksum_of_each_uploaded_file(port, tmp_path):
    images = tmp_path / "images"
    images.mkdir()
    subprocess.run([IMAGES, str(images)], check=True)
    daq = core.qvDAQServer("127.0.0.1", port, 6)
    awg = daq.awgModule()
    try:
        awg.set("directory", str(tmp_path))
        awg.set("device", "dev12002")
        awg.execute()
        names = sorted(os.listdir(images))
        assert len(names) >= 3
        for name in names:
            data = (images / name).read_bytes()
            shutil.copy(images / name, tmp_path / "awg" / "elf" / ("dev12002_0_" + name))
            awg.set("elf/file", name)
            awg.set("elf/upload", 1)
            deadline = time.monotonic() + 30
            while awg.getInt("elf/upload") != 0 and time.monotonic() < deadline:
                time.sleep(0.01)
            assert awg.getInt("elf/status") == 0, awg.getString("compiler/statusstring")
            assert awg.getInt("elf/checksum") == binascii.crc_hqx(data, 0xFFFF)
            assert awg.getDouble("progress") == 1.0
    finally:
        awg.clear()
