/*
 * Runs the waveform builtins by name. A call enters through evaluate, which looks the name up in a
 * function map that the constructor fills from a static table; findOrGenerate then either returns
 * an earlier identical waveform from the wavetable or runs the builtin and stores its signal
 * there. The arg... readers are what builtins use to convert their constant arguments, turning bad
 * input into messages that name the argument. Lengths pass through checkLength before samples are
 * allocated. The wavetable is the shared state: waveform arguments travel as names and are
 * resolved in it again.
 */
#include "korl/waves/waveform_generator.hpp"

#include <utility>

#include <boost/numeric/conversion/converter_policies.hpp>

#include "korl/common/compiler_exceptions.hpp"
#include "korl/common/error_messages.hpp"

namespace qvn::korl {
namespace {

using BuiltinMember = Signal (WaveformGenerator::*)(const std::vector<Value>&);

// Holds a member pointer rather than a bound function, so the table can be a compile-time
// constant; the constructor binds each entry to its object.
struct BuiltinEntry {
  const char* name;
  BuiltinMember member;
};

// In registration order.
constexpr BuiltinEntry kBuiltinTable[] = {
    {"zeros", &WaveformGenerator::zeros},
    {"ones", &WaveformGenerator::ones},
    {"sine", &WaveformGenerator::sine},
    {"cosine", &WaveformGenerator::cosine},
    {"sinc", &WaveformGenerator::sinc},
    {"ramp", &WaveformGenerator::ramp},
    {"sawtooth", &WaveformGenerator::sawtooth},
    {"triangle", &WaveformGenerator::triangle},
    {"gauss", &WaveformGenerator::gauss},
    {"drag", &WaveformGenerator::drag},
    {"blackman", &WaveformGenerator::blackman},
    {"hamming", &WaveformGenerator::hamming},
    {"hann", &WaveformGenerator::hann},
    {"rect", &WaveformGenerator::rect},
    {"chirp", &WaveformGenerator::chirp},
    {"mask", &WaveformGenerator::mask},
    {"marker", &WaveformGenerator::marker},
    {"rand", &WaveformGenerator::rand},
    {"randomGauss", &WaveformGenerator::randomGauss},
    {"randomUniform", &WaveformGenerator::randomUniform},
    {"lfsrGaloisMarker", &WaveformGenerator::lfsrGaloisMarker},
    {"rrc", &WaveformGenerator::rrc},
    {"vect", &WaveformGenerator::vect},
    {"placeholder", &WaveformGenerator::placeholder},
    {"join", &WaveformGenerator::join},
    {"add", &WaveformGenerator::add},
    {"interleave", &WaveformGenerator::interleave},
    {"scale", &WaveformGenerator::scale},
    {"multiply", &WaveformGenerator::multiply},
    {"cut", &WaveformGenerator::cut},
    {"flip", &WaveformGenerator::flip},
    {"filter", &WaveformGenerator::filter},
    {"circshift", &WaveformGenerator::circshift},
};

}  // namespace

std::string argumentLabel(std::size_t position, const char* parameter) {
  return std::to_string(position) + " (" + parameter + ")";
}

// Works on its own copy of the bits, so a caller's vector changes only if it is moved in. For
// example {1, 2} becomes {1, 2, 0, 0} for n = 4 and {1} for n = 1.
std::vector<std::uint8_t> resizeMarkerBits(std::vector<std::uint8_t> bits, std::size_t n) {
  bits.resize(n, 0);
  return bits;
}

// The deprecated names must also stand in the builtin table, because evaluate runs them under
// their own name. The names in neverSharedFunctions_ must match the table's spelling, since
// findOrGenerate compares them as text.
WaveformGenerator::WaveformGenerator(std::shared_ptr<Wavetable> wavetable,
                                     WarningReporter reportWarning)
    : deprecatedNames_{{"mask", "marker"}, {"rand", "randomGauss"}},
      neverSharedFunctions_{"placeholder", "rand", "randomGauss", "randomUniform"},
      wavetable_(std::move(wavetable)),
      reportWarning_(std::move(reportWarning)) {
  for (const auto& entry : kBuiltinTable) {
    const BuiltinMember member = entry.member;
    // The member pointer is captured by value, so the function does not depend on the loop
    // variable. emplace keeps the first entry if a name were listed twice.
    functionTable_.emplace(entry.name,
                           [this, member](const std::vector<Value>& args) {
                             return (this->*member)(args);
                           });
  }
}

const WaveformGenerator::Builtin& WaveformGenerator::builtin(const std::string& name) const {
  const auto found = functionTable_.find(name);
  if (found == functionTable_.end()) {
    // Argument positions count from 1, so index 0 says that the name is at fault and not one of
    // the arguments.
    throw WaveformGeneratorValueException(ErrorMessages::format(211, name), 0);
  }
  return found->second;
}

// A deprecated name is only warned about, not replaced: "mask" runs mask and is recorded as
// "mask", so it never shares a waveform with an equal "marker" call. The warning comes before the
// lookup and therefore also on calls that end up reusing a waveform.
std::shared_ptr<Waveform> WaveformGenerator::evaluate(const std::string& name,
                                                      const std::vector<Value>& args) {
  const auto deprecated = deprecatedNames_.find(name);
  if (deprecated != deprecatedNames_.end()) {
    warn(ErrorMessages::format(52, name, deprecated->second));
  }
  const Builtin run = builtin(name);
  return findOrGenerate(name, args, run);
}

std::shared_ptr<EvalResults> WaveformGenerator::generate(const std::string& name,
                                                         const std::vector<Value>& args) {
  auto waveform = evaluate(name, args);
  auto results = std::make_shared<EvalResults>();
  // The value carries the waveform's name as text, which argToWaveform can resolve later. It must
  // be built before the next statement moves the pointer away.
  results->setValue(EvalResultValue{var_type::wave, value_kind::none, Value(waveform->name), -1});
  results->waveform = std::move(waveform);
  return results;
}

bool WaveformGenerator::hasFunction(const std::string& name) const {
  return functionTable_.count(name) != 0 || deprecatedNames_.count(name) != 0;
}

// Going through evaluate lets a second request for the same length find the first wave and raise
// its use count instead of adding another.
void WaveformGenerator::prepareZeroWave(unsigned length) {
  const auto zeros = evaluate("zeros", {Value(static_cast<std::uint32_t>(length))});
  wavetable_->getWaveform(zeros->name)->markedForLoad = true;
}

std::shared_ptr<Waveform> WaveformGenerator::findOrGenerate(const std::string& name,
                                                            const std::vector<Value>& args,
                                                            const Builtin& builtin) {
  // Two equal randomGauss calls would otherwise play the same noise, and two equal placeholders
  // would be one waveform.
  if (neverSharedFunctions_.count(name) == 0) {
    if (auto earlier = wavetable_->findGeneratedWaveform(name, args)) {
      wavetable_->shareWaveform(earlier);
      return earlier;
    }
  }
  // The builtin finishes before newGeneratedWaveform is entered, so an exception from it leaves
  // the wavetable without a half-made entry.
  return wavetable_->newGeneratedWaveform(builtin(args), name, args);
}

double WaveformGenerator::argToDouble(const Value& value, const std::string& label,
                                      const std::string& builtin) const {
  if (value.tag() == ValueTag::text) {
    throw WaveformGeneratorException(ErrorMessages::format(82, label, builtin));
  }
  return value.toDouble();
}

// The limits themselves pass silently: 1.0 gives no warning, while 1.5 is warned about and still
// returned as 1.5.
double WaveformGenerator::argToAmplitude(const Value& value, const std::string& label,
                                         const std::string& builtin) {
  const double amplitude = argToDouble(value, label, builtin);
  if (amplitude > 1.0 || amplitude < -1.0) {
    warn(ErrorMessages::format(81, builtin));
  }
  return amplitude;
}

std::uint32_t WaveformGenerator::argToUint(const Value& value, const std::string& label,
                                           const std::string& builtin) const {
  if (value.tag() == ValueTag::text) {
    throw WaveformGeneratorException(ErrorMessages::format(82, label, builtin));
  }
  return value.toUint();
}

// Checks the length as one channel and reports position 1. A builtin whose length stands
// elsewhere, or that makes several channels, has to call checkLength with its own figures.
std::uint32_t WaveformGenerator::argToLength(const Value& value, const std::string& label,
                                             const std::string& builtin, bool allocates) const {
  const std::uint32_t length = argToUint(value, label, builtin);
  checkLength(length, 1, 1, builtin, allocates);
  return length;
}

void WaveformGenerator::checkLength(std::uint64_t length, std::uint64_t channels,
                                    std::size_t index, const std::string& builtin,
                                    bool allocates) const {
  // A length typed by mistake would otherwise take up to tens of gigabytes
  // (9 bytes a sample while compiling) before anything refused it. The
  // target's memory above the base address bounds every waveform, and the
  // compiler's own bound those whose samples it generates (not placeholders).
  const std::uint64_t samples = length * channels;
  // The waveform memory is taken as a 32-bit byte address space, of which the part below the base
  // address is not available.
  const std::uint64_t memory = (std::uint64_t{1} << 32) - wavetable_->dataStart();
  // A sample width of zero would divide by zero below, so it counts as one bit.
  const std::uint64_t bits =
      std::max<std::uint32_t>(wavetable_->deviceConstants().bitsPerSample, 1);
  // With the base at 2^31 and 16 bits a sample, 2^31 bytes are left and 2^31 * 8 / 16 = 2^30
  // samples fit. The product is at most 2^35, far inside 64 bits.
  const std::uint64_t fitting = memory * 8 / bits;
  const std::string refused = builtin + " waveform of '" + std::to_string(samples) + "' samples ";
  if (samples > fitting) {
    throw WaveformGeneratorValueException(
        refused + "does not fit the waveform memory of '" + std::to_string(fitting) + "' samples",
        index);
  }
  // Exactly 2^28 samples still pass. This test comes second, so a length beyond both limits is
  // reported as not fitting the memory.
  if (allocates && samples > kMostGeneratedSamples) {
    throw WaveformGeneratorValueException(
        refused + "exceeds the compiler's bound of '" + std::to_string(kMostGeneratedSamples) +
            "' generated samples per waveform",
        index);
  }
}

std::shared_ptr<Waveform> WaveformGenerator::argToWaveform(const Value& value,
                                                           const std::string& label,
                                                           std::size_t index,
                                                           const std::string& builtin) {
  if (value.tag() != ValueTag::text) {
    throw WaveformGeneratorException(ErrorMessages::format(83, label, builtin));
  }
  const std::string name = value.toString();
  auto waveform = wavetable_->getWaveform(name);
  if (!waveform) {
    throw WaveformGeneratorValueException(ErrorMessages::format(87, builtin, name), index);
  }
  // File waveforms may still be unread at this point; without this call the builtin would see no
  // samples. Waveforms that already have samples return at once.
  wavetable_->loadWaveform(waveform);
  return waveform;
}

// Unlike argToUint, translates range errors so that the message names the argument and the
// direction. For example 3000000000 lies above 2147483647 and is reported as a positive overflow.
std::int32_t WaveformGenerator::argToInt(const Value& value, const std::string& label,
                                         std::size_t index, const std::string& builtin) const {
  if (value.tag() == ValueTag::text) {
    throw WaveformGeneratorException(ErrorMessages::format(82, label, builtin));
  }
  try {
    return value.toInt();
  } catch (const boost::numeric::negative_overflow&) {
    throw WaveformGeneratorValueException(ErrorMessages::format(93, label, builtin, "negative"),
                                          index);
  } catch (const boost::numeric::positive_overflow&) {
    throw WaveformGeneratorValueException(ErrorMessages::format(93, label, builtin, "positive"),
                                          index);
  } catch (const ValueException&) {
    throw WaveformGeneratorException(ErrorMessages::format(82, label, builtin));
  }
}

int WaveformGenerator::channelCount(const Waveform& waveform) const {
  return waveform.signal.channels;
}

void WaveformGenerator::warn(const std::string& text) const {
  // An empty reporter drops the warning; calling it would throw std::bad_function_call.
  if (reportWarning_) {
    reportWarning_(text);
  }
}

}  // namespace qvn::korl
