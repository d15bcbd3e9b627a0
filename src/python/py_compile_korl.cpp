#include "python/py_compile_korl.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "api/compile_korl.hpp"
#include "foundation/threading/interruption.hpp"
#include "python/call_spans.hpp"
#include "python/session_holder.hpp"

namespace py = pybind11;

namespace qvn::python {
namespace {

// Lets Ctrl-C end a compilation: the compiler asks between its steps, and
// the check runs the signal handlers at most every 50 ms. The compiler
// turns whatever its callback throws into an error of the program, so the
// answer is a plain "stop", remembered.
class SignalsStopCompile : public CancelCallback {
 public:
  bool isCancelled() override {
    if (!stopped_) {
      try {
        threading::checkInterruption();
      } catch (const threading::InterruptedException&) {
        stopped_ = true;
      }
    }
    return stopped_;
  }

  bool stopped() const { return stopped_; }

 private:
  bool stopped_ = false;
};

// One text of options: a string as it is, else every item followed by "\n".
// NumPy arrays of strings are iterated although they convert to a string.
std::string optionsText(const py::handle& options) {
  const bool array = py::hasattr(options, "ndim") && options.attr("ndim").cast<long>() != 0;
  if (!array && (py::isinstance<py::str>(options) || py::isinstance<py::bytes>(options))) {
    return options.cast<std::string>();
  }
  std::string text;
  for (const py::handle item : options) {
    text += item.cast<std::string>();
    text += '\n';
  }
  return text;
}

std::pair<std::string, std::string> compileWithoutLock(const std::string& code,
                                                        const std::string& devtype,
                                                        const std::string& options,
                                                        std::uint64_t index,
                                                        const std::string& keywords) {
  InterpreterLockReleased release;
  SignalsEndWaits signals;
  const auto stop = std::make_shared<SignalsStopCompile>();
  std::pair<std::string, std::string> compiled;
  try {
    compiled = compileKorl(code, devtype, options, index, keywords, {{}, stop});
  } catch (const std::exception&) {
    if (!stop->stopped()) throw;
  }
  if (stop->stopped()) {
    BOOST_THROW_EXCEPTION(threading::InterruptedException("The compilation was interrupted."));
  }
  return compiled;
}

py::tuple compileKorlBinding(const std::string& code, const std::string& devtype,
                             const py::object& options, std::uint64_t index,
                             const py::kwargs& kwargs) {
  const std::string optionsShown = py::str(options).cast<std::string>();
  const std::string kwargsShown = py::str(py::handle(kwargs)).cast<std::string>();
  const tracing::python::CallAttributes attributes = {
      {"compileKorl.korlCode.sizeBytes", static_cast<std::int64_t>(code.size())},
      {"compileKorl.device.type", devtype},
      {"compileKorl.device.awgCore", static_cast<std::int64_t>(index)},
      {"compileKorl.options", optionsShown},
      {"compileKorl.kwargs", kwargsShown},
  };
  const CallSpan span = tracing::python::startCallSpan("qvn.core", "compile_korl()", attributes);
  const std::string text = optionsText(options);
  const py::module_ json = py::module_::import("json");
  const std::string keywords = json.attr("dumps")(kwargs).cast<std::string>();
  const std::pair<std::string, std::string> compiled =
      compileWithoutLock(code, devtype, text, index, keywords);
  py::object extra = json.attr("loads")(py::str(compiled.second));
  return py::make_tuple(py::bytes(compiled.first), std::move(extra));
}

}  // namespace

void addCompileKorl(py::module_& module) {
  module.def("compile_korl", &compileKorlBinding, py::arg("code"), py::arg("devtype"),
             py::arg("options") = "", py::arg("index") = 0,
             "Compiles a Korl sequencer program for one AWG core of a device type, without a "
             "connection.\n\n"
             "code: the program text. devtype: the device model, such as 'PLXLI'. options: the "
             "device's installed options as one text separated by line feeds, or an iterable of "
             "option names. index: the AWG core. Keyword arguments (sent as one JSON object): "
             "sequencer ('qa', 'sg' or 'auto'), samplerate (a float in Sa/s, mandatory for NORAX "
             "devices), filename (the name the image records), wavepath (the waveform folder), "
             "waveforms (';'-separated waveform files in it).\n\n"
             "Returns the tuple (ELF image as bytes, dict with the compiler 'messages' and "
             "'maxelfsize' in bytes). Raises InvalidArgumentError for a bad keyword argument, "
             "CoreError when the program does not compile, KeyboardInterrupt on Ctrl-C. Other "
             "threads run meanwhile.");
}

}  // namespace qvn::python
