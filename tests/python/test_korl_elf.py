"""ELF images of the Korl back end, read by readelf and pyelftools.

qvn_korl_elf_images (tests/tools/korl_elf_images.cpp) writes one image per
case; each is checked field by field against the values below.
"""

import os
import struct
import subprocess

import pytest
from elftools.elf.elffile import ELFFile

TOOL = os.path.join(os.environ.get("QVN_BUILD_DIR", ""), "tests", "tools",
                    "qvn_korl_elf_images")

PROGRAM = struct.pack("<3I", 0x11223344, 0xDEADBEEF, 1)
TEXT = (".text", "SHT_PROGBITS", 6, 64, 0x4000, PROGRAM)
# 0.5, -0.5, 1, -1: 16-bit words without markers, and 14-bit words with the
# markers 1, 2, 3, 0.
W1 = struct.pack("<4h", 16384, -16384, 32767, -32767)
W2 = struct.pack("<4h", 4096 * 4 + 1, -4096 * 4 + 2, 8191 * 4 + 3, -8191 * 4)


def plain(name, data):
    return (name, "SHT_PROGBITS", 0, 4, 0, data)


# Per image: ELF type, entry, sections after the first two as (name, type,
# flags, alignment, address, bytes or NOBITS size), segments as (flags,
# address, file size, memory size, alignment, section names).
CASES = {
    "text": ("ET_EXEC", 0x4000, [TEXT], [(5, 0x4000, 12, 12, 64, [".text"])]),
    "absolute": ("ET_EXEC", 0x4000, [
        (".wf_w1", "SHT_PROGBITS", 2, 32, 0, W1),
        (".dd_w2", "SHT_PROGBITS", 2, 32, 32, bytes(96)),
        (".wf_w2", "SHT_PROGBITS", 2, 32, 128, W2),
        (".wf_w3", "SHT_PROGBITS", 2, 32, 160, bytes(16)),
        TEXT,
        plain(".filename", b"absolute.korl"),
    ], [
        (4, 0, 8, 8, 32, [".wf_w1"]),
        (4, 32, 104, 104, 32, [".dd_w2", ".wf_w2"]),
        (4, 160, 16, 16, 32, [".wf_w3"]),
        (5, 0x4000, 12, 12, 64, [".text"]),
    ]),
    "mapped": ("ET_EXEC", 0x4000, [
        (".wf_w1", "SHT_PROGBITS", 2, 32, 0, W1),
        (".wf_ph", "SHT_NOBITS", 2, 32, 1024, 256),
        TEXT,
    ], [
        (4, 0, 8, 8, 32, [".wf_w1"]),
        (4, 1024, 0, 256, 32, [".wf_ph"]),
        (5, 0x4000, 12, 12, 64, [".text"]),
    ]),
    "plain": ("ET_EXEC", 0, [
        plain(".filename", b"plain.korl"),
        plain(".empty", b""),
        plain(".version_bin", b"\x01\x00\x02\x00"),
    ], []),
    "cache": ("ET_DYN", 0, [
        plain(".wave", b"wave1"),
        plain(".format", b"\x01\x00\x00\x00"),
        plain(".data", b"abcdefgh"),
    ], []),
}


@pytest.fixture(scope="module")
def images(tmp_path_factory):
    folder = tmp_path_factory.mktemp("korl_elf")
    subprocess.run([TOOL, str(folder)], check=True)
    return folder


@pytest.mark.parametrize("case", sorted(CASES))
def test_image(images, case):
    path = os.path.join(images, case + ".elf")
    etype, entry, sections, segments = CASES[case]

    readelf = subprocess.run(["readelf", "-h", "-S", "-l", "-W", path],
                             capture_output=True, text=True)
    assert readelf.returncode == 0
    assert readelf.stderr == ""

    with open(path, "rb") as f:
        elf = ELFFile(f)
        assert elf.elfclass == 32 and elf.little_endian
        h = elf.header
        assert h.e_ident.EI_OSABI == "ELFOSABI_SYSV"
        assert h.e_type == etype
        assert h.e_machine == "EM_NONE"
        assert h.e_version == "EV_CURRENT"
        assert h.e_entry == entry
        assert h.e_flags == 0

        found = list(elf.iter_sections())
        assert found[0].header.sh_type == "SHT_NULL"
        assert found[1].name == ".shstrtab"
        assert [s.name for s in found[2:]] == [s[0] for s in sections]
        for section, (name, stype, flags, align, addr, data) in zip(found[2:], sections):
            hdr = section.header
            assert (hdr.sh_type, hdr.sh_flags, hdr.sh_addralign, hdr.sh_addr) == \
                (stype, flags, align, addr), name
            if stype == "SHT_NOBITS":
                assert hdr.sh_size == data
            else:
                assert hdr.sh_size == len(data)
                assert section.data() == data, name

        found = list(elf.iter_segments())
        assert len(found) == len(segments)
        for segment, (flags, addr, filesz, memsz, align, names) in zip(found, segments):
            hdr = segment.header
            assert hdr.p_type == "PT_LOAD"
            assert (hdr.p_flags, hdr.p_vaddr, hdr.p_paddr, hdr.p_filesz, hdr.p_memsz,
                    hdr.p_align) == (flags, addr, addr, filesz, memsz, align)
            assert hdr.p_offset % align == addr % align
            inside = [s.name for s in elf.iter_sections()
                      if s.name and segment.section_in_segment(s)]
            assert inside == names
            # Each section lies where its segment puts its address.
            for name in names:
                s = elf.get_section_by_name(name).header
                assert s.sh_addr - addr == s.sh_offset - hdr.p_offset
