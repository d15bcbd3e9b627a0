"""The API command log replayed.

qvn_command_log_replay (tests/tools/command_log_replay.cpp) runs one table of
commands through a client session on the simulated server with every command
logged, once per style, and writes the table as the Python dialect calls it.
The Python log runs against a stub qvn.core that records every call; the
MATLAB, .NET and plain logs are read by a literal tokenizer of their own."""

import json
import math
import os
import re
import subprocess
import textwrap

import pytest

STUB = '''
import atexit, json, math, os

calls = []


class VectorStandIn:
    def __init__(self, name):
        self.name = name


def encode(value):
    if isinstance(value, bool):
        return value
    if isinstance(value, float) and not math.isfinite(value):
        return {"float": repr(value)}
    if isinstance(value, complex):
        return {"complex": [encode(value.real), encode(value.imag)]}
    if isinstance(value, VectorStandIn):
        return {"vector": value.name}
    if isinstance(value, (list, tuple)):
        return [encode(v) for v in value]
    return value


class qvDAQServer:
    def __init__(self, *args):
        calls.append(["qvDAQServer", encode(args)])

    def __getattr__(self, name):
        def call(*args):
            calls.append([name, encode(args)])
        return call


@atexit.register
def dump():
    with open(os.environ["QVN_STUB_CALLS"], "w") as out:
        json.dump(calls, out)
'''

RUNNER = '''
import runpy, sys
from qvn.core import VectorStandIn
names = sys.argv[2:]
runpy.run_path(sys.argv[1], init_globals={n: VectorStandIn(n) for n in names})
'''


@pytest.fixture(scope="module")
def replay(tmp_path_factory):
    build_dir = os.environ.get("QVN_BUILD_DIR")
    assert build_dir, "QVN_BUILD_DIR must name the build folder"
    folder = tmp_path_factory.mktemp("command_log")
    program = os.path.join(build_dir, "tests", "tools", "qvn_command_log_replay")
    subprocess.run([program, str(folder)], check=True, timeout=120)
    table = json.loads((folder / "commands.json").read_text())
    logs = {name: (folder / name).read_text(encoding="utf-8") for name in table["logs"]}
    return folder, table, logs


def test_only_the_device_connect_fails(replay):
    _, table, _ = replay
    assert [f["name"] for f in table["failures"]] == ["connectDevice"], table["failures"]


def vector_names(value):
    if isinstance(value, dict) and "vector" in value:
        yield value["vector"]
    elif isinstance(value, list):
        for item in value:
            yield from vector_names(item)


def test_python_log_makes_the_same_calls(replay):
    folder, table, logs = replay
    stub = folder / "stub"
    (stub / "qvn").mkdir(parents=True)
    (stub / "qvn" / "__init__.py").write_text("")
    (stub / "qvn" / "core.py").write_text(STUB)
    calls_file = folder / "calls.json"
    env = {"PYTHONPATH": str(stub), "QVN_STUB_CALLS": str(calls_file), "PATH": os.environ["PATH"]}
    names = sorted(set(vector_names(table["commands"])))
    subprocess.run(
        ["/usr/bin/python3", "-c", RUNNER, str(folder / "log_python.py"), *names],
        check=True, env=env, timeout=60,
    )
    calls = json.loads(calls_file.read_text())
    expected = [["qvDAQServer", [table["host"], table["port"], table["level"]]]]
    expected += [[name, args] for name, args in table["commands"]]
    assert calls == expected


# ---- Literal tokenizers ----

NUMBER = re.compile(r"\d+(\.\d*)?([eE][+-]?\d+)?|\.\d+([eE][+-]?\d+)?")
IDENTIFIER = re.compile(r"[A-Za-z_][A-Za-z0-9_.]*")
SPECIALS = {
    "Inf": math.inf, "NaN": math.nan, "double.PositiveInfinity": math.inf,
    "double.NegativeInfinity": -math.inf, "double.NaN": math.nan,
}
ESCAPES = {"n": "\n", "r": "\r", "t": "\t", "\\": "\\", '"': '"', "'": "'", "0": "\0"}


class Unclosed(Exception):
    pass


def backslash_literal(line, i, mark):
    """The decoded literal starting at line[i] == mark, and the index after it."""
    out, j = [], i + 1
    while True:
        if j >= len(line):
            raise Unclosed(line)
        c = line[j]
        if c == mark:
            return "".join(out), j + 1
        if c == "\\":
            e = line[j + 1]
            if e in ESCAPES:
                out.append(ESCAPES[e])
                j += 2
            elif e in "xu":
                width = 2 if e == "x" else 4
                out.append(chr(int(line[j + 2 : j + 2 + width], 16)))
                j += 2 + width
            else:
                raise AssertionError(f"unknown escape in {line!r}")
        else:
            out.append(c)
            j += 1


def matlab_literal(line, i):
    out, j = [], i + 1
    while True:
        if j >= len(line):
            raise Unclosed(line)
        if line[j] == "'":
            if line[j + 1 : j + 2] == "'":
                out.append("'")
                j += 2
                continue
            return "".join(out), j + 1
        out.append(line[j])
        j += 1


def scan(line, dialect):
    """Tokens of the code part of one line: (kind, value) with kinds str,
    num, imag, id and punct; the comment is dropped."""
    tokens, i = [], 0
    while i < len(line):
        c = line[i]
        if c in " \t":
            i += 1
        elif (dialect == "matlab" and c == "%") or (
            dialect == "dotnet" and (line.startswith("//", i) or c == "#")
        ):
            break
        elif dialect == "matlab" and c == "'":
            value, i = matlab_literal(line, i)
            tokens.append(("str", value))
        elif dialect == "dotnet" and c == '"':
            value, i = backslash_literal(line, i, '"')
            tokens.append(("str", value))
        elif NUMBER.match(line, i):
            m = NUMBER.match(line, i)
            i = m.end()
            if line[i : i + 1] in ("i", "j"):
                tokens.append(("imag", float(m.group())))
                i += 1
            else:
                tokens.append(("num", float(m.group())))
        elif IDENTIFIER.match(line, i):
            m = IDENTIFIER.match(line, i)
            tokens.append(("id", m.group()))
            i = m.end()
        else:
            tokens.append(("punct", c))
            i += 1
    return merge_matlab_concatenations(tokens) if dialect == "matlab" else tokens


def merge_matlab_concatenations(tokens):
    """['a', char(10), 'b'] -> one text."""
    out, i = [], 0
    while i < len(tokens):
        if tokens[i] == ("punct", "["):
            text, j, ok = [], i + 1, True
            while ok and j < len(tokens):
                if tokens[j][0] == "str":
                    text.append(tokens[j][1])
                    j += 1
                elif tokens[j] == ("id", "char") and tokens[j + 1] == ("punct", "("):
                    text.append(chr(int(tokens[j + 2][1])))
                    j += 4
                else:
                    ok = False
                if ok and tokens[j] == ("punct", "]"):
                    out.append(("str", "".join(text)))
                    i = j + 1
                    break
                if ok and tokens[j] != ("punct", ","):
                    ok = False
                j += 1
            if ok:
                continue
        out.append(tokens[i])
        i += 1
    return out


def values(tokens):
    """Texts and numbers of the tokens, signs applied."""
    out, sign = [], 1
    for kind, value in tokens:
        if kind == "punct" and value == "-":
            sign = -sign
            continue
        if kind in ("num", "imag"):
            out.append(sign * value)
        elif kind == "id" and value in SPECIALS:
            out.append(sign * SPECIALS[value])
        elif kind == "str":
            out.append(value)
        sign = 1
    return out


def telnet_values(tokens):
    out = []
    for token in tokens[2 if tokens[0] == "#" else 1 :]:
        if token == "+":
            continue
        try:
            out.append(float(token[:-1] if token.endswith("i") else token))
        except ValueError:
            out.append(token)
    return out


def flat(value, traced=False, digits=9):
    """The values of a command in order. Traced: as the plain trace writes
    them, vectors by name, doubles with nine significant digits and complex
    parts with six."""
    if isinstance(value, dict):
        if "float" in value:
            return [float(value["float"])]
        if "complex" in value:
            return [x for part in value["complex"] for x in flat(part, traced, 6)]
        return [value["vector"]] if traced else []
    if isinstance(value, list):
        return [x for item in value for x in flat(item, traced, digits)]
    if traced and isinstance(value, float):
        return [float("%.*g" % (digits, value))]
    return [value]


def same(found, expected):
    assert len(found) == len(expected), (found, expected)
    for f, e in zip(found, expected):
        if isinstance(e, str):
            assert f == e, (found, expected)
        else:
            assert isinstance(f, float) and (f == e or (math.isnan(f) and math.isnan(e))), (
                found, expected)


HEADER_LINES = {"log_telnet.txt": 2, "log_matlab.m": 2, "log_dotnet.cs": 3}


def command_lines(text, name):
    """Lines of the commands after header and connect line, each transaction's
    continuation lines joined to its first."""
    lines = text.split("\n")
    assert lines[-1] == "", "the log ends with a line feed"
    logical = []
    for line in lines[HEADER_LINES[name] : -1]:
        if line.startswith(" " * 9 + "["):
            logical[-1].append(line)
        else:
            logical.append([line])
    return logical


@pytest.mark.parametrize("name,dialect", [("log_matlab.m", "matlab"), ("log_dotnet.cs", "dotnet")])
def test_matlab_and_dotnet_logs_are_one_closed_statement_a_line(replay, name, dialect):
    _, table, logs = replay
    lines = command_lines(logs[name], name)
    assert len(lines) == len(table["commands"])
    for physical, (command, args) in zip(lines, table["commands"]):
        for line in physical:
            tokens = scan(line, dialect)
            depth = 0
            for kind, value in tokens:
                depth += {"(": 1, "[": 1, ")": -1, "]": -1}.get(value, 0) if kind == "punct" else 0
                assert depth >= 0, line
            assert depth == 0, line
            semicolons = [t for t in tokens if t == ("punct", ";")]
            assert semicolons == ([tokens[-1]] if semicolons else []), line
        if command == "set":
            continue  # written in the unknown-code comment outside the Python dialect
        tokens = scan(physical[0], dialect)
        assert tokens[-1] == ("punct", ";"), physical
        found = values(tokens)
        expected = flat(args)
        same(found, [command] + expected if dialect == "matlab" else expected)


def test_plain_log_writes_texts_as_they_are_and_short_numbers(replay):
    # The plain trace is read, not replayed: texts go in bare, without quotes
    # or escapes, even where they hold blanks and line feeds, and numbers in
    # their short forms.
    _, table, logs = replay
    log = logs["log_telnet.txt"]
    texts = {}
    for command, args in table["commands"]:
        if command in ("setString", "setByte"):
            line = f"set {args[0]} {args[1]}\n"
            assert line in log, line
            texts[args[1]] = f"text{len(texts)}"
            log = log.replace(line, f"set {args[0]} {texts[args[1]]}\n")
    lines = command_lines(log, "log_telnet.txt")
    assert len(lines) == len(table["commands"])
    for physical, (command, args) in zip(lines, table["commands"]):
        if command != "set":
            expected = [texts.get(a, a) for a in flat(args, traced=True)]
            same(telnet_values(physical[0].split()), expected)
