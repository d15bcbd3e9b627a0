"""The _tracing submodule of qvn.core, through OstreamExporter.

The tracing states are process-wide and cannot be reset, so every scenario
runs in a fresh interpreter; it prints one JSON document that the test
checks."""

import json
import os
import subprocess
import sys
import textwrap

PRELUDE = textwrap.dedent("""
    import json, sys
    from qvn.core import _tracing as t

    def spans(exporter):
        return [json.loads(line) for line in exporter.read_traces().splitlines()]

    def processor(exporter):
        return t.BatchSpanProcessor(exporter, 2048, 5000, 512)
""")


def scenario(body):
    build_dir = os.environ.get("QVN_BUILD_DIR")
    assert build_dir, "QVN_BUILD_DIR must name the build folder"
    env = dict(os.environ, PYTHONPATH=build_dir)
    result = subprocess.run([sys.executable, "-c", PRELUDE + textwrap.dedent(body)], env=env,
                            capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stderr
    return json.loads(result.stdout)


def test_everything_is_noop_before_configure():
    out = scenario("""
        a, b = t.get_tracer("a"), t.get_tracer("b", "2")
        span = a.start_span("x", {"k": 1})
        with span as entered:
            entered.set_attribute("k", 1)
            entered.add_event("e")
            entered.add_event("e", {"k": 1})
            entered.register_error("bad")
        span.end()
        t.enable_tracing()
        t.force_flush()
        t.shutdown()
        print(json.dumps({
            "same_tracer": a is b, "noop": type(a).__name__, "span": type(span).__name__,
            "same_span": span is b.start_span("y") is entered is a.get_current_span(),
            "still_noop": type(t.get_tracer("c")).__name__,
        }))
    """)
    assert out == {"same_tracer": True, "noop": "NoopTracer", "span": "NoopSpan",
                   "same_span": True, "still_noop": "NoopTracer"}


def test_spans_attributes_and_events_reach_the_stream():
    out = scenario("""
        exporter = t.OstreamExporter()
        t.configure({"service.name": "x", "k": 1, 2: "skipped"}, processor(exporter))
        tracer = t.get_tracer("a", "1")
        span = tracer.start_span("s", {1: 2, "k": None, "n": 3})
        span.set_attribute("list", [1, 2])
        span.set_attribute("none", None)
        span.set_attribute("flag", True)
        span.set_attribute("ratio", 0.25)
        span.set_attribute("text", "t")
        span.set_attribute("big", 2**63 - 1)
        span.add_event("plain")
        span.add_event("with", {"i": 4, "b": b"x"})
        span.end()
        t.force_flush()
        recorded = spans(exporter)
        exporter.clear_traces()
        print(json.dumps({"tracer": type(tracer).__name__, "spans": recorded,
                          "cleared": exporter.read_traces()}))
    """)
    assert out["tracer"] == "TelemetryTracer"
    (span,) = out["spans"]
    assert span["name"] == "s"
    assert span["attributes"] == {"n": 3, "flag": True, "ratio": 0.25, "text": "t",
                                  "big": 2**63 - 1}
    assert [e["name"] for e in span["events"]] == ["plain", "with"]
    assert span["events"][1]["attributes"] == {"i": 4}
    assert span["resource"]["service.name"] == "x" and span["resource"]["k"] == 1
    assert span["scope"] == {"name": "a", "version": "1"}
    assert out["cleared"] == ""


def test_attribute_conversion_errors_and_refused_arguments():
    out = scenario("""
        errors = {}
        def attempt(name, call):
            try:
                call()
                errors[name] = None
            except Exception as e:
                errors[name] = type(e).__name__
        exporter = t.OstreamExporter()
        attempt("port", lambda: t.GrpcExporter("h", -1))
        attempt("port_high", lambda: t.GrpcExporter("h", 65536))
        attempt("num_spans", lambda: t.BatchSpanProcessor(exporter, 70000, 5000, 512))
        attempt("none_exporter", lambda: t.BatchSpanProcessor(None, 1, 1, 1))
        attempt("none_processor", lambda: t.configure({}, None))
        attempt("abstract", lambda: t.SpanExporter())
        t.configure({}, processor(exporter))
        tracer = t.get_tracer("a")
        attempt("none_parent", lambda: tracer.start_span("x", None))
        span = tracer.start_span("s")
        attempt("huge_int", lambda: span.set_attribute("k", 2**64))
        span.end()
        # A failing resource leaves the earlier configuration whole.
        attempt("huge_resource", lambda: t.configure({"k": 2**64}, processor(t.OstreamExporter()), True))
        tracer.start_span("after").end()
        t.force_flush()
        print(json.dumps({"errors": errors, "names": [s["name"] for s in spans(exporter)]}))
    """)
    assert out["errors"] == {"port": "TypeError", "port_high": "TypeError", "num_spans": "TypeError",
                             "none_exporter": "TypeError", "none_processor": "TypeError",
                             "abstract": "TypeError", "none_parent": "TypeError",
                             "huge_int": "RuntimeError", "huge_resource": "RuntimeError"}
    assert out["names"] == ["s", "after"]


def test_a_raising_with_block_records_the_traceback_and_ends_the_span():
    out = scenario("""
        exporter = t.OstreamExporter()
        t.configure({}, processor(exporter))
        tracer = t.get_tracer("a")
        try:
            with tracer.start_span("failing") as span:
                raise ValueError("broken probe")
        except ValueError:
            raised = True
        after = tracer.start_span("after")
        after.end()
        # A failing format_exc still ends and detaches the span; its error propagates.
        import traceback
        def broken():
            raise KeyError("no format")
        traceback.format_exc = broken
        try:
            with tracer.start_span("unformatted"):
                raise ValueError("x")
        except KeyError:
            propagated = True
        last = tracer.start_span("last")
        last.end()
        t.force_flush()
        print(json.dumps({"raised": raised, "propagated": propagated, "spans": spans(exporter)}))
    """)
    assert out["raised"] and out["propagated"]
    by_name = {s["name"]: s for s in out["spans"]}
    assert set(by_name) == {"failing", "after", "unformatted", "last"}
    failing = by_name["failing"]
    assert failing["status"] == "Error"
    assert "Traceback" in failing["status_description"]
    assert "ValueError: broken probe" in failing["status_description"]
    assert by_name["after"]["parent_span_id"] == ""
    assert by_name["last"]["parent_span_id"] == ""


def test_parent_rules_and_current_span():
    out = scenario("""
        exporter = t.OstreamExporter()
        t.configure({}, processor(exporter))
        tracer = t.get_tracer("a")
        with tracer.start_span("outer") as outer:
            noop_parent = tracer.start_span("noop_parent", t.NoopTracer("n").start_span("p"))
            noop_parent.end()
            current = tracer.get_current_span()
            current_type = type(current).__name__
            del current
        explicit = tracer.start_span("explicit", {"k": 1}, outer)
        explicit.end()
        root = tracer.start_span("root")
        root.end()
        t.force_flush()
        print(json.dumps({"current": current_type, "spans": spans(exporter)}))
    """)
    by_name = {s["name"]: s for s in out["spans"]}
    outer = by_name["outer"]
    assert out["current"] == "TelemetrySpan"
    assert by_name["noop_parent"]["parent_span_id"] == outer["span_id"]
    assert by_name["explicit"]["parent_span_id"] == outer["span_id"]
    assert by_name["explicit"]["attributes"] == {"k": 1}
    assert by_name["root"]["parent_span_id"] == ""
    assert by_name["root"]["trace_id"] != outer["trace_id"]


def test_disable_enable_shutdown_and_reconfigure():
    out = scenario("""
        first = t.OstreamExporter()
        t.configure({}, processor(first))
        tracer = t.get_tracer("a")
        t.disable_tracing()
        disabled = type(tracer.start_span("x")).__name__
        disabled_tracer = type(t.get_tracer("b")).__name__
        t.shutdown()
        t.enable_tracing()
        enabled = type(tracer.start_span("y")).__name__
        second = t.OstreamExporter()
        t.configure({"service.name": "second"}, processor(second))
        tracer.start_span("z").end()
        t.force_flush()
        t.shutdown()
        after_shutdown = type(t.get_tracer("c")).__name__
        print(json.dumps({
            "disabled": disabled, "disabled_tracer": disabled_tracer, "enabled": enabled,
            "first": [s["name"] for s in spans(first)],
            "second": [(s["name"], s["resource"]["service.name"]) for s in spans(second)],
            "after_shutdown": after_shutdown,
        }))
    """)
    assert out["disabled"] == "NoopSpan"
    assert out["disabled_tracer"] == "NoopTracer"
    assert out["enabled"] == "TelemetrySpan"
    # The first provider exported what it held when the second replaced it.
    assert out["first"] == ["y"]
    assert out["second"] == [["z", "second"]]
    assert out["after_shutdown"] == "NoopTracer"


def test_merge_attributes_for_the_call_resource():
    out = scenario("""
        exporter = t.OstreamExporter()
        t.configure({"service.name": "x", "k": 1}, processor(exporter), debug=True,
                    merge_attributes=True)
        t.get_tracer("a").start_span("user").end()
        t.force_flush()
        print(json.dumps(spans(exporter)))
    """)
    (user,) = out
    assert user["resource"]["service.name"] == "x" and user["resource"]["k"] == 1



# Attribute values that no span can hold, given to every call that takes one.
UNCONVERTIBLE_CALLS = {
    "start_span": "tracer.start_span('x', {'k': 2**64})",
    "start_span with parent": "tracer.start_span('x', {'k': 2**64}, span)",
    "set_attribute": "span.set_attribute('k', 2**64)",
    "add_event": "span.add_event('e', {'k': 2**64})",
}
CAST_ERROR = "RuntimeError"
# The error per call of UNCONVERTIBLE_CALLS, in its order, for the tracer and
# span of each state: only where the value would be recorded. A span started
# while enabled records whatever the switch says later.
UNCONVERTIBLE_OUTCOMES = {
    "before configure": [None, None, None, None],
    "no-op tracer": [None, None, None, None],
    "enabled": [CAST_ERROR] * 4,
    "disabled": [None, None, None, None],
    "started, then disabled": [None, None, CAST_ERROR, CAST_ERROR],
}


def test_values_are_converted_only_where_a_span_records():
    out = scenario("""
        calls = %r
        outcomes = {}
        def attempt(state, tracer, span):
            outcomes[state] = []
            for call in calls.values():
                try:
                    eval(call, {"tracer": tracer, "span": span})
                    outcomes[state].append(None)
                except Exception as e:
                    outcomes[state].append(type(e).__name__)
        tracer = t.get_tracer("a")
        attempt("before configure", tracer, tracer.start_span("s"))
        exporter = t.OstreamExporter()
        t.configure({}, processor(exporter))
        attempt("no-op tracer", t.NoopTracer("n"), t.NoopTracer("n").start_span("s"))
        tracer = t.get_tracer("a")
        started = tracer.start_span("started")
        attempt("enabled", tracer, started)
        t.disable_tracing()
        attempt("disabled", tracer, tracer.start_span("s"))
        attempt("started, then disabled", tracer, started)
        started.end()
        t.enable_tracing()
        t.force_flush()
        print(json.dumps({"outcomes": outcomes, "names": [s["name"] for s in spans(exporter)]}))
    """ % UNCONVERTIBLE_CALLS)
    assert out["outcomes"] == UNCONVERTIBLE_OUTCOMES
    # A span whose attributes failed to convert was never started.
    assert out["names"] == ["started"]
