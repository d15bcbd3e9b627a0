#pragma once

#include <type_traits>
#include <utility>

#include <pybind11/pybind11.h>

// Python objects that state what they hold in the signatures help() shows and
// the type stubs are written from: a bare dict, list or object would leave a
// type checker with nothing it can index or call.

namespace qvn::python {

namespace py = pybind11;

// Base (py::object, py::dict, py::list, py::tuple) under the type text of
// Name::text. A value of another kind is converted as Base converts it;
// arguments of a py::object base take any object, as before.
template <class Base, class Name>
class Typed : public Base {
 public:
  using Base::Base;
  Typed() = default;
  Typed(Base value) : Base(std::move(value)) {}

  static bool check_(py::handle h) {
    if constexpr (std::is_same_v<Base, py::object>) {
      return h.ptr() != nullptr;
    } else {
      return Base::check_(h);
    }
  }
};

#define QVN_TYPE_NAME(Tag, Text)                                      \
  struct Tag {                                                        \
    static constexpr auto text = py::detail::const_name(Text);       \
  }

namespace names {
QVN_TYPE_NAME(Tree, "dict[str, Any]");
QVN_TYPE_NAME(Sample, "dict[str, numpy.ndarray]");
QVN_TYPE_NAME(Texts, "list[str]");
QVN_TYPE_NAME(Pairs, "list[list[Any]]");
QVN_TYPE_NAME(Text, "str | bytes");
QVN_TYPE_NAME(Compiled, "tuple[bytes, dict[str, Any]]");
QVN_TYPE_NAME(Options, "str | bytes | Iterable[str | bytes]");
QVN_TYPE_NAME(Paths, "str | bytes | Sequence[str | bytes]");
QVN_TYPE_NAME(NodeValue, "int | float | complex | str | bytes | numpy.generic | numpy.ndarray");
QVN_TYPE_NAME(Vector, "numpy.ndarray | bytes | str");
QVN_TYPE_NAME(Tracer, "qvn.core._tracing.TelemetryTracer | qvn.core._tracing.NoopTracer");
QVN_TYPE_NAME(SetItems, "Sequence[tuple[str | Sequence[str], Any] | list[Any]]");
}  // namespace names

#undef QVN_TYPE_NAME

// Results.
using TreeDict = Typed<py::dict, names::Tree>;          // nodes, module results, events, properties
using SampleDict = Typed<py::dict, names::Sample>;      // one sample: one-element arrays by field
using TextList = Typed<py::list, names::Texts>;         // listings
using PairList = Typed<py::list, names::Pairs>;         // [path, value] pairs
using TextValue = Typed<py::object, names::Text>;       // bytes when the text is not UTF-8
using CompiledImage = Typed<py::tuple, names::Compiled>;
using AnyTracer = Typed<py::object, names::Tracer>;
// Arguments.
using OptionList = Typed<py::object, names::Options>;
using PathList = Typed<py::object, names::Paths>;
using NodeValue = Typed<py::object, names::NodeValue>;
using VectorData = Typed<py::object, names::Vector>;
using SetItems = Typed<py::object, names::SetItems>;

}  // namespace qvn::python

namespace pybind11::detail {
template <class Base, class Name>
struct handle_type_name<qvn::python::Typed<Base, Name>> {
  static constexpr auto name = Name::text;
};
}  // namespace pybind11::detail
