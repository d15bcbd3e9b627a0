// The submodule _tracing of qvn.core: Python access to the tracing objects
// of src/tracing. Arguments are converted here, before any state changes;
// attribute values only where they are recorded. None is refused where an
// object is expected.

#include "python/tracing_module.hpp"

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>

#include "python/typed_objects.hpp"
#include "tracing/tracing_state.hpp"

namespace py = pybind11;

namespace qvn::tracing::python {
namespace {

// str, then exactly bool, then int (64-bit; larger ones fail the call), then
// float; anything else has no attribute value.
std::optional<AttributeValue> toAttributeValue(py::handle value) {
  if (py::isinstance<py::str>(value)) {
    return value.cast<std::string>();
  }
  // bool is a subclass of int in Python, so this test has to come before the integer one;
  // otherwise True would be recorded as the integer 1.
  if (PyBool_Check(value.ptr())) {
    return value.cast<bool>();
  }
  if (PyLong_Check(value.ptr())) {
    // 2**63 - 1 still fits; 2**63 makes the cast throw and does not fall through to the float
    // case.
    return value.cast<std::int64_t>();
  }
  // Subclasses pass as well, so a numpy.float64 is accepted, while a numpy.float32 is not a Python
  // float and ends up without a value.
  if (PyFloat_Check(value.ptr())) {
    return value.cast<double>();
  }
  return std::nullopt;
}

// Entries whose key is not a str or whose value has no attribute value are
// skipped; of two entries with one key the first wins.
AttributeMap toAttributeMap(const py::dict& attributes) {
  AttributeMap converted;
  for (const auto& [key, value] : attributes) {
    if (!py::isinstance<py::str>(key)) {
      continue;
    }
    // An unsupported value drops only its own entry: {"a": 1, "b": None, 3: "x"} becomes a map
    // with just "a". An integer that is too large throws instead and loses the whole map.
    if (std::optional<AttributeValue> v = toAttributeValue(value)) {
      converted.emplace(key.cast<std::string>(), std::move(*v));
    }
  }
  return converted;
}

const AttributeMap& callDefaults(const py::module_& core) {
  // Built on the first call and kept for the life of the process, so a later change of
  // __commit_hash__ has no effect. Reading the attribute needs the interpreter lock; a module
  // without it contributes an empty string.
  static const AttributeMap defaults = callResourceDefaults(
      py::hasattr(core, "__commit_hash__") ? py::str(core.attr("__commit_hash__")).cast<std::string>()
                                           : std::string());
  return defaults;
}

// __exit__: the formatted traceback becomes the error status; the span ends
// and is detached also when formatting fails, whose error then propagates.
void exitSpan(Span& span, const py::object& type) {
  // Python passes None as the exception type when the with block ended normally, so the span is
  // left without an error text.
  if (type.is_none()) {
    span.exit(std::nullopt);
    return;
  }
  std::string text;
  try {
    // format_exc reads the exception being handled, which is still set while __exit__ runs; that
    // is why only the type is passed to this function.
    py::object formatted = py::module_::import("traceback").attr("format_exc")();
    text = py::isinstance<py::str>(formatted) ? formatted.cast<std::string>()
                                               : py::str(formatted).cast<std::string>();
  } catch (...) {
    span.end();
    throw;
  }
  span.exit(text);
}

// A no-op span looks at no value it is given: converting one could only
// fail where nothing is recorded.
template <class SpanClass>
constexpr bool kConvertsValues = !std::is_same_v<SpanClass, NoopSpan>;

// Gives both span classes the same Python methods. They are bound per concrete class, not once on
// Span, so that the choice to convert values is made at compile time.
template <class SpanClass, class Holder>
void defineSpanMethods(Holder& cls) {
  cls.def("end", [](SpanClass& span) { span.end(); })
      .def(
          "set_attribute",
          [](SpanClass& span, const std::string& name, py::handle value) {
            // For a no-op span the body compiles to nothing, so a value of any type is accepted,
            // even an integer too large for 64 bits.
            if constexpr (kConvertsValues<SpanClass>) {
              // An unsupported value arrives as an empty optional, and set_attribute decides what
              // to do with it.
              span.set_attribute(name, toAttributeValue(value));
            }
          },
          "Set span attribute.")
      .def(
          "add_event", [](SpanClass& span, const std::string& name) { span.add_event(name); },
          "Add event to the span.")
      .def(
          "add_event",
          [](SpanClass& span, const std::string& name, const py::dict& attributes) {
            // The argument must be a dict for this overload to match, also on a no-op span, but
            // there its entries are never looked at.
            if constexpr (kConvertsValues<SpanClass>) {
              span.add_event(name, toAttributeMap(attributes));
            }
          },
          "Add event to the span.")
      .def(
          "register_error", [](SpanClass& span, const std::string& message) { span.register_error(message); },
          "Register error to span.")
      .def(
          "__enter__", [](std::shared_ptr<SpanClass> span) { return span; }, "Enter")
      .def(
          "__exit__",
          [](SpanClass& span, const py::object& type, const py::object&, const py::object&) {
            // The binding returns nothing, so Python receives None, which is false, and an
            // exception from the with block continues to propagate.
            exitSpan(span, type);
          },
          "Exit");
}

// Converted only once the tracer records the span.
AttributeSource attributeSource(const py::dict& attributes) {
  // The capture holds a reference to the caller's dictionary, not a copy of its entries, so
  // changes made before the conversion are seen. Running, copying or destroying the source touches
  // Python objects and needs the interpreter lock.
  return [attributes] { return toAttributeMap(attributes); };
}

// pybind11 tries overloads of one name in the order they are defined, so the argument types must
// tell the four start_span forms apart.
template <class TracerClass, class Holder>
void defineTracerMethods(Holder& cls) {
  cls.def(
          "start_span",
          [](TracerClass& tracer, const std::string& name) {
            return tracer.start_span(name, nullptr, nullptr);
          },
          "Start span.")
      .def(
          "start_span",
          [](TracerClass& tracer, const std::string& name, const py::dict& attributes) {
            // With two arguments a dict selects this form; a Span does not convert to a dict, so
            // the call moves on to the overload with a parent.
            return tracer.start_span(name, attributeSource(attributes), nullptr);
          },
          "Start span.")
      .def(
          "start_span",
          [](TracerClass& tracer, const std::string& name, const std::shared_ptr<Span>& parent) {
            // An explicit None matches none of the overloads, so start_span("a", None) raises
            // TypeError; a caller without a parent has to leave the argument out.
            return tracer.start_span(name, nullptr, parent);
          },
          "Start span.", py::arg("name"), py::arg("parent").none(false))
      .def(
          "start_span",
          [](TracerClass& tracer, const std::string& name, const py::dict& attributes,
             const std::shared_ptr<Span>& parent) {
            return tracer.start_span(name, attributeSource(attributes), parent);
          },
          "Start span.", py::arg("name"), py::arg("attributes"), py::arg("parent").none(false))
      .def(
          "get_current_span", [](TracerClass& tracer) { return tracer.get_current_span(); },
          "Get current active span.");
}

}  // namespace

// A base class has to be registered before the classes derived from it, because pybind11 looks the
// base up when it creates the derived type. Keep that order when adding exporters, processors or
// spans.
void addTracingSubmodule(py::module_& core) {
  py::module_ m = core.def_submodule("_tracing", "Tracing module.");

  // Registered without a constructor, so Python code can pass such objects around but cannot
  // create a bare SpanExporter; the same goes for SpanProcessor and Span.
  py::class_<SpanExporter, std::shared_ptr<SpanExporter>>(m, "SpanExporter", "Span exporter interface.");
  py::class_<GrpcExporter, SpanExporter, std::shared_ptr<GrpcExporter>>(m, "GrpcExporter",
                                                                         "gRPC span exporter.")
      .def(py::init([](const std::string& host, std::uint16_t port) {
             // A port outside 0 to 65535 already fails the argument conversion, so create is not
             // reached.
             return GrpcExporter::create(host, port);
           }),
           py::arg("host"), py::arg("port"));
  py::class_<OstreamExporter, SpanExporter, std::shared_ptr<OstreamExporter>>(m, "OstreamExporter",
                                                                               "OS stream exporter.")
      .def(py::init([] { return OstreamExporter::create(); }))
      .def("read_traces", &OstreamExporter::readTraces, "Read trace data.")
      .def("clear_traces", &OstreamExporter::clearTraces, "Clear trace data.");

  py::class_<SpanProcessor, std::shared_ptr<SpanProcessor>>(m, "SpanProcessor", "Span processor interface.");
  py::class_<BatchSpanProcessor, SpanProcessor, std::shared_ptr<BatchSpanProcessor>>(
      m, "BatchSpanProcessor", "Batch span processor.")
      .def(py::init([](const std::shared_ptr<SpanExporter>& exporter, std::uint16_t numSpans,
                       std::uint16_t exportDelayMillis, std::uint16_t maxBatchSize) {
             // The three numbers are unsigned 16-bit, so the export delay can be at most 65535 ms,
             // a little over 65 seconds; larger or negative values are refused as arguments.
             return BatchSpanProcessor::create(exporter, numSpans, exportDelayMillis, maxBatchSize);
           }),
           py::arg("exporter").none(false), py::arg("num_spans"), py::arg("export_delay_millis"),
           py::arg("max_batch_size"));

  py::class_<Span, std::shared_ptr<Span>>(m, "Span", "Span interface.");
  py::class_<NoopSpan, Span, std::shared_ptr<NoopSpan>> noopSpan(m, "NoopSpan", "TelemetrySpan class.");
  defineSpanMethods<NoopSpan>(noopSpan);
  py::class_<NoopTracer, std::shared_ptr<NoopTracer>> noopTracer(m, "NoopTracer",
                                                                "TelemetryTracer class.");
  // A no-op tracer keeps no name or version.
  noopTracer.def(py::init([](const std::string&) { return NoopTracer::create(); }))
      .def(py::init([](const std::string&, const std::string&) { return NoopTracer::create(); }));
  defineTracerMethods<NoopTracer>(noopTracer);
  py::class_<TelemetrySpan, Span, std::shared_ptr<TelemetrySpan>> telemetrySpan(m, "TelemetrySpan",
                                                                               "TelemetrySpan class.");
  defineSpanMethods<TelemetrySpan>(telemetrySpan);
  // Neither tracer class is registered with a base, so Python sees two unrelated types and
  // get_tracer must hand out the concrete one.
  py::class_<TelemetryTracer, std::shared_ptr<TelemetryTracer>> telemetryTracer(
      m, "TelemetryTracer", "TelemetryTracer class.");
  telemetryTracer.def(py::init([](const std::string& name) { return TelemetryTracer::create(name); }))
      .def(py::init([](const std::string& name, const std::string& version) {
        return TelemetryTracer::create(name, version);
      }));
  defineTracerMethods<TelemetryTracer>(telemetryTracer);

  m.def("enable_tracing", [] { TracingState::instance().enableTracing(); });
  m.def("disable_tracing", [] { TracingState::instance().disableTracing(); });
  // The guard gives up the interpreter lock while the body runs, so other Python threads can go on
  // during a flush or shutdown that takes long.
  m.def("force_flush", [] { TracingState::instance().forceFlush(); },
        py::call_guard<py::gil_scoped_release>());
  m.def("shutdown", [] { TracingState::instance().shutdown(); }, py::call_guard<py::gil_scoped_release>());
  m.def(
      "configure",
      [core](const py::dict& resource, const std::shared_ptr<SpanProcessor>& exporter, bool debug,
             bool mergeAttributes) {
        // Conversion errors surface here, before the tracing state is touched.
        const AttributeMap attributes = toAttributeMap(resource);
        const AttributeMap& defaults = callDefaults(core);
        // From here on only C++ data is used: the attributes are converted and the defaults live
        // in a static. The two lines above work on Python objects and must stay ahead of the
        // release.
        py::gil_scoped_release release;
        TracingState::instance().configure(attributes, exporter, debug, mergeAttributes, defaults);
      },
      py::arg("resource"), py::arg("exporter").none(false), py::arg("debug") = false,
      py::arg("merge_attributes") = false);
  m.def(
      "get_tracer",
      [](const std::string& name, const std::string& version) -> qvn::python::AnyTracer {
        const std::shared_ptr<Tracer> tracer = TracingState::instance().getTracer(name, version);
        if (auto telemetry = std::dynamic_pointer_cast<TelemetryTracer>(tracer)) {
          return py::cast(telemetry);
        }
        // Relies on getTracer returning one of the two registered classes; the static cast checks
        // nothing, so a further Tracer subclass needs its own branch before this line.
        return py::cast(std::static_pointer_cast<NoopTracer>(tracer));
      },
      py::arg("name"), py::arg("version") = "");
}

}  // namespace qvn::tracing::python
