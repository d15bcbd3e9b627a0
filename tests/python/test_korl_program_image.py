"""ELF images of compiled programs, read back by readelf and pyelftools.

qvn_korl_program_images (tests/tools/korl_program_images.cpp) writes one
image per case, and one program compiled by the library's compiler per core
kind.
"""

import json
import os
import struct
import subprocess
import zlib

import pytest
from elftools.elf.elffile import ELFFile

TOOL = os.path.join(os.environ.get("QVN_BUILD_DIR", ""), "tests", "tools",
                    "qvn_korl_program_images")

PROGRAM = struct.pack("<3I", 0x10000001, 0x20000002, 0x30000003)
SOURCE = b"// a small program\nplayWave(w1);\n"
LISTING = b"0: wvf 0\n1: wait 4\n2: end\n"
METADATA = [".filename", ".c", ".asm", ".linenr", ".nodes", ".channels",
            ".required_sample_rate", ".timing", ".waveforms", ".arguments",
            ".version_json", ".version_bin"]
# 0.25 in the 14-bit Pellaro layout.
QUARTER = struct.pack("<h", 2048 * 4) * 14

# Per image: entry, the waveform sections in order, ".filename", whether
# ".c"/".asm" are compressed, ".required_sample_rate" (None: absent), the
# three JSON sections, ".version_bin" words 1 and 2, and ".timing".
CASES = {
    "plxli": dict(entry=0xD0000000, waves=[], filename=b"plxli.elf",
                  rate=None, tag=b"pell", bitstream=38322, timing=b"",
                  arguments={"destination": "plxli.elf", "waves": ""},
                  version={"target": "pellaro"},
                  waveforms={"waveforms": ""}),
    "wmbsg": dict(entry=0, waves=[], filename=b"prog.elf", rate=2.0e9,
                  tag=b"ostr", bitstream=68893, timing=b"timing text",
                  arguments={"destination": "/home/user/awg/elf/prog.elf",
                             "source": "/home/user/awg/src/prog.korl",
                             "waves": ["wave_a", "wave_b"]},
                  version={"target": "ostrand", "external_triggering": "vorta",
                           "required_options": ["ME", "PC", "RTR"]},
                  waveforms={"waveforms": [{"name": "w1", "filename": "waves/w1.csv",
                                            "length": "32"}]}),
    "wmbqc": dict(entry=0, waves=[], filename=b"wmbqc.elf", rate=None,
                  tag=b"ostr", bitstream=68893, timing=b"",
                  arguments={"destination": "wmbqc.elf", "waves": ""},
                  version={"target": "ostrand", "external_triggering": "dio"},
                  waveforms={"waveforms": ""}),
    "plxqa_gap": dict(entry=0xD0000000, filename=b"gap.elf", rate=None,
                      tag=b"pell", bitstream=38322, timing=b"",
                      waves=[(".wf_w1", "SHT_PROGBITS", 0xD0000000, QUARTER),
                             (".dd_w2", "SHT_PROGBITS", 0xD0000020, bytes(96)),
                             (".wf_w2", "SHT_PROGBITS", 0xD0000080, QUARTER)],
                      arguments={"destination": "gap.elf", "waves": ""},
                      version={"target": "pellaro"},
                      waveforms={"waveforms": ""}),
    "norax_mapped": dict(entry=0x80000000, filename=b"norax.elf", rate=None,
                         tag=b"vand", bitstream=69315, timing=b"", compressed=True,
                         waves=[(".wf_w1", "SHT_PROGBITS", 0x2000,
                                 struct.pack("<4h", 16384, -16384, 32767, -32767)),
                                (".wf_ph", "SHT_NOBITS", 0x1000, 256)],
                         arguments={"destination": "norax.elf", "waves": ""},
                         version={"target": "vandor"},
                         waveforms={"waveforms": ""}),
}


@pytest.fixture(scope="module")
def images(tmp_path_factory):
    folder = tmp_path_factory.mktemp("korl_program")
    subprocess.run([TOOL, str(folder)], check=True)
    return folder


def readelf_reads(path):
    readelf = subprocess.run(["readelf", "-h", "-S", "-l", "-W", path],
                             capture_output=True, text=True)
    assert readelf.returncode == 0 and readelf.stderr == ""
    assert os.path.getsize(path) % 4 == 0


@pytest.mark.parametrize("case", sorted(CASES))
def test_program_image(images, case):
    path = os.path.join(images, case + ".elf")
    want = CASES[case]
    readelf_reads(path)

    with open(path, "rb") as f:
        elf = ELFFile(f)
        assert elf.header.e_type == "ET_EXEC" and elf.header.e_entry == want["entry"]
        names = [s.name for s in elf.iter_sections()][2:]
        expected = [w[0] for w in want["waves"]] + [".text"] + [
            n for n in METADATA if n != ".required_sample_rate" or want["rate"]]
        assert names == expected

        for name, stype, addr, data in want["waves"]:
            hdr = elf.get_section_by_name(name).header
            assert (hdr.sh_type, hdr.sh_flags, hdr.sh_addr) == (stype, 2, addr), name
            if stype == "SHT_NOBITS":
                assert hdr.sh_size == data
            else:
                assert elf.get_section_by_name(name).data() == data, name

        text = elf.get_section_by_name(".text")
        assert text.data() == PROGRAM and text.header.sh_addr == want["entry"]
        segments = list(elf.iter_segments())
        assert len(segments) == len(want["waves"]) - sum(
            1 for w in want["waves"] if w[0].startswith(".dd_")) + 1
        last = segments[-1].header
        assert (last.p_vaddr, last.p_flags, last.p_align) == (want["entry"], 5, 64)

        for name in METADATA:
            section = elf.get_section_by_name(name)
            if section is None:
                continue
            assert (section.header.sh_addr, section.header.sh_flags,
                    section.header.sh_addralign) == (0, 0, 4), name
            assert not any(seg.section_in_segment(section) for seg in segments), name

        def data(name):
            return elf.get_section_by_name(name).data()

        assert data(".filename") == want["filename"]
        unpack = zlib.decompress if want.get("compressed") else bytes
        assert unpack(data(".c")) == SOURCE
        assert unpack(data(".asm")) == LISTING
        if want.get("compressed"):
            assert data(".c")[:1] == b"\x78"
        assert struct.unpack("<12I", data(".linenr")) == (0, 0, 1, 2, 1, 1, 2, 2, 2, 2, 4, 3)
        assert struct.unpack("<2I", data(".nodes")) == (7, 9)
        assert struct.unpack("<2I", data(".channels")) == (3, 1)
        if want["rate"]:
            assert struct.unpack("<f", data(".required_sample_rate"))[0] == want["rate"]
        assert data(".timing") == want["timing"]

        for name in (".waveforms", ".arguments", ".version_json"):
            assert data(name).endswith(b"}\n"), name
        assert json.loads(data(".waveforms")) == want["waveforms"]
        assert json.loads(data(".arguments")) == want["arguments"]
        assert list(json.loads(data(".arguments"))) == list(want["arguments"])

        packed, tag, bitstream, zero = struct.unpack("<I4sII", data(".version_bin"))
        assert (tag, bitstream, zero) == (want["tag"], want["bitstream"], 0)
        version = json.loads(data(".version_json"))
        assert version == dict({"compiler": str(packed), "bitstream": str(bitstream)},
                               **want["version"])
        assert list(version)[:3] == ["compiler", "target", "bitstream"]


PLAY_ONCE = b"wave w = ones(64);\nplayWave(w);\n"
NO_WAVEFORM = b"playZero(64);\nsetUserReg(0, 5);\n"
# Per core kind compiled by the library's compiler: entry, ".version_bin" tag
# and bitstream, target, source, and the played waveform's 64 samples of 1.0
# as the core encodes them (None: no waveform).
COMPILED = {
    "PLXLI": (0xD0000000, b"pell", 38322, "pellaro", PLAY_ONCE, struct.pack("<h", 32764) * 64),
    "NORAX": (0x80000000, b"vand", 69315, "vandor", PLAY_ONCE, struct.pack("<h", 32767) * 64),
    "PLXQA": (0xD0000000, b"pell", 38322, "pellaro", PLAY_ONCE, struct.pack("<h", 32764) * 64),
    "WMBQA": (0, b"ostr", 68491, "ostrand", NO_WAVEFORM, None),
    "WMBSG": (0, b"ostr", 68893, "ostrand", PLAY_ONCE, struct.pack("<h", 32767) * 64),
    "WMBQC": (0, b"ostr", 68893, "ostrand", PLAY_ONCE, struct.pack("<h", 32767) * 64),
}


@pytest.mark.parametrize("kind", sorted(COMPILED))
def test_compiled_image(images, kind):
    entry, tag, bitstream, target, source, samples = COMPILED[kind]
    path = os.path.join(images, "compiled_" + kind + ".elf")
    readelf_reads(path)

    with open(path, "rb") as f:
        elf = ELFFile(f)
        assert elf.elfclass == 32 and elf.little_endian
        assert elf.header.e_type == "ET_EXEC" and elf.header.e_entry == entry
        names = [s.name for s in elf.iter_sections()][2:]
        waves = [n for n in names if n.startswith((".wf_", ".dd_"))]
        assert names == waves + [".text"] + [n for n in METADATA
                                            if n != ".required_sample_rate"]

        def data(name):
            return elf.get_section_by_name(name).data()

        # Every instruction has its listing line and its line-table entry;
        # the program ends with an end word.
        text = data(".text")
        words = struct.unpack("<%dI" % (len(text) // 4), text)
        assert len(words) > 1 and words[-1] == 0
        assert data(".asm").count(b"\n") == len(words)
        linenr = struct.unpack("<%dI" % (len(data(".linenr")) // 4), data(".linenr"))
        assert linenr[0::4] == tuple(range(len(words))) == linenr[1::4]
        segments = [s.header for s in elf.iter_segments()]
        assert (segments[-1].p_vaddr, segments[-1].p_flags, segments[-1].p_align) == (entry, 5, 64)
        assert elf.get_section_by_name(".text").header.sh_addr == entry

        assert data(".c") == source
        index = json.loads(data(".waveforms"))
        if samples is None:
            assert index == {"waveforms": ""} and waves == []
        else:
            played = index["waveforms"]
            assert [(w["length"], w["channels"], w["function"]) for w in played] == [
                ("64", "1", "ones(64)")]
            wave = elf.get_section_by_name(".wf_" + played[0]["name"])
            assert wave.data() == samples
            assert any(s.section_in_segment(wave) and s.header.p_flags == 4
                       for s in elf.iter_segments())
        assert json.loads(data(".arguments")) == {"destination": path, "waves": ""}
        packed, got_tag, got_bitstream, zero = struct.unpack("<I4sII", data(".version_bin"))
        assert (got_tag, got_bitstream, zero) == (tag, bitstream, 0)
        assert json.loads(data(".version_json")) == {
            "compiler": str(packed), "target": target, "bitstream": str(bitstream)}
