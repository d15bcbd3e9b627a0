// qvn_save_zview_sxm_probe SCENARIO FOLDER: writes the ZView or SXM save of
// one scenario into FOLDER (the ZView template in FOLDER/settings) and prints
// "write N" for every write (N being what it returned).
#include <fstream>
#include <iostream>
#include <map>
#include <string>

#include <boost/filesystem/operations.hpp>

#include "save/sxm/sxm_saver.hpp"
#include "save/zview/zview_saver.hpp"
#include "zview_sxm_nodes.hpp"

namespace qvn::test {
namespace {

using NodeMap = ZViewSaver::NodeMap;

// Holds nothing but the target folder. Each call builds a new saver, so two calls in one scenario
// share only what the first left on disk.
struct Probe {
  std::string folder;

  std::string settings() const { return folder + "/settings"; }

  // A sizeLimit of 0 means that the saver keeps its own limits. Otherwise the first limit is
  // raised to the largest 64-bit value, so that only the second one can take effect.
  void zview(const NodeMap& nodes, bool truncate = true, std::uint64_t sizeLimit = 0) const {
    ZViewSaver saver(folder, "imp", 0, truncate, settings());
    if (sizeLimit != 0) {
      saver.setFileLimits(std::numeric_limits<std::uint64_t>::max(), sizeLimit);
    }
    std::cout << "write " << saver.write(nodes) << "\n";
  }

  void sxm(const NodeMap& nodes, std::uint64_t offset = 0) const {
    SxmSaver saver(folder, "grid", 0, offset);
    std::cout << "write " << saver.save(nodes) << "\n";
  }

  // Call it before zview(), which reads the template from the same folder. The folder is created
  // first because an ofstream does not create directories, and binary mode keeps "\r\n" as it
  // stands. The temporary stream is closed at the end of the statement, so the next saver finds
  // the whole text.
  void userTemplate(const std::string& text) const {
    boost::filesystem::create_directories(settings());
    std::ofstream(settings() + "/savefile_template.txt", std::ios::binary) << text;
  }
};

// Gives every signal 100 values, but fills only some of them; phase, absz, phasez, the two params
// and flags stay zero. `first` moves the time stamps alone: 500 gives 500, 2500 and so on up to
// 198500, while the frequency runs from 1000 to about 1012.22 in both waves.
CoreSweeperWave sweeperWave(std::uint64_t first) {
  CoreSweeperWave wave;
  wave.samplecount = 100;
  for (const char* name : {"frequency", "phase", "realz", "imagz", "absz", "phasez", "param0",
                           "param1", "drive", "bias"}) {
    wave.signalMap[name].resize(100);
  }
  wave.integerSignalMap["flags"].resize(100);
  wave.integerSignalMap["nexttimestamp"].resize(100);
  for (std::size_t i = 0; i < 100; ++i) {
    wave.signalMap["frequency"][i] = 1000.0 + 0.123456789012 * static_cast<double>(i);
    wave.signalMap["realz"][i] = static_cast<double>(i);
    wave.signalMap["imagz"][i] = -static_cast<double>(i);
    wave.signalMap["drive"][i] = 0.5;
    wave.signalMap["bias"][i] = 0.25;
    wave.integerSignalMap["nexttimestamp"][i] = first + 2000 * i;
  }
  return wave;
}

// The two waves overlap in time, since they start 400 ticks apart and both step by 2000.
NodeMap sweeperNodes() {
  auto node = makeNode<CoreSweeperWave>("/dev8/sweep/sample", {{sweeperWave(500), sweeperWave(900)}});
  node->chunks().front()->header->systemtime = kSystemTime;
  node->setTimeBase(1e-3);
  return {{node->path(), node}};
}

// Time stamps run on across the two chunks (1000000 to 1002000, then 1003000 and 1004000), while
// the frequency starts again at 1000 in the second.
NodeMap impedanceNodes() {
  auto node = impedanceNode("/dev8/imps/0/sample", {3, 2});
  return {{node->path(), node}};
}

// The same six values on the same 3 x 2 grid, once in direction 0 and once in direction 2, so the
// two outputs can differ only through the direction and the node path.
NodeMap gridDoubleNodes() {
  NodeMap nodes;
  for (std::uint32_t direction : {0u, 2u}) {
    auto node = makeNode<CoreDouble>("/dev8/value" + std::to_string(direction), {});
    node->chunks().push_back(gridChunk(doubles({1, 2, 3, 4, 5, 6}), 3, 2, direction));
    nodes[node->path()] = node;
  }
  return nodes;
}

int run(const std::string& scenario, const Probe& probe) {
  // The default template with the row counter in its last column.
  std::string counted = zviewDefaultTemplate();
  // rfind picks the last zero column. Were the default template to lose it, replace would get npos
  // and throw std::out_of_range for every scenario, which main reports with status 1.
  counted.replace(counted.rfind("\t0\r\n"), 5, "\t${counter}\r\n");
  if (scenario == "impedance") {
    probe.userTemplate(counted);
    probe.zview(impedanceNodes());
  } else if (scenario == "limit") {
    probe.userTemplate(counted);
    // Nodes and template match the "impedance" scenario, so any difference in the output comes
    // from the limit of 1250.
    probe.zview(impedanceNodes(), true, 1250);
  } else if (scenario == "sweeper") {
    probe.zview(sweeperNodes());
  } else if (scenario == "skipped") {
    // The added node has four chunks, of which the last three are empty, and goes to the saver in
    // the same map as the impedance node.
    NodeMap nodes = impedanceNodes();
    auto demod = makeNode<CoreDemodSample>("/dev8/demods/0/sample", {demods(1, 2), {}, {}, {}});
    nodes[demod->path()] = demod;
    probe.zview(nodes);
  } else if (scenario == "truncate" || scenario == "append") {
    // Both saves use the same folder, name and number, so the second meets the file of the first;
    // the flag decides what becomes of it.
    probe.zview(impedanceNodes(), scenario == "truncate");
    probe.zview(impedanceNodes(), scenario == "truncate");
  } else if (scenario == "user") {
    probe.userTemplate("header ${numpoints}\n${frequency} ${absz}\n");
    probe.zview(impedanceNodes());
  } else if (scenario == "integers") {
    probe.userTemplate("${flags} ${timestamp} ${counter}\n${flags} ${timestamp} ${counter}\n");
    auto node = impedanceNode("/dev8/imps/0/sample", {1});
    // 2^40 is 1099511627776, too large for 32 bits. The operand is made 64 bits wide first,
    // because shifting an int that far is undefined.
    node->chunks().front()->samples.front().timestamp = std::uint64_t{1} << 40;
    probe.zview({{node->path(), node}});
  } else if (scenario == "sxm") {
    NodeMap nodes = gridDoubleNodes();
    auto demod = makeNode<CoreDemodSample>("/dev8/demods/1/sample", {});
    demod->chunks().push_back(gridChunk(demods(1, 4), 2, 2, 0));
    // A grid with columns but no rows, although the chunk holds samples.
    demod->chunks().push_back(gridChunk(demods(1, 4), 2, 0, 0));
    nodes[demod->path()] = demod;
    auto imp = makeNode<CoreImpedanceSample>("/dev8/imps/0/sample", {});
    imp->chunks().push_back(gridChunk(impedances(1, 2), 2, 1, 0));
    nodes[imp->path()] = imp;
    CoreAuxInSample aux;
    nodes["/dev8/auxins/0/sample"] = makeNode<CoreAuxInSample>("/dev8/auxins/0/sample", {{aux}});
    CoreScopeWave wave;
    wave.floatSamples = {1, 2, 3, 4};
    auto scope = makeNode<CoreScopeWave>("/dev8/scopes/0/wave", {});
    scope->chunks().push_back(gridChunk(std::vector<CoreScopeWave>{wave, wave}, 2, 4, 2));
    nodes[scope->path()] = scope;
    probe.sxm(nodes);
  } else if (scenario == "offset") {
    auto node = makeNode<CoreDouble>("/dev8/value", {});
    node->chunks().push_back(gridChunk(doubles({1, 2}), 2, 1, 0));
    node->chunks().push_back(gridChunk(doubles({3, 4}), 2, 1, 0));
    probe.sxm({{node->path(), node}}, 5);
  } else if (scenario == "counts") {
    // Short and long chunks, plain and bidirectional.
    NodeMap nodes;
    // A 3 x 2 grid takes 6 values, so 4 are too few and 8 too many. A 3 x 3 grid in direction 2
    // also takes 6, which leaves 3 of the 9 values in "/dev8/longbi" over.
    const std::pair<const char*, std::shared_ptr<qvDataChunk<CoreDouble>>> chunks[] = {
        {"/dev8/short", gridChunk(doubles({1, 2, 3, 4}), 3, 2, 0)},
        {"/dev8/long", gridChunk(doubles({1, 2, 3, 4, 5, 6, 7, 8}), 3, 2, 0)},
        {"/dev8/shortbi", gridChunk(doubles({1, 2, 3, 4}), 3, 2, 2)},
        {"/dev8/longbi", gridChunk(doubles({1, 2, 3, 4, 5, 6, 7, 8, 9}), 3, 3, 2)}};
    for (const auto& [path, chunk] : chunks) {
      auto node = makeNode<CoreDouble>(path, {});
      node->chunks().push_back(chunk);
      nodes[path] = node;
    }
    probe.sxm(nodes);
  } else {
    std::cerr << "unknown scenario '" << scenario << "'\n";
    return 2;
  }
  return 0;
}

}  // namespace
}  // namespace qvn::test

int main(int argc, char** argv) {
  // The exit status is 2 for a wrong argument count or an unknown scenario, 1 for an exception and
  // 0 otherwise.
  if (argc != 3) {
    std::cerr << "usage: qvn_save_zview_sxm_probe SCENARIO FOLDER\n";
    return 2;
  }
  try {
    return qvn::test::run(argv[1], qvn::test::Probe{argv[2]});
  } catch (const std::exception& e) {
    std::cerr << e.what() << "\n";
    return 1;
  }
}
