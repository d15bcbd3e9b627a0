"""The spans that qvDAQServer records around its own calls, read back through
OstreamExporter. The tracing states are process-wide, so every scenario runs
in a fresh interpreter against one simulated server and prints one JSON
document."""

import json
import os
import re
import subprocess
import sys
import textwrap

import pytest

from simserver_process import start_server, stop_server

PRELUDE = textwrap.dedent("""
    import json, os, threading
    import numpy as np
    import qvn.core as core
    from qvn.core import _tracing as t

    FREQ = "/dev2345/oscs/0/freq"
    ORDER = "/dev2345/demods/0/order"
    ROTATION = "/dev2345/qas/0/rotations/0"
    PROGRAM = "/dev2345/awgs/0/sequencer/program"
    WAVE = "/dev2345/awgs/0/waveform/waves/0"
    SAMPLE = "/dev2345/demods/0/sample"
    PORT = int(os.environ["SIMSERVER_PORT"])

    def spans(exporter):
        t.force_flush()
        return [json.loads(line) for line in exporter.read_traces().splitlines()]

    def configure(debug):
        exporter = t.OstreamExporter()
        t.configure({"service.name": "user"}, t.BatchSpanProcessor(exporter, 2048, 5000, 512),
                    debug=debug)
        return exporter

    def attempt(call):
        try:
            call()
            return None
        except Exception as e:
            return type(e).__name__
""")


@pytest.fixture(scope="module")
def port():
    process, port = start_server()
    yield port
    stop_server(process)


def scenario(port, body):
    build_dir = os.environ.get("QVN_BUILD_DIR")
    assert build_dir, "QVN_BUILD_DIR must name the build folder"
    env = dict(os.environ, PYTHONPATH=build_dir, SIMSERVER_PORT=str(port))
    result = subprocess.run([sys.executable, "-W", "ignore", "-c", PRELUDE + textwrap.dedent(body)],
                            env=env, capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stderr
    return json.loads(result.stdout)


# Each call records exactly one span of this name; calls that the simulated
# server refuses still record theirs.
TRACED = [
    ("core.qvDAQServer('127.0.0.1', PORT)", "__init__"),
    ("core.qvDAQServer('127.0.0.1', PORT, 6)", "__init__"),
    ("d.listNodes('/dev2345/oscs', recursive=True)", "listNodes"),
    ("d.listNodesJSON('/dev2345/oscs/0/freq')", "listNodesJSON"),
    ("d.getDouble(FREQ)", "getDouble"),
    ("d.getComplex(ROTATION)", "getComplex"),
    ("d.getInt(ORDER)", "getInt"),
    ("d.getByte(PROGRAM)", "getByte"),
    ("d.getString(PROGRAM)", "getString"),
    ("d.getStringUnicode(PROGRAM)", "getString"),
    ("d.subscribe([SAMPLE])", "subscribe"),
    ("d.unsubscribe(SAMPLE)", "unsubscribe"),
    ("d.getAsEvent(FREQ)", "getAsEvent"),
    ("d.syncSetDouble(FREQ, 2.0)", "syncSetDouble"),
    ("d.syncSetInt(ORDER, 3)", "syncSetInt"),
    ("d.syncSetString(PROGRAM, 'p')", "syncSetString"),
    ("d.setDouble(FREQ, 2.5)", "setDouble"),
    ("d.setComplex(ROTATION, 1 + 2j)", "setComplex"),
    ("d.setInt(ORDER, 4)", "setInt"),
    ("d.setByte(PROGRAM, 'b')", "setByte"),
    ("d.setString(PROGRAM, 's')", "setString"),
    ("d.setVector(WAVE, np.zeros(4))", "setVector"),
    ("d.set([(FREQ, 3.0), (ORDER, 2)])", "set"),
    ("d.get(FREQ, flat=True)", "get"),
    ("d.flush()", "flush"),
    ("d.sync()", "sync"),
    ("d.getSample(SAMPLE)", "getSample"),
    ("d.getDIO('/dev2345/dios/0/input')", "getDIO"),
    ("d.getAuxInSample('/dev2345/auxins/0/sample')", "getAuxInSample"),
    ("d.poll(0.01, 10)", "poll"),
    ("d.connectDevice('dev2345', '1GbE')", "connectDevice"),
    ("d.getDouble('/dev2345/no/such/node')", "getDouble"),
]

UNTRACED = [
    "d.version()", "d.revision()", "d.asyncSetDouble(FREQ, 1.0)", "d.asyncSetInt(ORDER, 2)",
    "d.asyncSetString(PROGRAM, 'a')", "d.asyncGetAsEvent(FREQ)", "d.setDeprecated([(FREQ, 1.0)])",
    "d.getList(FREQ)", "d.echoDevice('dev2345')", "d.pollEvent(1)", "d.getConnectionAPILevel()",
    "d.api_level", "d.host", "d.port", "d.update()", "d.getDebugLogpath()", "d.connect()",
    "d.disconnectDevice('dev9999')", "d.disconnect()",
]


def test_traced_calls_record_one_span_each_and_others_none(port):
    out = scenario(port, f"""
        d = core.qvDAQServer("127.0.0.1", PORT, 6)
        exporter = configure(True)
        failures = {{}}
        for i, code in enumerate({[code for code, _ in TRACED]!r}):
            failures[i] = attempt(lambda: eval(code))
        for code in {UNTRACED!r}:
            attempt(lambda: eval(code))
        print(json.dumps({{"spans": spans(exporter), "failures": failures,
                          "commit": core.__commit_hash__}}))
    """)
    recorded = out["spans"]
    assert [s["name"] for s in recorded] == [f"qvDAQServer.{name}()" for _, name in TRACED]
    # The last call raises; its span carries no error.
    assert out["failures"][str(len(TRACED) - 1)] is not None
    for span in recorded:
        assert span["scope"] == {"name": "qvn.core", "version": ""}
        assert span["status"] == "Unset" and span["status_description"] == ""
        assert span["parent_span_id"] == "" and span["attributes"] == {} and span["events"] == []
        resource = span["resource"]
        assert {k: resource[k] for k in ("service.name", "service.namespace", "service.commitHash")} == {
            "service.name": "orvion", "service.namespace": "qvn", "service.commitHash": out["commit"]}
        assert re.fullmatch(r"\d+\.\d+", resource["service.version"])


def test_parents_follow_the_active_span_of_the_thread(port):
    out = scenario(port, """
        d = core.qvDAQServer("127.0.0.1", PORT, 6)
        exporter = configure(True)
        d.set(FREQ, 1.5)
        d.set(ORDER, 2)
        other = threading.Thread(target=lambda: d.getInt(ORDER))
        with t.get_tracer("user").start_span("outer"):
            d.getDouble(FREQ)
            other.start()
            other.join()
        print(json.dumps(spans(exporter)))
    """)
    by_name = {}
    for span in out:
        by_name.setdefault(span["name"], []).append(span)
    outer_set, int_set = by_name["qvDAQServer.set()"]
    (double,) = by_name["qvDAQServer.setDouble()"]
    (typed_int,) = by_name["qvDAQServer.setInt()"]
    assert double["parent_span_id"] == outer_set["span_id"]
    assert double["trace_id"] == outer_set["trace_id"]
    assert typed_int["parent_span_id"] == int_set["span_id"]
    assert outer_set["parent_span_id"] == int_set["parent_span_id"] == ""
    # Across the two providers, within the with block's thread only.
    (outer,) = by_name["outer"]
    (inside,) = by_name["qvDAQServer.getDouble()"]
    (threaded,) = by_name["qvDAQServer.getInt()"]
    assert inside["parent_span_id"] == outer["span_id"] and inside["trace_id"] == outer["trace_id"]
    assert threaded["parent_span_id"] == "" and threaded["trace_id"] != outer["trace_id"]


def test_no_call_span_before_configure_or_without_debug(port):
    out = scenario(port, """
        d = core.qvDAQServer("127.0.0.1", PORT, 6)
        d.getDouble(FREQ)
        exporter = configure(False)
        with t.get_tracer("user").start_span("outer"):
            d.getDouble(FREQ)
            d.set(FREQ, 1.5)
        t.disable_tracing()
        t.enable_tracing()
        d.getInt(ORDER)
        print(json.dumps([s["name"] for s in spans(exporter)]))
    """)
    assert out == ["outer"]


def test_disable_and_enable_switch_call_spans(port):
    out = scenario(port, """
        d = core.qvDAQServer("127.0.0.1", PORT, 6)
        exporter = configure(True)
        t.disable_tracing()
        d.getDouble(FREQ)
        t.enable_tracing()
        d.getInt(ORDER)
        print(json.dumps([s["name"] for s in spans(exporter)]))
    """)
    assert out == ["qvDAQServer.getInt()"]
