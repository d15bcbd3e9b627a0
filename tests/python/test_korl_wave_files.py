"""Korl waveform files and the parsed-waveform cache, read back independently.

NumPy writes text and raw files; qvn_korl_waves_probe (tests/tools/
korl_waves_probe.cpp) registers and loads them and prints the samples. The
cache files are read with pyelftools and named after hashlib's SHA-1.
"""

import hashlib
import json
import os
import subprocess

import numpy as np
import pytest
from elftools.elf.elffile import ELFFile

PROBE = os.path.join(os.environ.get("QVN_BUILD_DIR", ""), "tests", "tools",
                     "qvn_korl_waves_probe")


def load(folder, names, target="norax", cache_size=0, cache=None):
    request = {"target": target, "files": [str(folder)], "cacheSize": cache_size,
               "cacheDirectory": str(cache or folder / ".cache"),
               "calls": [{"load": name} for name in names]}
    out = subprocess.run([PROBE], input=json.dumps(request), capture_output=True, text=True,
                         check=True).stdout
    return json.loads(out)


def write_text(path, rows, separator=",", header=None, comment=None):
    with open(path, "w") as f:
        if comment:
            f.write("% " + comment + "\n")
        if header:
            f.write(header + "\n")
        np.savetxt(f, rows, fmt="%.17g", delimiter=separator)


@pytest.mark.parametrize("separator", [",", ";", " ", "\t", ", ", " ;\t"])
def test_plain_columns_round_trip(tmp_path, separator):
    rows = np.random.default_rng(1).uniform(-1, 1, size=(50, 3))
    write_text(tmp_path / "plain.csv", rows, separator, comment="made by NumPy")
    (result,) = load(tmp_path, ["plain"])
    assert (result["format"], result["columnPerChannel"], result["integerWords"]) == (0, 1, 0)
    assert result["channels"] == 3 and result["length"] == 50
    assert result["samples"] == rows.ravel().tolist()


def test_one_channel_per_line(tmp_path):
    channels = np.random.default_rng(2).uniform(-1, 1, size=(2, 40))
    write_text(tmp_path / "lines.txt", channels, " ")
    (result,) = load(tmp_path, ["lines"])
    assert result["columnPerChannel"] == 0 and result["channels"] == 2
    assert result["samples"] == channels.T.ravel().tolist()


def test_time_layouts(tmp_path):
    rng = np.random.default_rng(3)
    blocks = rng.uniform(-1, 1, size=(3, 20))
    times = np.linspace(-1e-6, 1e-6, 20)
    with open(tmp_path / "blocks.csv", "w") as f:
        f.write("% Time (s), Signal\n")
        for block in blocks:
            np.savetxt(f, np.column_stack([times, block]), fmt="%.17g", delimiter=",")
            f.write("% next block\n")
    columns = rng.uniform(-1, 1, size=(30, 4))
    write_text(tmp_path / "columns.csv", np.column_stack([np.arange(30) * 1e-9, columns]), "\t",
               header="% Time (s)\tA\tB\tC\tD")
    block, column = load(tmp_path, ["blocks", "columns"])
    assert block["format"] == 1 and block["channels"] == 3
    assert block["samples"] == blocks.T.ravel().tolist()
    assert column["format"] == 2 and column["channels"] == 4
    assert column["samples"] == columns.ravel().tolist()


def decode(words, target):
    words = np.asarray(words, dtype=np.int64)
    if target == "plxli":
        values = (words & ~3).astype(np.uint16).view(np.int16)
    else:
        values = ((words >> 2) & 0xFFFF).astype(np.uint16).view(np.int16)
    return values / 32767.0, (words & 3).tolist()


@pytest.mark.parametrize("target, top", [("plxli", 0xFFFF), ("norax", 0x3FFFF)])
def test_integer_words_carry_markers(tmp_path, target, top):
    words = np.random.default_rng(4).integers(0, top + 1, size=(64, 2))
    words[0] = [0, top]
    with open(tmp_path / "words.csv", "w") as f:
        for k, (a, b) in enumerate(words):
            # Decimal, hexadecimal and octal spellings of the same words.
            f.write([f"{a},{b}\n", f"0x{a:x},{b}\n", f"0{a:o};{b}\n"][k % 3])
    (result,) = load(tmp_path, ["words"], target)
    samples, markers = decode(words.ravel(), target)
    assert result["integerWords"] == 1
    assert result["samples"] == samples.tolist()
    assert result["markers"] == markers
    assert result["markerBits"] == [int(np.bitwise_or.reduce(words[:, c] & 3)) for c in (0, 1)]


def test_raw_words(tmp_path):
    words = np.random.default_rng(5).integers(0, 0x10000, size=301, dtype=np.uint16)
    (tmp_path / "raw.bin").write_bytes(words.astype("<u2").tobytes() + b"\x07")
    words.astype("<u2").tofile(tmp_path / "raw2.wave")
    (raw, raw2) = load(tmp_path, ["raw", "raw2"])
    samples, markers = decode(words, "plxli")
    for result in (raw, raw2):
        assert result["samples"] == samples.tolist() and result["markers"] == markers


def test_bad_text_fails_naming_the_file(tmp_path):
    (tmp_path / "bad.csv").write_text("0.5\nseven\n")
    (result,) = load(tmp_path, ["bad"])
    path = str(tmp_path / "bad.csv")
    assert result["error"] == (f"wrong value in CSV file '{path}' (line 1), only numerical "
                               "values are allowed")


def sections(path):
    with open(path, "rb") as f:
        elf = ELFFile(f)
        return {s.name: s.data() for s in elf.iter_sections() if s.name}, elf.header


def test_cache_files_are_elf_images_named_after_the_content(tmp_path):
    rows = np.random.default_rng(6).uniform(-1, 1, size=(25, 2))
    write_text(tmp_path / "a.csv", rows)
    cache = tmp_path / "cache"
    (first,) = load(tmp_path, ["a"], cache_size=1 << 20, cache=cache)
    digest = hashlib.sha1((tmp_path / "a.csv").read_bytes()).hexdigest()
    assert first["key"] == [int(digest[i:i + 8], 16) for i in range(0, 40, 8)]
    name = cache / f"csv{digest}.wave"
    found, header = sections(name)
    assert header["e_type"] == "ET_DYN"  # type 3
    assert found[".format"] == b"3"
    assert found[".file_name"] == str(tmp_path / "a.csv").encode()
    assert int.from_bytes(found[".channels"], "little") == 2
    assert found[".marker_bits"] == b"\0\0"
    assert np.array_equal(np.frombuffer(found[".data"], "<f8"), rows.ravel())
    assert found[".marker"] == bytes(50)
    assert found[".config"] == b"0"
    assert sorted(p.name for p in cache.iterdir()) == [name.name, "index"]

    # A second wavetable reads the cache file, not the text.
    image = bytearray(name.read_bytes())
    with open(name, "rb") as f:
        offset = ELFFile(f).get_section_by_name(".data").header["sh_offset"]
    image[offset:offset + 8] = np.float64(0.125).tobytes()
    name.write_bytes(image)
    os.utime(name, (os.stat(name).st_atime, os.stat(tmp_path / "a.csv").st_mtime + 1))
    (second,) = load(tmp_path, ["a"], cache_size=1 << 20, cache=cache)
    assert second["samples"][0] == 0.125 and second["format"] == 0

    # Edited text gets an entry of its own.
    write_text(tmp_path / "a.csv", rows[:5])
    (third,) = load(tmp_path, ["a"], cache_size=1 << 20, cache=cache)
    assert third["samples"] == rows[:5].ravel().tolist()
    assert len(list(cache.glob("csv*.wave"))) == 2


def test_a_limit_of_zero_makes_no_cache(tmp_path):
    write_text(tmp_path / "a.csv", np.ones((3, 1)) * 0.5)
    (result,) = load(tmp_path, ["a"], cache_size=0, cache=tmp_path / "cache")
    assert result["samples"] == [0.5] * 3 and result["key"] == []
    assert not (tmp_path / "cache").exists()
