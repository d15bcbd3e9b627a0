// Runs waveform builtins for the Python tests of the Korl waveforms. Reads
// one JSON object from standard input:
//   {"target": "norax", "calls": [{"name": "sine", "args": [64, 0.0, 1.0]}]}
// With "files": [paths], the waveform files there are registered first;
// "cacheSize" and "cacheDirectory" configure
// the parsed-waveform cache. A call {"load": "name"} loads that file
// waveform and describes it with its file's "format", "columnPerChannel",
// "integerWords" and "key". A call {"jsonIndex": [{"wave": "$k", "index": i,
// "marked": true, "playConfig": n, "function": text, "name": new name}]}
// makes those waveforms the used ones with those fields and gives the
// wavetable's JSON index as "json".
// Arguments: a non-negative integer is an unsigned value, a negative one a
// signed value, a fraction a double, a text a text; "$k" is the name of the
// waveform of call k. "target" is one of plxli, norax, wmbqa, wmbsg
// (default norax). Writes one JSON array with an object per call: the
// waveform's name, samples, markers, marker bits, channels, length,
// placeholder flag and use count, the warnings the call reported and, for a
// failed call, "error" with its text and "index" with the argument index
// (-1 for an error without one). A call with "hex": true gives its samples
// and markers as "samplesHex" and "markersHex" instead: their bytes in hex,
// the samples as little-endian doubles.
#include <iostream>
#include <stdexcept>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "foundation/filesystem/filesystem_locale.hpp"
#include "korl/common/compiler_exceptions.hpp"
#include "korl/waves/waveform_files.hpp"
#include "korl/waves/waveform_generator.hpp"

using nlohmann::json;
using namespace qvn::korl;

namespace {

AwgDeviceType targetType(const std::string& name) {
  static const std::map<std::string, AwgDeviceType> kTargets{
      {"plxli", AwgDeviceType::plxli},
      {"norax", AwgDeviceType::norax},
      {"wmbqa", AwgDeviceType::wmbqa},
      {"wmbsg", AwgDeviceType::wmbsg}};
  return kTargets.at(name);
}

Value toValue(const json& arg, const std::vector<std::string>& names) {
  if (arg.is_string()) {
    const std::string text = arg.get<std::string>();
    if (text.size() > 1 && text[0] == '$') {
      return Value(names.at(std::stoul(text.substr(1))));
    }
    return Value(text);
  }
  if (arg.is_number_unsigned()) {
    return Value(arg.get<std::uint32_t>());
  }
  if (arg.is_number_integer()) {
    return Value(arg.get<std::int32_t>());
  }
  if (arg.is_boolean()) {
    return Value(arg.get<bool>());
  }
  return Value(arg.get<double>());
}

template <class T>
std::string toHex(const std::vector<T>& values) {
  static const char kDigits[] = "0123456789abcdef";
  const auto* bytes = reinterpret_cast<const unsigned char*>(values.data());
  std::string text;
  text.reserve(values.size() * sizeof(T) * 2);
  for (std::size_t k = 0; k < values.size() * sizeof(T); ++k) {
    text += kDigits[bytes[k] >> 4];
    text += kDigits[bytes[k] & 15];
  }
  return text;
}

json describe(const Waveform& w, bool hex) {
  const Signal& s = w.signal;
  // Fields are moved in: a brace list would copy the large ones.
  json result = json::object();
  result["name"] = w.name;
  if (hex) {
    result["samplesHex"] = toHex(s.samples);
    result["markersHex"] = toHex(s.markers);
  } else {
    result["samples"] = s.samples;
    result["markers"] = s.markers;
  }
  result["markerBits"] = s.channelMarkerBits;
  result["channels"] = s.channels;
  result["length"] = s.length;
  result["placeholder"] = s.isPlaceholder;
  result["useCount"] = w.useCount;
  return result;
}

}  // namespace

int main() {
  const json input = json::parse(std::cin);
  const DeviceConstants constants = getDeviceConstants(targetType(input.value("target", "norax")));
  const std::string cacheDirectory = input.value("cacheDirectory", "");
  qvn::initFilesystemLocale();
  auto wavetable = std::make_shared<Wavetable>(constants, 0,
                                               input.value("cacheSize", std::uint64_t{0}),
                                               boost::filesystem::path(cacheDirectory).wstring());
  if (input.contains("files")) {
    loadWaveforms(*wavetable, input.at("files").get<std::vector<std::string>>(), cacheDirectory,
                  nullptr);
  }
  std::vector<std::string> warnings;
  WaveformGenerator generator(wavetable,
                              [&](const std::string& text) { warnings.push_back(text); });

  json results = json::array();
  std::vector<std::string> names;
  for (const json& call : input.at("calls")) {
    warnings.clear();
    std::vector<Value> args;
    for (const json& arg : call.value("args", json::array())) {
      args.push_back(toValue(arg, names));
    }
    json result;
    if (call.contains("jsonIndex")) {
      std::vector<std::shared_ptr<Waveform>> used;
      for (const json& entry : call.at("jsonIndex")) {
        auto waveform = wavetable->getWaveform(toValue(entry.at("wave"), names).toString());
        waveform->index = entry.value("index", -1);
        waveform->markedForLoad = entry.value("marked", true);
        waveform->playConfig = entry.value("playConfig", std::uint32_t{0});
        waveform->function = entry.value("function", "");
        if (entry.contains("name")) {
          wavetable->renameWaveform(waveform, entry.at("name").get<std::string>());
        }
        used.push_back(waveform);
      }
      wavetable->setUsedWaveforms(used);
      results.push_back(json{{"json", wavetable->getJsonIndex(0)}});
      names.emplace_back();
      continue;
    }
    try {
      std::shared_ptr<Waveform> waveform;
      if (call.contains("load")) {
        waveform = wavetable->getWaveform(call.at("load").get<std::string>());
        if (!waveform) {
          throw std::invalid_argument("no waveform " + call.at("load").dump());
        }
        wavetable->loadWaveform(waveform);
      } else {
        waveform = generator.evaluate(call.at("name").get<std::string>(), args);
      }
      result = describe(*waveform, call.value("hex", false));
      if (waveform->file) {
        result["format"] = waveform->file->format;
        result["columnPerChannel"] = waveform->file->columnPerChannel;
        result["integerWords"] = waveform->file->integerWords;
        result["key"] = waveform->file->key;
      }
      names.push_back(waveform->name);
    } catch (const WaveformGeneratorValueException& e) {
      result = json{{"error", e.what()}, {"index", e.index()}};
      names.emplace_back();
    } catch (const std::exception& e) {
      result = json{{"error", e.what()}, {"index", -1}};
      names.emplace_back();
    }
    result["warnings"] = warnings;
    results.push_back(result);
  }
  std::cout << results.dump() << '\n';
  return 0;
}
