#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "korl/common/compiler_exceptions.hpp"
#include "korl/waves/waveform_generator.hpp"

namespace qvn::korl::testing {

inline Value u(std::uint32_t v) { return Value(v); }

// The text of the WavetableException that call throws; "no exception".
inline std::string wavetableFailure(const std::function<void()>& call) {
  try {
    call();
  } catch (const WavetableException& e) {
    return e.what();
  }
  return "no exception";
}
inline Value d(double v) { return Value(v); }

// A generator on a NORAX wavetable that keeps the warnings it reports.
class GeneratorTest : public ::testing::Test {
 protected:
  // The samples of builtin name on args.
  std::vector<double> samples(const std::string& name, const std::vector<Value>& args) {
    return generator.evaluate(name, args)->signal.samples;
  }

  // The text and argument index (-1 for a WaveformGeneratorException) of the
  // failure of call.
  struct Failure {
    std::string text;
    long index;
  };
  Failure failure(const std::function<void()>& call) {
    try {
      call();
    } catch (const WaveformGeneratorValueException& e) {
      return {e.what(), static_cast<long>(e.index())};
    } catch (const WaveformGeneratorException& e) {
      return {e.what(), -1};
    }
    return {"no exception", -2};
  }
  Failure failure(const std::string& name, const std::vector<Value>& args) {
    return failure([&] { generator.evaluate(name, args); });
  }

  // A call that must fail with text, at index (-1: WaveformGeneratorException).
  struct ErrorCase {
    const char* name;
    std::vector<Value> args;
    const char* text;
    long index;
  };
  void expectFailures(const std::vector<ErrorCase>& cases) {
    for (const ErrorCase& c : cases) {
      SCOPED_TRACE(c.name);
      const Failure f = failure(c.name, c.args);
      EXPECT_EQ(f.text, c.text);
      EXPECT_EQ(f.index, c.index);
    }
  }

  // Adds a waveform of that name and returns the name as a wave argument.
  Value putSignal(const std::string& name, Signal signal) {
    wavetable->newWaveform(name, std::move(signal), "fixture", {});
    return Value(name);
  }
  Value put(const std::string& name, std::vector<double> samples, unsigned short channels = 1,
            std::vector<std::uint8_t> markers = {}) {
    if (markers.empty()) {
      markers.assign(samples.size(), 0);
    }
    std::vector<std::uint8_t> bits(channels, 0);
    for (std::size_t q = 0; q < markers.size(); ++q) {
      bits[q % channels] |= markers[q];
    }
    return putSignal(name, Signal(std::move(samples), std::move(markers), std::move(bits)));
  }

  const DeviceConstants constants = getDeviceConstants(AwgDeviceType::norax);
  std::shared_ptr<Wavetable> wavetable = std::make_shared<Wavetable>(constants, 0, 0, L"");
  std::vector<std::string> warnings;
  WaveformGenerator generator{wavetable,
                              [this](const std::string& text) { warnings.push_back(text); }};
};

}  // namespace qvn::korl::testing
