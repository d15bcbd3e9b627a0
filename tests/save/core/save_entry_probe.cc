// qvn_save_entry_probe FOLDER: an automatic save series in the MAT format
// through the save entry, for tests/python/test_save_entry.py: a started
// series of a node with two chunks (time stamps 0, 1 and 10, 11), then a
// continued one with one chunk (50, 51).
#include <iostream>

#include "save/core/save_interface.hpp"

#include "csv_nodes.hpp"

namespace {

qvn::SaveNodeMap demodChunks(std::initializer_list<std::uint64_t> firsts) {
  auto node = qvn::test::makeNode<qvn::CoreDemodSample>("/dev8/demods/0/sample", {});
  for (const std::uint64_t first : firsts) {
    auto chunk = std::make_shared<qvn::qvDataChunk<qvn::CoreDemodSample>>();
    chunk->samples = qvn::test::demods(first, 2);
    node->chunks().push_back(chunk);
  }
  return {{node->path(), node}};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: qvn_save_entry_probe FOLDER\n";
    return 2;
  }
  qvn::SaveInterface entry("");
  qvn::SaveSettings settings;
  settings.fileFormat = static_cast<std::int32_t>(qvn::SaveFileFormat::mat);
  settings.kind = static_cast<std::int32_t>(qvn::SaveRequestKind::autosaveStarted);
  entry.save(demodChunks({0, 10}), argv[1], "rec", settings, "daq", qvn::DeviceType());
  settings.kind = static_cast<std::int32_t>(qvn::SaveRequestKind::autosaveContinued);
  entry.save(demodChunks({50}), argv[1], "rec", settings, "daq", qvn::DeviceType());
  std::cout << entry.chunkOffset() << "\n";
  return 0;
}
