"""One-shot compilation of Korl programs without a server: qvAPICompileKorl of
libqvn.so through ctypes and compile_korl of qvn.core. Images are read back
with readelf and pyelftools, the JSON texts with Python's json module."""

import ctypes
import io
import json
import os
import re
import struct
import subprocess
import sys
import textwrap

import numpy as np
import pytest
from elftools.elf.elffile import ELFFile

BUILD = os.environ.get("QVN_BUILD_DIR", "")
LIBRARY = os.path.join(BUILD, "src", "api", "c", "libqvn.so")

PLAY = "wave w = zeros(64);\nplayWave(w);\nwait(10);\n"
MISSING = "playWave(nothing);\n"
GRP_SIZE = 0x80000000
STANDARD_SIZE = 0x10000000


class CompileResult(ctypes.Structure):
    _fields_ = [("elf", ctypes.POINTER(ctypes.c_uint8)), ("elfSize", ctypes.c_uint32),
                ("reserved", ctypes.c_uint32), ("json", ctypes.c_char_p)]


@pytest.fixture(scope="module")
def api():
    library = ctypes.CDLL(LIBRARY)
    result = ctypes.POINTER(CompileResult)
    library.qvAPIAllocateCompileResult.restype = result
    library.qvAPIDeallocateCompileResult.argtypes = [result]
    library.qvAPIDeallocateCompileResult.restype = None
    library.qvAPICompileKorl.argtypes = [ctypes.c_char_p, ctypes.c_char_p, ctypes.c_char_p,
                                         ctypes.c_uint32, ctypes.c_char_p, result]
    return library


@pytest.fixture
def record(api):
    made = api.qvAPIAllocateCompileResult()
    assert made and not made.contents.elf and made.contents.elfSize == 0
    yield made
    api.qvAPIDeallocateCompileResult(made)


def image_of(record):
    return ctypes.string_at(record.contents.elf, record.contents.elfSize)


def check_image(image, tmp_path):
    assert len(image) % 4 == 0
    elf = ELFFile(io.BytesIO(image))
    assert elf.elfclass == 32 and elf.little_endian and elf.get_section_by_name(".text")
    path = tmp_path / "program.elf"
    path.write_bytes(image)
    done = subprocess.run(["readelf", "-h", "-S", "-W", str(path)], capture_output=True, text=True)
    assert done.returncode == 0 and not done.stderr, done.stderr
    assert "ELF32" in done.stdout and ".text" in done.stdout


def test_c_compiles_into_an_image_and_a_reused_record_takes_the_failure(api, record, tmp_path):
    assert api.qvAPICompileKorl(PLAY.encode(), b"plxli", None, 0, None, record) == 0
    image = image_of(record)
    check_image(image, tmp_path)
    assert record.contents.json == b'{"messages":"","maxelfsize":268435456}'
    # Null options and parameters stand for "" and "{}".
    explicit = api.qvAPIAllocateCompileResult()
    assert api.qvAPICompileKorl(PLAY.encode(), b"PLXLI", b"", 0, b"{}", explicit) == 0
    assert image_of(explicit) == image
    api.qvAPIDeallocateCompileResult(explicit)

    for parameters, start in [(b"[]", "Error: Sequencer keyword arguments must be a valid JSON"),
                              (b'{"sequencer": 1}', "Error: 'sequencer' must be one of")]:
        assert api.qvAPICompileKorl(PLAY.encode(), b"plxli", None, 0, parameters, record) == 0x801F
        assert not record.contents.elf and record.contents.elfSize == 0
        assert json.loads(record.contents.json)["messages"].startswith(start)
    assert api.qvAPICompileKorl(MISSING.encode(), b"plxli", None, 0, None, record) == 0x8000
    assert not record.contents.elf and record.contents.elfSize == 0
    assert json.loads(record.contents.json)["messages"].startswith(
        "Error: Compilation failed: Compiler Error (line: 1): tried to access unknown variable "
        "'nothing'\n")
    # A message quoting bytes that are no UTF-8 still gives JSON.
    unreadable = b'wave w = zeros(64);\nplayWave(w, "\xfe");\n'
    assert api.qvAPICompileKorl(unreadable, b"plxli", None, 0, None, record) == 0x8000
    assert json.loads(record.contents.json)["messages"].endswith("waveform '\ufffd' does not exist\n")


def test_c_refuses_null_code_device_or_record_touching_nothing(api, record):
    assert api.qvAPICompileKorl(PLAY.encode(), b"plxli", None, 0, None, record) == 0
    before = (ctypes.addressof(record.contents.elf.contents), record.contents.elfSize,
              record.contents.json)
    assert api.qvAPICompileKorl(None, b"plxli", None, 0, None, record) == 0x801F
    assert api.qvAPICompileKorl(PLAY.encode(), None, None, 0, None, record) == 0x801F
    assert api.qvAPICompileKorl(PLAY.encode(), b"plxli", None, 0, None, None) == 0x801F
    assert (ctypes.addressof(record.contents.elf.contents), record.contents.elfSize,
            record.contents.json) == before
    api.qvAPIDeallocateCompileResult(None)


@pytest.fixture(scope="module")
def core():
    import qvn.core
    return qvn.core


def norax_size(core, options, **kwargs):
    return core.compile_korl(PLAY, "NORAX8", options, samplerate=2.4e9, **kwargs)[1]["maxelfsize"]


@pytest.mark.parametrize("options, size", [
    ("grp", GRP_SIZE),
    ("mem\ngrp", GRP_SIZE),
    (["grp"], GRP_SIZE),
    (("mem", "grp"), GRP_SIZE),
    (np.array(["mem", "grp"]), GRP_SIZE),
    ([], STANDARD_SIZE),
    ("", STANDARD_SIZE),
])
def test_options_reach_the_device_type(core, options, size):
    assert norax_size(core, options) == size


def test_options_default_to_none_and_items_split_at_line_feeds(core):
    assert core.compile_korl(PLAY, "NORAX8", samplerate=2.4e9)[1]["maxelfsize"] == STANDARD_SIZE
    # A string is one text; items are separate lines.
    for options, unknown in [("grp xy", "'GRP XY'"), (["grp", "xy"], "'XY'"),
                             (np.array(["grp", "xy"]), "'XY'"), (["gr", "p"], "'GR'")]:
        with pytest.raises(core.errors.CoreError, match=unknown):
            norax_size(core, options)
    with pytest.raises(TypeError):
        core.compile_korl(PLAY, "PLXLI", 5)
    with pytest.raises(RuntimeError):
        core.compile_korl(PLAY, "PLXLI", [1, 2])


def test_keyword_arguments_arrive_as_one_json_object(core):
    # Without keywords "{}" arrives: the mandatory rate is missing.
    with pytest.raises(core.errors.InvalidArgumentError, match="'samplerate' is mandatory"):
        core.compile_korl(PLAY, "NORAX8")
    with pytest.raises(core.errors.InvalidArgumentError, match="floating point") as raised:
        core.compile_korl(PLAY, "NORAX8", samplerate=2400000000)
    assert raised.value.code == 0x801F
    elf, extra = core.compile_korl(PLAY, "norax8", "", 1, samplerate=2.4e9, sequencer="Auto",
                                   filename="named.elf")
    assert extra == {"messages": "", "maxelfsize": STANDARD_SIZE}
    section = ELFFile(io.BytesIO(elf)).get_section_by_name(".filename")
    assert section is not None and b"named.elf" in section.data()
    with pytest.raises(core.errors.InvalidArgumentError, match="'sequencer' must be one of"):
        core.compile_korl(PLAY, "PLXLI", sequencer="both")
    with pytest.raises(TypeError):
        core.compile_korl(PLAY, "PLXLI", samplerate=object())
    with pytest.raises(TypeError):
        core.compile_korl(PLAY, "PLXLI", index=-1)


def test_the_image_and_messages_come_back(core, tmp_path):
    elf, extra = core.compile_korl(PLAY.encode(), b"plxli")
    check_image(elf, tmp_path)
    elf, extra = core.compile_korl("wave w = zeros(60);\nplayWave(w);\n", "PLXLI")
    assert extra["messages"].startswith("Warning (line: 2): waveform")
    with pytest.raises(core.errors.CoreError) as raised:
        core.compile_korl(MISSING, "PLXLI")
    assert str(raised.value).startswith(
        "Compilation failed: Compiler Error (line: 1): tried to access unknown variable 'nothing'")
    assert raised.value.code == 0x8000


def section_of(image, name):
    return ELFFile(io.BytesIO(image)).get_section_by_name(name).data()


def test_the_sync_preamble_belongs_to_no_source_line(core):
    # The preamble took the line of the program's last play.
    elf, _ = core.compile_korl("var n = 3;\nwave w = zeros(64);\nplayWave(w);\n", "PLXLI")
    linenr = section_of(elf, ".linenr")
    table = struct.unpack("<%dI" % (len(linenr) // 4), linenr)
    lines = table[3::4]
    words = struct.unpack("<%dI" % (len(section_of(elf, ".text")) // 4), section_of(elf, ".text"))
    assert len(lines) == len(words)
    assert lines[:2] == (0, 0)
    assert set(lines[2:]) - {0} <= {1, 3} and 3 in lines


def test_a_negative_argument_keeps_its_sign_in_the_waveform_index(core):
    elf, _ = core.compile_korl("playWave(rect(64, -0.77));\n", "PLXLI")
    index = json.loads(section_of(elf, ".waveforms"))
    assert [w["function"] for w in index["waveforms"]] == ["rect(64, -0.77)"]


# Unplayed placeholders escaped as RuntimeError without a line; zeros took
# the memory first and ended in "std::bad_alloc". The child bounds its memory.
OVERSIZED = """
    import json
    import qvn.core as core
    bound_memory()
    failures = []
    for device, kwargs in [("PLXLI", {}), ("NORAX8", {"samplerate": 2.4e9}), ("WMBSG8", {}),
                           ("WMBQA4", {})]:
        for wave in ["placeholder(4000000000)", "zeros(4000000000)", "zeros(2e9)",
                     "zeros(300000000)", "ramp(300000000, 0, 1)"]:
            try:
                core.compile_korl("var n = 1;\\nwave w = %s;\\n" % wave, device, **kwargs)
                failures.append([wave, "compiled"])
            except core.errors.CoreError as e:
                failures.append([wave, e.code, str(e)])
    print(json.dumps(failures))
"""

# Beyond the device's waveform memory, or within it but beyond the samples
# the compiler generates for one waveform.
BEYOND_MEMORY = r"does not fit the waveform memory of '\d+' samples"
BEYOND_BOUND = (r"waveform of '\d+' samples exceeds the compiler's bound of '268435456' "
                r"generated samples per waveform")


def test_oversized_waves_fail_at_their_line_before_taking_memory():
    expected = {"placeholder(4000000000)": BEYOND_MEMORY, "zeros(4000000000)": BEYOND_MEMORY,
                # Within the memory of some devices only.
                "zeros(2e9)": "(?:%s|%s)" % (BEYOND_MEMORY, BEYOND_BOUND),
                "zeros(300000000)": BEYOND_BOUND, "ramp(300000000, 0, 1)": BEYOND_BOUND}
    for wave, *outcome in run_python(OVERSIZED):
        assert outcome != ["compiled"], wave
        code, text = outcome
        assert code == 0x8000
        assert re.search(r"\(line: 2\): .*" + expected[wave], text), text


def test_an_empty_wave_file_fails_naming_the_file(core, tmp_path):
    (tmp_path / "empty.csv").write_text("% nothing but a comment\n\n")
    with pytest.raises(core.errors.CoreError, match=r"\(line: 1\): CSV file '.*empty.csv' "
                       r"holds no samples"):
        core.compile_korl("playWave(\"empty\");\n", "PLXLI", wavepath=str(tmp_path))


# A flood of empty statements took a tree slot and a shared pointer each and
# formatted its warning once per statement: 10 MB of ';' took 17 s and more
# than 500 MB. The child measures how far its own peak memory grows.
EMPTY_STATEMENTS = """
    import json, resource
    import qvn.core as core
    program = "var x = 1;\\n" + (";" * 63 + "\\n") * 65536 + "x = 2;\\n"
    core.compile_korl("var y = 0;\\n;\\n", "PLXLI")
    before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    _, extra = core.compile_korl(program, "PLXLI")
    grown = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before
    print(json.dumps([extra["messages"], grown, sanitized]))
"""


def test_four_megabytes_of_empty_statements_warn_once_in_little_memory():
    messages, grown_kib, sanitized = run_python(EMPTY_STATEMENTS)
    assert len(messages.splitlines()) == 1, messages
    assert messages.startswith("Warning (line: ") and messages.rstrip().endswith(
        "): broken or empty statement list detected"), messages
    # The text and its working copies take about 45 MB here; a sanitizer's
    # shadow and held-back memory grow with them, beyond any such bound.
    assert sanitized or grown_kib < 100 * 1024, grown_kib


# Bounds the child's memory to 6 GB: its address space, or in a sanitizer
# build, where the sanitizer's shadow memory alone exceeds that, the size of
# any one allocation (the sanitizer's options, set by run_python).
BOUND_MEMORY = """
    import ctypes, resource
    sanitized = hasattr(ctypes.CDLL(None), "__sanitizer_print_stack_trace")
    def bound_memory():
        if not sanitized:
            resource.setrlimit(resource.RLIMIT_AS, (6 << 30, 6 << 30))
"""


def run_python(body):
    env = dict(os.environ, PYTHONPATH=BUILD)
    for options in ("ASAN_OPTIONS", "TSAN_OPTIONS"):
        env[options] = env.get(options, "") + ":max_allocation_size_mb=6144"
    body = textwrap.dedent(BOUND_MEMORY) + textwrap.dedent(body)
    done = subprocess.run([sys.executable, "-c", body], env=env,
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout)


# The other thread can take the interpreter only when the compiling thread
# gives it up: the switch interval is far longer than the test.
OTHER_THREAD = """
    import json, sys, threading, _thread
    import qvn.core as core
    # Takes long to evaluate; the unknown name at its end makes it fail.
    PROGRAM = ("var x = 0;\\n" + "".join(f"x = x + {{i % 7}};\\n" for i in range({lines}))
               + "playWave(nothing);\\n")
    go = threading.Event()
    seen = []
    def other():
        go.wait()
        seen.append(compiling)
        {action}
    thread = threading.Thread(target=other)
    thread.start()
    sys.setswitchinterval(1000)
    compiling = True
    go.set()
    outcome = None
    try:
        core.compile_korl(PROGRAM, "PLXLI")
    except KeyboardInterrupt as e:
        outcome = "interrupted" if e.__context__ is None else "late"
    except core.errors.CoreError:
        outcome = "failed"
    compiling = False
    thread.join()
    print(json.dumps({{"seen": seen, "outcome": outcome}}))
"""


def test_another_thread_runs_during_a_compile():
    out = run_python(OTHER_THREAD.format(lines=2000, action="pass"))
    assert out == {"seen": [True], "outcome": "failed"}


def test_ctrl_c_ends_a_compile_with_keyboard_interrupt():
    # Unless the compile stops, its error would come first.
    out = run_python(OTHER_THREAD.format(lines=20000, action="_thread.interrupt_main()"))
    assert out == {"seen": [True], "outcome": "interrupted"}


# A legal program at the nesting limit needs more stack than a small thread
# stack holds: the compile ended the interpreter with SIGSEGV there. The
# child bounds its own memory; run_python bounds its time.
SMALL_STACK = """
    import json, threading
    import qvn.core as core
    bound_memory()
    threading.stack_size(512 * 1024)
    programs = ["var y = " + "-(" * 497 + "1" + ")" * 497 + ";\\n",
                "var x = getDIO();\\n" + "while (x == 1) {\\n" * 450 + "x = 0;\\n" + "}\\n" * 450]
    outcome = []
    def compile():
        for program in programs:
            try:
                core.compile_korl(program, "PLXLI")
                outcome.append("compiled")
            except core.errors.CoreError as e:
                outcome.append(str(e))
    thread = threading.Thread(target=compile)
    thread.start()
    thread.join()
    print(json.dumps(outcome))
"""


def test_deep_programs_compile_on_threads_with_small_stacks():
    negations, loops = run_python(SMALL_STACK)
    assert negations == "compiled"
    # The loops compile to the end, where the assembler finds them too long.
    assert loops.startswith("Compilation failed: Compiler Error: program is too large"), loops


def test_ctrl_c_ends_the_making_of_a_long_wave():
    out = run_python(OTHER_THREAD.replace('"var x = 0;', '"wave w = zeros(30000000);\\nvar x = 0;')
                     .format(lines=200, action="_thread.interrupt_main()"))
    assert out == {"seen": [True], "outcome": "interrupted"}


SPANS = """
    import json
    import qvn.core as core
    from qvn.core import _tracing as t
    exporter = t.OstreamExporter()
    t.configure({{"service.name": "user"}}, t.BatchSpanProcessor(exporter, 2048, 5000, 512), debug={debug})
    core.compile_korl({program!r}, "norax8", ["grp"], 2, samplerate=2.4e9)
    try:
        core.compile_korl("playWave(nothing);", "plxli")
    except core.errors.CoreError:
        pass
    t.force_flush()
    print(json.dumps([json.loads(line) for line in exporter.read_traces().splitlines()]))
"""


def test_each_compile_records_one_span_with_its_arguments():
    spans = run_python(SPANS.format(debug=True, program=PLAY))
    assert [s["name"] for s in spans] == ["compile_korl()"] * 2
    assert spans[0]["scope"]["name"] == "qvn.core"
    assert spans[0]["attributes"] == {
        "compileKorl.korlCode.sizeBytes": len(PLAY.encode()),
        "compileKorl.device.type": "norax8",
        "compileKorl.device.awgCore": 2,
        "compileKorl.options": "['grp']",
        "compileKorl.kwargs": "{'samplerate': 2400000000.0}",
    }
    assert spans[1]["attributes"]["compileKorl.options"] == ""
    assert spans[1]["attributes"]["compileKorl.kwargs"] == "{}"
    assert run_python(SPANS.format(debug=False, program=PLAY)) == []
