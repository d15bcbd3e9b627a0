#include <algorithm>
#include <boost/algorithm/string/case_conv.hpp>
#include <boost/algorithm/string/classification.hpp>
#include <boost/algorithm/string/join.hpp>
#include <boost/algorithm/string/replace.hpp>
#include <boost/algorithm/string/split.hpp>
#include <cstdio>
#include <iterator>
#include <stdexcept>

#include "paths/device_option.hpp"
#include "paths/device_serial.hpp"
#include "paths/hw_time_constant.hpp"
#include "simserver/model_parts.hpp"

// The models that --devices simulates and their limits.

namespace qvn::simserver {
namespace {

const ModelRow kModels[] = {
    {"KRTLI", family::krt, "", {6, 2, 2, 1, 1, 1, 0}, true, false, 60e6, 7.5e6, 0, 5e6, false,
     family::krt},
    {"PLXLI", family::plx, "MOD\nPID", {4, 2, 0, 1, 1, 1, 0}, false, false, 60e6, 7.5e6, 0, 5e6,
     false, family::plx},
    {"TVLI", family::tv, "", {8, 4, 2, 2, 1, 2, 0}, true, false, 60e6, 3.75e6, 0, 5e6, false,
     family::tv},
    {"NORAX4", family::norax, "", {16, 4, 4, 4, 2, 4, 0}, true, false, 60e6, 7.5e6, 0, 600e6,
     false, family::norax},
    {"NORAX8", family::norax, "", {16, 8, 4, 8, 2, 4, 0}, true, false, 60e6, 7.5e6, 0, 600e6,
     false, family::norax},
    {"WMBLI", family::wmb, "", {8, 8, 2, 2, 1, 2, 2}, true, true, 1.8e9, 14.0625e6, 0, 8.5e9,
     true, family::wmb},
    {"WMBQC", family::wmb, "", {4, 8, 1, 6, 1, 1, 3}, true, true, 1.8e9, 14.0625e6, 0, 8.5e9,
     true, family::wmb},
    {"PLXQA", family::plx, "", {4, 2, 2, 2, 1, 1, 0}, true, false, 60e6, 7.5e6, 0, 5e6, false,
     family::plx},
    {"WMBQA4", family::wmb, "", {4, 8, 4, 4, 1, 1, 4}, true, true, 1.8e9, 14.0625e6, 0, 8.5e9,
     true, family::wmb},
    {"WMBSG8", family::wmb, "", {4, 8, 1, 8, 1, 1, 4}, true, true, 1.8e9, 14.0625e6, 0, 8.5e9,
     true, family::wmb},
    {"DZNLI", family::dzn, "", {4, 4, 2, 2, 1, 2, 1}, true, true, 1.8e9, 14.0625e6, 0, 8.5e9,
     true, family::wmb},
};

}  // namespace

Rows<ModelRow> models() { return {std::begin(kModels), std::end(kModels)}; }

double modelLimit(const ModelRow& modelRow, const std::string& name) {
  const HwTimeConstant filter(modelRow.filterFamily);
  const std::pair<const char*, double> limits[] = {
      {"minfreq", modelRow.minFreq},
      {"maxfreq", modelRow.maxFreq},
      {"negativefreq", modelRow.negativeFreq ? 1.0 : 0.0},
      {"mintimeconstant", filter.minTimeConstant()},
      {"maxtimeconstant", filter.maxTimeConstant()},
  };
  for (const auto& [limit, value] : limits) {
    if (name == limit) {
      return value;
    }
  }
  throw std::logic_error("No model limit '" + name + "'.");
}

const ModelRow& modelNamed(const std::string& name) {
  const std::string upper = boost::algorithm::to_upper_copy(name);
  for (const ModelRow& modelRow : models()) {
    if (upper == modelRow.name) {
      return modelRow;
    }
  }
  std::string known;
  for (const ModelRow& modelRow : models()) {
    known += std::string(known.empty() ? "" : ", ") + modelRow.name;
  }
  throw std::invalid_argument("Unknown device model '" + name + "'; the models are " + known +
                              ".");
}

// The family's default model, the PLXLI for serials of no family with one.
const ModelRow& defaultModel(std::uint32_t serial) {
  const std::pair<bool (*)(std::uint32_t), const char*> ranges[] = {
      {isKrtSerial, "KRTLI"},    {isTvSerial, "TVLI"},   {isNoraxSerial, "NORAX4"},
      {isWmbSerial, "WMBLI"},    {isDznSerial, "DZNLI"},
  };
  for (const auto& [inRange, model] : ranges) {
    if (inRange(serial)) {
      return modelNamed(model);
    }
  }
  return modelNamed("PLXLI");
}

std::string optionsOf(const std::string& text, const std::string& device) {
  std::vector<std::string> options;
  boost::algorithm::split(options, text, boost::algorithm::is_any_of("+"));
  for (std::string& option : options) {
    boost::algorithm::to_upper(option);
    if (!findDeviceOption(option)) {
      throw std::invalid_argument("Unknown option '" + option + "' of device '" + device + "'.");
    }
  }
  return boost::algorithm::join(options, "\n");
}

std::string DeviceModel::modelTable() {
  std::string table =
      "  model   demods oscs sigins sigouts auxins cnts synths  clockbase  options\n";
  for (const ModelRow& modelRow : models()) {
    char line[160];
    std::snprintf(line, sizeof(line), "  %-7s %6d %4d %6d %7d %6d %4d %6d  %9.4g  %s\n",
                  modelRow.name, modelRow.counts[0], modelRow.counts[1], modelRow.counts[2], modelRow.counts[3],
                  modelRow.counts[4], modelRow.counts[5], modelRow.counts[6], modelRow.clockbase,
                  boost::algorithm::replace_all_copy(std::string(modelRow.options), "\n", "+").c_str());
    table += line;
  }
  return table;
}

}  // namespace qvn::simserver
