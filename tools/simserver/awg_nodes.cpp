#include <algorithm>
#include <cmath>
#include <iterator>
#include <string>

#include "simserver/model_parts.hpp"

// The AWG cores' nodes, and how a program written to a core is taken in.

namespace qvn::simserver {
namespace {

// The nodes of one AWG core below its branch ('#' the core), and which
// models have how many cores of each branch (the PLXLI keeps its old table
// unless it has the AWG option).
const NodeTemplate kAwgCoreNodes[] = {
    {"awgs/#/elf/data", 0, NodeKind::vector, kReadWrite, Rule::none, 0, 0, "", "None",
     "Takes a compiled program as 32-bit words."},
    {"awgs/#/elf/progress", 0, NodeKind::real, kRead, Rule::none, 0, 0, "0", "%",
     "Progress of the program upload."},
    {"awgs/#/enable", 0, NodeKind::integer, kReadWrite, Rule::clamp, 0, 1, "0", "None",
     "Runs the sequencer."},
    {"qachannels/#/generator/elf/data", 0, NodeKind::vector, kReadWrite, Rule::none, 0, 0, "",
     "None", "Takes a compiled program as 32-bit words."},
    {"qachannels/#/generator/elf/progress", 0, NodeKind::real, kRead, Rule::none, 0, 0, "0", "%",
     "Progress of the program upload."},
    {"qachannels/#/generator/enable", 0, NodeKind::integer, kReadWrite, Rule::clamp, 0, 1, "0",
     "None", "Runs the sequencer."},
    {"sgchannels/#/awg/elf/data", 0, NodeKind::vector, kReadWrite, Rule::none, 0, 0, "", "None",
     "Takes a compiled program as 32-bit words."},
    {"sgchannels/#/awg/elf/progress", 0, NodeKind::real, kRead, Rule::none, 0, 0, "0", "%",
     "Progress of the program upload."},
    {"sgchannels/#/awg/enable", 0, NodeKind::integer, kReadWrite, Rule::clamp, 0, 1, "0", "None",
     "Runs the sequencer."},
};
constexpr int kAwgCoreNodeCount = 3;

const char* const kAwgBranches[] = {"awgs", "qachannels", "sgchannels"};

struct AwgCores {
  const char* model;
  int branch;  // the rows of kAwgCoreNodes from branch x kAwgCoreNodeCount
  int cores;
  bool needsAwgOption = false;
};
// Both NORAX models have the four cores that channel grouping 2 combines,
// so that every grouping has a whole group at index 0 and grouping 1 one at
// index 1.
const AwgCores kAwgCores[] = {
    {"PLXQA", 0, 1},  {"NORAX4", 0, 4}, {"NORAX8", 0, 4},
    {"WMBQA4", 1, 4}, {"WMBSG8", 2, 8}, {"WMBQC", 1, 1},  {"WMBQC", 2, 6},
    {"PLXLI", 0, 1, true},
};

// The waves of every AWG core ('#' the core) and the JSON text that describes
// them; every device has core 0, the NORAX models one per core of kAwgCores.
const NodeTemplate kAwgWaveNodes[] = {
    {"awgs/#/waveform/waves/0", 0, NodeKind::vector, kReadWrite, Rule::none, 0, 0, "", "None",
     "Samples of the waveform."},
    {"awgs/#/waveform/waves/1", 0, NodeKind::vector, kReadWrite, Rule::none, 0, 0, "", "None",
     "Samples of the waveform."},
    {"awgs/#/waveform/descriptors", 0, NodeKind::vector, kReadWrite, Rule::none, 0, 0, "",
     "None", "JSON text describing the waves of the core."},
};

const NodeTemplate kAwgDeviceNodes[] = {
    {"system/fpgarevision", 1, NodeKind::integer, kRead, Rule::none, 0, 0, "70000", "None",
     "Revision of the device's bitstream."},
};

const NodeTemplate kNoraxAwgNodes[] = {
    {"system/slaverevision", 1, NodeKind::integer, kRead, Rule::none, 0, 0, "70000", "None",
     "Revision of the AWG bitstream."},
    {"system/awg/channelgrouping", 1, NodeKind::integer, kReadWrite, Rule::none, 0, 0, "0",
     "None", "Cores per channel group as a power of two; -1: the sync group's cores."},
};

// NORAX cores play through their waveform FIFO; the compiler refuses them
// otherwise.
const NodeTemplate kFifoPlayNodes[] = {
    {"raw/system/awg/fifoplay", 1, NodeKind::integer, kReadWrite, Rule::none, 0, 0, "1", "None",
     "Non-zero: the cores play through their FIFO."},
};

}  // namespace

void appendAwgNodes(std::vector<NodeTemplate>& rows, const ModelRow& modelRow, bool awgOption,
                    bool fifoPlay) {
  const auto add = [&](const auto& table) {
    rows.insert(rows.end(), std::begin(table), std::end(table));
  };
  std::vector<NodeTemplate> awgNodes;
  int waveCores = 1;
  for (const AwgCores& entry : kAwgCores) {
    if (std::string(entry.model) != modelRow.name || (entry.needsAwgOption && !awgOption)) {
      continue;
    }
    if (modelRow.family == family::norax) waveCores = entry.cores;
    for (int row = 0; row < kAwgCoreNodeCount; ++row) {
      awgNodes.push_back(kAwgCoreNodes[entry.branch * kAwgCoreNodeCount + row]);
      awgNodes.back().channels = entry.cores;
    }
  }
  std::vector<NodeTemplate> waveNodes(std::begin(kAwgWaveNodes), std::end(kAwgWaveNodes));
  for (NodeTemplate& node : waveNodes) node.channels = waveCores;
  add(waveNodes);
  if (!awgNodes.empty()) {
    add(kAwgDeviceNodes);
    add(awgNodes);
  }
  if (modelRow.family == family::norax) {
    add(kNoraxAwgNodes);
    if (fifoPlay) add(kFifoPlayNodes);
  }
}

std::string awgCoresOf(const ModelRow& modelRow) {
  std::string text;
  for (const AwgCores& entry : kAwgCores) {
    if (std::string(entry.model) != modelRow.name) continue;
    text += std::string(text.empty() ? "" : ", ") + kAwgBranches[entry.branch] + "/0" +
            (entry.cores > 1 ? "-" + std::to_string(entry.cores - 1) : std::string()) +
            (entry.needsAwgOption ? " (option AWG)" : "");
  }
  if (!text.empty() && modelRow.family == family::norax) {
    text += "; system/awg/channelgrouping 0, 1 or 2 (-1: the sync group's cores), "
            "raw/system/awg/fifoplay 1";
  }
  return text;
}

void DeviceModel::advanceElfUpload(NodeId id) {
  Node& node = nodes_[id];
  const std::optional<double> stall = devices_[node.device].elfProgressStall;
  const double now = std::holds_alternative<double>(node.value) ? std::get<double>(node.value) : 0;
  double next = std::min(now + kElfProgressStep, 100.0);
  if (stall && !(next < *stall)) {
    next = *stall;
  }
  if (!(std::isnan(next) && std::isnan(now)) && next != now) {
    setValue(node, next);
  }
  if (next == 100.0) {
    elfUploads_.erase(id);
  }
}

void DeviceModel::stallElfProgress(const std::string& serial, std::optional<double> at) {
  std::lock_guard<std::mutex> lock(mutex_);
  devices_[deviceIndex(serial)].elfProgressStall = at;
}

}  // namespace qvn::simserver
