"""Machine words of the Korl assembler, decoded by a disassembler of our own.

qvn_korl_assemble (tests/tools/korl_assemble.cpp) assembles each program below
and prints its words and listing. The disassembler here knows only the word
formats of the instruction set; every word must decode to the mnemonic and
operands of the record it came from.
"""

import os
import re
import subprocess

import pytest

TOOL = os.path.join(os.environ.get("QVN_BUILD_DIR", ""), "tests", "tools",
                    "qvn_korl_assemble")

# Kind in bits 31-28 for the standard instructions.
STANDARD = {0x1: "prf", 0x2: "wvf", 0x4: "addi", 0x5: "addiu", 0x7: "andi",
            0x8: "andiu", 0x9: "ori", 0xA: "oriu", 0xB: "xnori", 0xC: "xnoriu",
            0xE: "wtrig"}
# Function number in bits 2-0 of kind 6.
REGISTER_OPS = ["addr", "subr", "andr", "orr", "xnorr", "ssl", "ssr", "xorr"]
# Kind in bits 31-24 and the operand fields of each.
EXTENDED = {0xF0: ("wprf", ""), 0xF1: ("wwvf", ""), 0xF2: ("cwvf", "v24"),
            0xF3: ("brz", "ra"), 0xF4: ("brnz", "ra"), 0xF5: ("brgz", "ra"),
            0xF6: ("st", "rv"), 0xF7: ("trap", ""), 0xF8: ("irpt", ""),
            0xF9: ("cwvfr", "r"), 0xFA: ("wvfe", "rv"), 0xFB: ("wvfei", "rv"),
            0xFC: ("wvfet", "rv"), 0xFD: ("wtrigi", "v5"), 0xFE: ("jmp", "a"),
            0xFF: ("sync", "")}


def disassemble(word):
    """(mnemonic, operands) of one word; operands as ("R", n) or ("V", n)."""
    if word == 0:
        return "end", []
    if word == 0x40000000:
        return "nop", []
    kind = word >> 28
    r1, r2, v20 = (word >> 24) & 0xF, (word >> 20) & 0xF, word & 0xFFFFF
    if kind == 0xD:
        assert r2 == 0
        return "ld", [("R", r1), ("V", v20)]
    if kind == 0x6:
        assert word & 0xFFFF8 == 0
        return REGISTER_OPS[word & 7], [("R", r1), ("R", r2)]
    if kind == 0x3:
        # "wvfs" keeps a flag in bit 24 with bits 27-25 zero, "wvfi" a register
        # in bits 27-24: the word alone does not tell them apart.
        return "wvfi|wvfs", [("F", r1), ("R", r2), ("V", v20)]
    if kind == 0xE:
        assert v20 == 0
        return "wtrig", [("R", r1), ("R", r2)]
    if kind in STANDARD:
        return STANDARD[kind], [("R", r1), ("R", r2), ("V", v20)]
    name, fields = EXTENDED[word >> 24]
    operands = {"": [], "r": [("R", r2)], "ra": [("R", r2), ("V", v20)],
                "rv": [("R", r2), ("V", v20)], "a": [("V", v20)],
                "v24": [("V", word & 0xFFFFFF)], "v5": [("V", word & 0x1F)]}[fields]
    unused = {"": 0xFFFFFF, "r": 0xFFFFF, "a": 0xF00000, "v24": 0,
              "v5": 0xFFFFE0}.get(fields, 0)
    assert word & unused == 0, hex(word)
    return name, operands


WIDTH = {"cwvf": 24, "wtrigi": 5}


def expected(record, labels):
    """(mnemonic, operands) that the record must encode to."""
    name, fields = record
    width = WIDTH.get(name, 20)
    operands = []
    for key, value in fields:
        if key in ("dest", "acc", "src"):
            operands.append(("R", value))
        elif key in ("imm", "lead"):
            operands.append(("V", value & ((1 << width) - 1)))
        elif key == "label":
            operands.append(("V", labels[value]))
    if name in ("wvfi", "wvfs"):
        first = operands[0][1]
        operands[0] = ("F", first if name == "wvfi" else first & 1)
        name = "wvfi|wvfs"
    if name == "nop":
        operands = []
    if name == "wwvfq":  # the same word as "wprf"
        name = "wprf"
    return name, operands


def line(record):
    name, fields = record
    return " ".join([name] + ["%s=%s" % field for field in fields])


def R(key, n):
    return (key, n)


# Programs written for this check: every mnemonic the builders emit and the
# rest of the table, registers R0 and R15, values at the field bounds and
# negative, labels before and after their branches and after the last word.
PROGRAMS = {
    "immediate": [
        ("addi", [R("dest", 3), R("src", 0), R("imm", -1)]),
        ("addi", [R("dest", 15), R("src", 15), R("imm", 0xFFFFF)]),
        ("addiu", [R("dest", 1), R("src", 1), R("imm", -524288)]),
        ("andi", [R("dest", 2), R("src", 3), R("imm", 0x7FFFF)]),
        ("andiu", [R("dest", 2), R("src", 3), R("imm", 1)]),
        ("ori", [R("dest", 4), R("src", 5), R("imm", -524287)]),
        ("oriu", [R("dest", 4), R("src", 5), R("imm", 4095)]),
        ("xnori", [R("dest", 6), R("src", 7), R("imm", 0)]),
        ("xnoriu", [R("dest", 6), R("src", 7), R("imm", 2)]),
    ],
    "registers": [
        ("addr", [R("acc", 1), R("src", 2)]),
        ("subr", [R("acc", 15), R("src", 0)]),
        ("andr", [R("acc", 3), R("src", 4)]),
        ("orr", [R("acc", 5), R("src", 6)]),
        ("xnorr", [R("acc", 7), R("src", 8)]),
        ("ssl", [R("acc", 9), R("src", 9)]),
        ("ssr", [R("acc", 10), R("src", 0)]),
        ("xorr", [R("acc", 11), R("src", 12)]),
        ("wtrig", [R("acc", 13), R("src", 13)]),
    ],
    "memory": [
        ("ld", [R("dest", 2), R("imm", 2000)]),
        ("ld", [R("dest", 15), R("imm", 0xFFFFF)]),
        ("st", [R("src", 1), R("imm", 1023)]),
        ("st", [R("src", 0), R("imm", 0)]),
        ("cwvf", [R("imm", 0x4FFFC0)]),
        ("cwvf", [R("imm", -1)]),
        ("cwvfr", [R("src", 14)]),
        ("wtrigi", [R("imm", 31)]),
        ("wtrigi", [R("imm", -1)]),
        ("trap", []), ("irpt", []), ("sync", []),
        ("end", []),
    ],
    "plays": [
        ("prf", [R("acc", 1), R("src", 2), R("imm", 64)]),
        ("wprf", []),
        ("wvf", [R("acc", 3), R("src", 0), R("imm", 0xFFFFF)]),
        ("wvfi", [R("acc", 15), R("src", 0), R("imm", 7)]),
        ("wvfs", [R("lead", 1), R("src", 2), R("imm", 5)]),
        ("wvfs", [R("lead", 0), R("src", 15), R("imm", -2)]),
        ("wvfe", [R("src", 4), R("imm", 100)]),
        ("wvfei", [R("src", 5), R("imm", 1)]),
        ("wvfet", [R("src", 6), R("imm", 2)]),
        ("wwvf", []),
        ("wwvfq", []),
        ("nop", []),
        ("nop", [R("dest", 3), R("imm", 9)]),
    ],
    "branches": [
        ("label", [R("label", "top")]),
        ("label", [R("label", "alias")]),
        ("addi", [R("dest", 1), R("src", 1), R("imm", -1)]),
        ("brgz", [R("src", 1), R("label", "top")]),
        ("brnz", [R("src", 2), R("label", "ahead")]),
        ("brz", [R("src", 0), R("label", "tail")]),
        ("label", [R("label", "ahead")]),
        ("jmp", [R("label", "alias")]),
        ("brz", [R("src", 15), R("label", "ahead")]),
        ("label", [R("label", "tail")]),
    ],
}


def assemble(records, start=0):
    text = "".join(line(r) + "\n" for r in records)
    run = subprocess.run([TOOL, hex(start)], input=text, capture_output=True,
                         text=True, check=True)
    out = run.stdout.splitlines()
    split = out.index("listing")
    return [int(w, 16) for w in out[1:split]], out[split + 1:]


@pytest.mark.parametrize("name", sorted(PROGRAMS))
def test_every_word_decodes_to_its_record(name):
    records = PROGRAMS[name]
    instructions = [r for r in records if r[0] != "label"]
    labels, count = {}, 0
    for record in records:
        if record[0] == "label":
            labels.setdefault(record[1][0][1], count)
        else:
            count += 1
    words, listing = assemble(records, start=0x100)
    end_appended = instructions[-1][0] != "end"
    assert len(words) == len(instructions) + end_appended
    for word, record in zip(words, instructions):
        assert disassemble(word) == expected(record, labels), (hex(word), record)
    if end_appended:
        assert words[-1] == 0

    # One line per word: address from the start, the word, the record's text;
    # a label line before the first label of an address.
    by_address = {}
    for label, address in labels.items():
        by_address.setdefault(address, label)
    lines = iter(listing)
    for index, word in enumerate(words):
        if index in by_address:
            assert next(lines) == by_address[index]
        text = next(lines)
        match = re.fullmatch(r"([0-9a-f]{8}): ([0-9a-f]{8}) \t(\S*)(.*)", text)
        assert match, text
        assert int(match.group(1), 16) == 0x100 + index
        assert int(match.group(2), 16) == word
        mnemonic = instructions[index][0] if index < len(instructions) else "end"
        # The shared word lists under the first name of the table.
        assert match.group(3) == {"wwvfq": "wprf"}.get(mnemonic, mnemonic)
    assert next(lines, None) is None


def test_errors_print_their_position_and_fail():
    records = [("label", [R("label", "a")]),
               ("addi", [R("dest", 16), R("src", 0), R("imm", 0x100000)]),
               ("st", [R("src", 1), R("imm", 1024)]),
               ("brz", [R("src", 1), R("label", "nowhere")])]
    run = subprocess.run([TOOL], input="".join(line(r) + "\n" for r in records),
                         capture_output=True, text=True)
    assert run.returncode == 1
    assert run.stderr == "Syntax error while assembling machine code\n"
    assert run.stdout == (
        "Assembler Error (line: 2): register does not exist\n"
        "Assembler Error (line: 2): value 1048576 is out of range for 20 bits\n"
        "Assembler Error (line: 3): user register does not exist, just 1024 "
        "registers available\n"
        "Assembler Error (line: 4): label 'nowhere' not found\n\n")
