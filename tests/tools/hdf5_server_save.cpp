// Polls data of the simulated server into nodes and saves them as HDF5, for
// tests/python/test_save_hdf5_server.py:
//   qvn_hdf5_server_save <folder>
// writes <folder>/streamed_000/streamed_00000.h5 (the streamed nodes saved
// twice by one saver) and <folder>/results_000/results_00000.h5 (the same
// nodes as multi-chunk nodes) and prints, as JSON, the values that the nodes
// hold and the warnings of each save.

#include <iostream>
#include <string>

#include "save/hdf5/hdf5_saver.hpp"
#include "server_poll.hpp"

namespace qvn {
namespace {

using test::Json;

Json saveWith(HDF5Saver& saver, const HDF5Saver::NodeMap& nodes) {
  const std::uint64_t passes = saver.save(nodes);
  return Json{{"passes", passes}, {"warnings", saver.warnings()}};
}

int run(const std::string& folder) {
  const auto nodes = test::pollServerNodes();
  Json result = Json::object();
  HDF5Saver streamed(folder, "streamed", 0, "daq", DeviceType(), 0, false, 0);
  result["streamed"] = Json::array({saveWith(streamed, nodes), saveWith(streamed, nodes)});
  for (const auto& [path, node] : nodes) {
    node->setMultiChunk(true);
  }
  HDF5Saver results(folder, "results", 0, "daq", DeviceType(), 0, false, 0);
  result["results"] = saveWith(results, nodes);
  Json polled = Json::object();
  for (const auto& [path, node] : nodes) {
    polled[path] = test::describe(*node);
  }
  result["polled"] = polled;
  std::cout << result.dump() << "\n";
  return 0;
}

}  // namespace
}  // namespace qvn

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: qvn_hdf5_server_save <folder>\n";
    return 2;
  }
  try {
    return qvn::run(argv[1]);
  } catch (const std::exception& e) {
    std::cerr << "qvn_hdf5_server_save: " << e.what() << "\n";
    return 1;
  }
}
