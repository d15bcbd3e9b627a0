/*
 * Holds the fixed table of simulated device models and answers questions about it: a model by name
 * or by serial, its limits, and the help text that lists them all. A serial is first mapped to a
 * default name and then goes through the same search as a name given in text, so both end in a
 * reference to a row of the static table. Option texts are checked against the known options and
 * turned into the one-per-line form in which the node tree keeps them. The help text is generated
 * from the same model rows, so a new row appears there by itself.
 */
#include <algorithm>
#include <boost/algorithm/string/case_conv.hpp>
#include <boost/algorithm/string/classification.hpp>
#include <boost/algorithm/string/join.hpp>
#include <boost/algorithm/string/replace.hpp>
#include <boost/algorithm/string/split.hpp>
#include <cstdio>
#include <string>
#include <vector>
#include <iterator>
#include <stdexcept>

#include "paths/device_option.hpp"
#include "paths/device_serial.hpp"
#include "paths/hw_time_constant.hpp"
#include "simserver/model_parts.hpp"

// The models that --devices simulates and their limits.

namespace qvn::simserver {
namespace {

// Names must be upper case, because modelNamed raises the request to upper case and then compares
// exactly. The row order is also the order in the help text and in the error for an unknown name.
// The last column may differ from the family: DZNLI takes its time constants from the WMB filter
// register.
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

// The time constant limits are not stored in the row but asked of the filter register of
// filterFamily. Every limit is returned as a number, so negativefreq comes out as 1 or 0.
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
  // Names outside the list end here, maxdemodrate among them, although the row has such a value.
  throw std::logic_error("No model limit '" + name + "'.");
}

// The search ignores the case of the name, so "wmbli" finds WMBLI. The reference points into the
// static table and stays valid for the whole run.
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
  // The first range that holds the serial wins. Each name in the list is also in the model table,
  // so modelNamed finds it and does not throw.
  for (const auto& [inRange, model] : ranges) {
    if (inRange(serial)) {
      return modelNamed(model);
    }
  }
  return modelNamed("PLXLI");
}

// For example "imp+pid" becomes "IMP" and "PID" on two lines. A single unknown option rejects the
// whole text. An empty text splits into one empty option, which is looked up like the others.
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

namespace {

// The options that give a device nodes, on the families (or the one model)
// that have them; every other option is taken and enables nothing.
struct OptionHelp {
  const char* option;
  int families;
  const char* model;
  const char* enables;
};
// All bits are set, so the test against a family's bit succeeds whichever family it is.
constexpr int kEveryFamily = ~0;
const OptionHelp kOptionHelp[] = {
    {"PID", kEveryFamily, nullptr, "pids/0-1: two PID controllers, their settings and error streams"},
    {"PLL", kEveryFamily, nullptr, "plls/0-1: two phase-locked loops and their settings"},
    {"IMP", family::krt | family::tv, nullptr,
     "imps/0: the impedance analyzer, its compensation nodes and impedance stream (at "
     "imps/0/demod/rate, at the frequency of the oscillator imps/0/demod/oscselect, which the "
     "demodulators of its voltage and current follow), the "
     "registers a sweep reads and writes (imps/0/auto/suppress, imps/0/oneperiod/enable, the "
     "range steps of sigins/0 and currins/0); the load measured is --impedance or what "
     "sim/impedance/load is set to"},
    {"BOX", kEveryFamily, nullptr, "inputpwas/0-1/inputinterlock"},
    {"AWG", 0, "PLXLI",
     "awgs/0: one AWG core and its program upload (the models listed above have their cores "
     "without the option)"},
};

// A row with a model name ignores its families: AWG has 0 there and is matched by PLXLI alone. The
// std::string makes this a comparison of characters; two plain pointers would be compared by
// address.
bool takes(const OptionHelp& help, const ModelRow& modelRow) {
  return help.model != nullptr ? std::string(help.model) == modelRow.name
                               : (help.families & modelRow.family) != 0;
}

}  // namespace

std::string DeviceModel::modelTable() {
  std::string table =
      "  model   demods oscs sigins sigouts auxins cnts synths  clockbase  options  takes\n";
  for (const ModelRow& modelRow : models()) {
    std::vector<std::string> taken;
    for (const OptionHelp& help : kOptionHelp) {
      if (takes(help, modelRow)) {
        taken.emplace_back(help.option);
      }
    }
    // The line breaks between options would split the table row, so the PLXLI's two options print
    // as MOD+PID.
    const std::string options =
        boost::algorithm::replace_all_copy(std::string(modelRow.options), "\n", "+");
    char line[200];
    // The joined text is a temporary that lives until the call has returned, so its pointer holds
    // long enough. The widths have to agree with the heading above. A clock base of 60e6 prints as
    // 6e+07.
    std::snprintf(line, sizeof(line), "  %-7s %6d %4d %6d %7d %6d %4d %6d  %9.4g  %-7s  %s\n",
                  modelRow.name, modelRow.counts[0], modelRow.counts[1], modelRow.counts[2], modelRow.counts[3],
                  modelRow.counts[4], modelRow.counts[5], modelRow.counts[6], modelRow.clockbase,
                  options.empty() ? "-" : options.c_str(),
                  boost::algorithm::join(taken, "+").c_str());
    table += line;
  }
  table +=
      "AWG cores, each with its program upload (elf/data, elf/progress) and enable node, and the "
      "bitstream revision in system/fpgarevision (NORAX: system/slaverevision):\n";
  for (const ModelRow& modelRow : models()) {
    const std::string cores = awgCoresOf(modelRow);
    if (!cores.empty()) {
      char name[16];
      // A name of up to seven letters gives ten characters and the terminator, which fits; one of
      // more than twelve letters would be cut.
      std::snprintf(name, sizeof(name), "  %-7s ", modelRow.name);
      table += name + cores + "\n";
    }
  }
  table += "options (SERIAL:MODEL:OPTION+OPTION replaces the model's own) and what they enable:\n";
  // The AWG text refers to the models "listed above", so this list has to follow the one of the
  // cores.
  for (const OptionHelp& help : kOptionHelp) {
    table += "  " + std::string(help.option) + "  " + help.enables + "\n";
  }
  table +=
      "  other options are accepted and enable nothing.\n"
      "not simulated: signals beyond the demodulators' view of a resonator, beat or load (no "
      "scope signal but a tone), sequencer execution, control loops, firmware and the devices' "
      "physical inputs and outputs.\n";
  return table;
}

}  // namespace qvn::simserver
