"""Every Python example of the documentation (README.md, docs/) runs against the
simulated server, so an example that stops working fails here. The examples of
one document run in order in one namespace, as a reader follows them, against
a server started with the arguments of the document's own qvn-simserver
command; they reach it at 127.0.0.1:8004, and the test's server, which listens
on a free port, takes that number's place."""

import glob
import os
import re
import shlex
import signal
import sys
import traceback

import pytest

from simserver_process import SERVER, start_server, stop_server

SOURCE = os.environ.get("QVN_SOURCE_DIR", "")
BLOCK = re.compile(r"^```python\n(.*?)^```", re.DOTALL | re.MULTILINE)
# A command line of its own first, else one in the text.
SERVER_COMMANDS = [re.compile(r"^qvn-simserver( --.*)$", re.MULTILINE),
                   re.compile(r"`qvn-simserver( --[^`\n]*)`")]
DOCUMENTED_PORT = "8004"
# Generous on a loaded machine; an example that never ends fails here rather than hang the suite.
DOCUMENT_LIMIT_S = 300


def read(document):
    with open(os.path.join(SOURCE, document), encoding="utf-8") as f:
        return f.read()


def examples(document):
    """(first line in the document, code) of every Python block."""
    text = read(document)
    return [(text.count("\n", 0, m.start(1)) + 1, m.group(1)) for m in BLOCK.finditer(text)]


def server_arguments(document):
    """The arguments of the qvn-simserver command the document gives, without a port."""
    text = read(document)
    command = next(filter(None, (pattern.search(text) for pattern in SERVER_COMMANDS)), None)
    assert command, "%s does not say how to start the simulated server" % document
    words = shlex.split(command.group(1))
    if "--port" in words:
        at = words.index("--port")
        assert words[at + 1:at + 2] == [DOCUMENTED_PORT], "%s starts its server on another port" % document
        del words[at:at + 2]
    return words


DOCUMENTS = [d for d in ["README.md"] + sorted(os.path.relpath(p, SOURCE) for p in glob.glob(
    os.path.join(SOURCE, "docs", "*.md"))) if examples(d)]


@pytest.fixture
def port(document):
    process, port = start_server(*server_arguments(document))
    yield str(port)
    stop_server(process)


def test_the_guides_hold_examples():
    assert {"README.md", os.path.join("docs", "python.md")} <= set(DOCUMENTS)


@pytest.mark.parametrize("document", DOCUMENTS)
def test_every_example_runs(document, port, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    # Examples that start a server of their own run the command as an install provides it.
    monkeypatch.setenv("PATH", os.path.dirname(os.path.abspath(SERVER)) + os.pathsep + os.environ["PATH"])
    # The quick start takes host, port and device from its command line.
    monkeypatch.setattr(sys, "argv", ["example", "127.0.0.1", port, "dev2345"])
    namespace = {"__name__": "__main__"}

    def overdue(_signum, _frame):
        raise TimeoutError("the examples of %s ran past %d s" % (document, DOCUMENT_LIMIT_S))

    previous = signal.signal(signal.SIGALRM, overdue)
    signal.alarm(DOCUMENT_LIMIT_S)
    failure = None
    try:
        for line, code in examples(document):
            code = re.sub(r"\b%s\b" % DOCUMENTED_PORT, port, code)
            # Padded, so that the traceback names the document's own lines.
            program = compile("\n" * (line - 1) + code, os.path.join(SOURCE, document), "exec")
            try:
                exec(program, namespace)
            except Exception:
                failure = "the example of %s at line %d failed:\n%s" % (
                    document, line, traceback.format_exc())
                break
    finally:
        signal.alarm(0)
        signal.signal(signal.SIGALRM, previous)
    if failure:
        pytest.fail(failure, pytrace=False)


def test_the_quick_start_file_is_the_readmes_example():
    with open(os.path.join(SOURCE, "docs", "quickstart", "quickstart.py"), encoding="utf-8") as f:
        assert f.read() == examples("README.md")[0][1]


def test_a_type_checker_takes_the_quick_start_and_the_guides_examples(tmp_path, monkeypatch):
    # The stubs typed poll, read, get and getString as `object`, which mypy
    # refuses to index: the quick start and 13 lines of the guide failed it.
    mypy = pytest.importorskip("mypy.api")
    guide = tmp_path / "python_md.py"
    # The guide's examples run as one session: one module, each block at its own line.
    text = ""
    for line, code in examples(os.path.join("docs", "python.md")):
        text += "\n" * (line - 1 - text.count("\n")) + code
    guide.write_text(text)
    import qvn.core
    monkeypatch.setenv("MYPYPATH", os.path.dirname(os.path.dirname(qvn.core.__file__)))
    report, errors_text, status = mypy.run([
        "--no-incremental", "--cache-dir", str(tmp_path / "cache"), "--ignore-missing-imports",
        "--no-error-summary", os.path.join(SOURCE, "docs", "quickstart", "quickstart.py"), str(guide)])
    assert status == 0, report.replace(str(guide), "docs/python.md") + errors_text
