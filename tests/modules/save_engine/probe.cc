// qvn_save_engine_probe SCENARIO FOLDER: runs a save engine with its folders
// below FOLDER (data folder FOLDER/data, sub folder "engine", the ZView
// template in FOLDER/settings), queues the scenario's chunks through the
// engine's test seam and prints, after each batch has been saved,
// "queued=<queuedchunks> saved=<savedbytes> directory=<directory>".
#include <iostream>
#include <string>

#include "engine_fixture.hpp"
#include "nodedata/qv_data.hpp"

namespace qvn::test {
namespace {

const std::string kDemod = "/dev8/demods/0/sample";
const std::string kImpedance = "/dev8/imps/0/sample";

void report(EngineFixture& f) {
  f.drain();
  std::cout << "queued=" << f.engine->getInt("queuedchunks")
            << " saved=" << f.engine->getInt("savedbytes")
            << " directory=" << f.engine->getString("directory") << "\n";
}

SaveNodeMap impedanceChunk(std::uint64_t first, std::size_t count) {
  std::vector<CoreImpedanceSample> samples;
  for (std::size_t i = 0; i < count; ++i) {
    CoreImpedanceSample s;
    s.timestamp = first + i;
    s.frequency = 1000.0 * static_cast<double>(first + i);
    s.z = {1.0, 2.0};
    s.drive = 0.5;
    s.bias = 0.25;
    samples.push_back(s);
  }
  auto node = makeNode<CoreImpedanceSample>(kImpedance, {samples});
  return {{kImpedance, node}};
}

// Three requests cutting the chunk at time stamps 13 and 16: the first
// opens a segment at 11 with its settings, the second ends it, the third
// opens the last segment with its own settings.
EngineRequestList splitList(const SaveSettings& first, const SaveSettings& last) {
  EngineSaveRequest opening;
  opening.boundaries = {{"dev8", 11}};
  opening.settingsFlag = true;
  opening.settings = first;
  EngineSaveRequest ending;
  ending.boundaries = {{"dev8", 13}};
  EngineSaveRequest reopening;
  reopening.boundaries = {{"dev8", 16}};
  reopening.settingsFlag = true;
  reopening.settings = last;
  return {opening, ending, reopening};
}

int run(const std::string& scenario, const std::string& folder) {
  EngineFixture f(folder);
  const std::string data = folder + "/data";
  if (scenario == "mat") {
    f.engine->queueForTests(demodChunk(kDemod, 10, 3), wholeList(settingsOf(0, data)), {kDemod});
    report(f);
    f.engine->queueForTests(demodChunk(kDemod, 20, 2), wholeList(settingsOf(0, data)));
    report(f);
    f.engine->queueForTests(demodChunk(kDemod, 30, 2), wholeList(settingsOf(1, data)));
    report(f);
  } else if (scenario == "csv") {
    f.engine->queueForTests(demodChunk(kDemod, 10, 3), wholeList(settingsOf(1, data)), {kDemod});
    f.engine->queueForTests(demodChunk(kDemod, 20, 2), wholeList(settingsOf(1, data)));
    report(f);
    f.engine->queueForTests(demodChunk(kDemod, 30, 2), wholeList(settingsOf(1, data, ",")));
    report(f);
    f.engine->queueForTests(demodChunk(kDemod, 10, 10),
                            splitList(settingsOf(1, data, ","), settingsOf(1, data, ",")));
    report(f);
  } else if (scenario == "csvmove") {
    f.engine->queueForTests(demodChunk(kDemod, 10, 3), wholeList(settingsOf(1, data)), {kDemod});
    report(f);
    f.engine->queueForTests(demodChunk(kDemod, 20, 2), wholeList(settingsOf(1, folder + "/other")));
    report(f);
  } else if (scenario == "zview") {
    f.engine->queueForTests(impedanceChunk(10, 3), wholeList(settingsOf(2, data)), {kImpedance});
    f.engine->queueForTests(impedanceChunk(20, 2), wholeList(settingsOf(2, data)));
    report(f);
    f.engine->queueForTests(impedanceChunk(30, 2), wholeList(settingsOf(2, folder + "/other")));
    report(f);
  } else if (scenario == "emptydir") {
    // Run from another working directory: an empty directory text puts the
    // streams below it.
    f.engine->queueForTests(demodChunk(kDemod, 10, 3), wholeList(settingsOf(0, data)), {kDemod});
    report(f);
    f.engine->queueForTests(demodChunk(kDemod, 20, 2), wholeList(settingsOf(0, "")));
    report(f);
  } else if (scenario == "hdf5") {
    f.engine->queueForTests(demodChunk(kDemod, 10, 3), wholeList(settingsOf(4, data)), {kDemod});
    report(f);
    f.engine->queueForTests(demodChunk(kDemod, 20, 2), wholeList(settingsOf(4, data)));
    report(f);
  } else {
    std::cerr << "unknown scenario '" << scenario << "'\n";
    return 2;
  }
  return f.engine->threw() ? 1 : 0;
}

}  // namespace
}  // namespace qvn::test

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: qvn_save_engine_probe SCENARIO FOLDER\n";
    return 2;
  }
  try {
    return qvn::test::run(argv[1], argv[2]);
  } catch (const std::exception& e) {
    std::cerr << e.what() << "\n";
    return 1;
  }
}
