// Polls data of the simulated server into nodes and saves them as one MAT
// file, for tests/python/test_mat_server_save.py:
//   qvn_mat_server_save <folder>
// writes <folder>/server_000/server_00000.mat and prints, as JSON, the values
// that the nodes hold, keyed by node path, for the comparison with what SciPy
// and Octave read from the file.

#include <iostream>
#include <string>

#include "save/mat/mat_file.hpp"
#include "server_poll.hpp"

namespace qvn {
namespace {

using Json = nlohmann::ordered_json;
using test::describe;

int run(const std::string& folder) {
  const auto nodes = test::pollServerNodes();
  MATFile(folder, "server", 0, 0).save(nodes);

  Json polled = Json::object();
  for (const auto& [path, node] : nodes) {
    polled[path] = describe(*node);
  }
  std::cout << polled.dump() << "\n";
  return 0;
}

}  // namespace
}  // namespace qvn

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: qvn_mat_server_save <folder>\n";
    return 2;
  }
  try {
    return qvn::run(argv[1]);
  } catch (const std::exception& e) {
    std::cerr << "qvn_mat_server_save: " << e.what() << "\n";
    return 1;
  }
}
