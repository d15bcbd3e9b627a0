// Writes the HDF5 files that tests/python/test_save_hdf5.py reads back with
// h5py and h5dump: qvn_hdf5_cases <case> <folder>. Each case prints the
// failures it provokes as "label|message" lines.

#include <cstdint>
#include <exception>
#include <iostream>
#include <limits>
#include <numeric>
#include <string>

#include "csv_nodes.hpp"
#include "foundation/filesystem/directories.hpp"
#include "save/hdf5/hdf5_file_creator.hpp"
#include "save/hdf5/hdf5_node_visitor.hpp"
#include "save/hdf5/hdf5_headers.hpp"

namespace qvn {
namespace {

using test::makeNode;

template <class F>
void report(const std::string& label, F&& action) {
  try {
    action();
    std::cout << label << "|ok\n";
  } catch (const std::exception& e) {
    std::cout << label << "|" << e.what() << "\n";
  }
}

std::vector<double> ramp(std::size_t count, double first = 0.0) {
  std::vector<double> values(count);
  std::iota(values.begin(), values.end(), first);
  return values;
}

std::shared_ptr<HDF5FileCreator> makeCreator(const std::string& folder, const std::string& base,
                                             const std::string& module = "daq") {
  return std::make_shared<HDF5FileCreator>(folder, base, 0, base, 0, false, module, DeviceType());
}

void wrapperCase(const std::string& folder) {
  auto creator = makeCreator(folder, "wrapper");
  makeDirectories(creator->folderPath());
  creator->openFile();
  const hid_t file = creator->file();
  hdf5::ensureGroup(file, "/first");
  for (const std::size_t n : {0, 1, 99, 100, 100000, 150000, 250000}) {
    hdf5::createAppendableDataSet(file, "/first/n" + std::to_string(n), ramp(n));
  }
  hdf5::ensureGroup(file, "/append");
  hdf5::createAppendableDataSet(file, "/append/a", ramp(1));
  hdf5::appendToDataSet(file, "/append/a", ramp(250, 1));
  hdf5::createAppendableDataSet(file, "/append/b", ramp(50));
  hdf5::appendToDataSet(file, "/append/b", ramp(30, 50));
  hdf5::ensureGroup(file, "/types");
  hdf5::createAppendableDataSet(file, "/types/u64",
                                std::vector<std::uint64_t>{std::numeric_limits<std::uint64_t>::max()});
  hdf5::createAppendableDataSet(file, "/types/i64", std::vector<std::int64_t>{-1});
  hdf5::createAppendableDataSet(file, "/types/text",
                                std::vector<std::string>{"\xc3\xbc", "\xe6\x97\xa5\xe6\x9c\xac", ""});
  hdf5::writeFixedDataSet(file, "/fixed/deep/d", std::vector<std::int16_t>{-3, 4, 5}, {3});
  report("append onto fixed",
         [&] { hdf5::appendToDataSet(file, "/fixed/deep/d", std::vector<std::int16_t>{9}); });
  report("append of another type",
         [&] { hdf5::appendToDataSet(file, "/append/b", std::vector<float>{1.0F}); });
  report("fixed over dataset",
         [&] { hdf5::writeFixedDataSet(file, "/fixed/deep/d", std::vector<std::int16_t>{1, 2, 3}, {3}); });
  report("fixed over group",
         [&] { hdf5::writeFixedDataSet(file, "/fixed/deep", std::vector<double>{1.0}, {1}); });
  report("open missing dataset",
         [&] { hdf5::appendToDataSet(file, "/append/missing", ramp(1)); });
  report("path through a dataset", [&] { hdf5::linkExists(file, "/append/a/x"); });
  creator->closeFile();
}

ChunkHeader sampleHeader() {
  ChunkHeader header;
  header.systemtime = 1700000000;
  header.createdtimestamp = 11;
  header.changedtimestamp = 12;
  header.flags = 0x38;
  header.moduleflags = 5;
  header.chunksizebytes = 4096;
  header.name = "caf\xc3\xa9 \xe6\x97\xa5";
  header.status = 3;
  header.groupindex = 4;
  header.color = 0xFF00FF;
  header.activerow = 6;
  header.triggernumber = 7;
  header.gridrows = 8;
  header.gridcols = 9;
  header.gridmode = 2;
  header.gridoperation = 1;
  header.griddirection = 3;
  header.gridrepetitions = 10;
  header.gridcoldelta = 0.5;
  header.gridcoloffset = -1.5;
  header.gridrowdelta = 2.5;
  header.gridrowoffset = -3.5;
  header.bandwidth = 100.25;
  header.center = 1e6;
  header.nenbw = 1.5;
  return header;
}

void headersCase(const std::string& folder) {
  auto creator = makeCreator(folder, "headers", "sweep");
  makeDirectories(creator->folderPath());
  creator->openFile();
  const hid_t file = creator->file();
  ChunkStatus status;
  status.dataloss = true;
  status.blockloss = true;
  status.ratechange = true;
  status.invalidtimestamp = true;
  status.mindelta = 13;
  status.trigger = 0xFFFFFFFFFFull;
  for (const char* group : {"/g/full", "/g/empty", "/g/double", "/g/scope", "/g/pwa", "/g/none"}) {
    hdf5::ensureGroup(file, group);
  }
  creator->writeChunkHeader(std::make_shared<ChunkHeader>(sampleHeader()), status, "/g/full");
  ChunkHeader other = sampleHeader();
  other.activerow = 99;
  creator->writeChunkHeader(std::make_shared<ChunkHeader>(other), ChunkStatus(), "/g/full");
  creator->writeChunkHeader(std::make_shared<ChunkHeader>(), ChunkStatus(), "/g/empty");

  CoreSweeperWave first;
  first.samplecount = std::uint64_t{1} << 40;
  first.flags = 1;
  first.sampleformat = 2;
  first.sweepmode = 3;
  first.bandwidthmode = 4;
  CoreSweeperWave second = first;
  second.samplecount = 300;
  hdf5::writeSweeperHeader(file, {&first, &second}, "/g/full");
  hdf5::writeSweeperHeader(file, {&second}, "/g/full");

  creator->writeNodeTypeAttributes("/g/double", "CoreDouble", 1.0 / 210e6);
  creator->writeNodeTypeAttributes("/g/double", "CoreInteger", 2.0);
  creator->writeNodeTypeAttributes("/g/scope", "qvScopeWave", 0.5);
  creator->writeNodeTypeAttributes("/g/pwa", "qvPwaWave", 0.25);
  creator->writeNodeTypeAttributes("/g/none", "", 0.25);
  report("attributes of a missing group",
         [&] { creator->writeNodeTypeAttributes("/g/missing", "CoreDouble", 1.0); });
  creator->writeFileAttributes();
  std::cout << "date|" << creator->fileAttributes().at("file creation date") << "\n";
  creator->closeFile();

  // A later writer of the same file keeps the first one's root attributes.
  auto later = makeCreator(folder, "headers", "scope");
  later->openFile();
  later->writeFileAttributes();
  later->closeFile();
}

// A folder and file name with non-ASCII letters reach the library unchanged.
void namesCase(const std::string& folder) {
  auto creator = makeCreator(folder, "m\xc3\xbcssen_\xe6\x97\xa5\xe6\x9c\xac");
  makeDirectories(creator->folderPath());
  creator->openFile();
  creator->writeColumns("/g", ColumnMap<double>{{"v", {1.5}}}, 1);
  creator->writeFileAttributes();
  creator->closeFile();
  std::cout << "path|" << creator->filePath() << "\n";
}

void columnsCase(const std::string& folder) {
  auto creator = makeCreator(folder, "columns");
  makeDirectories(creator->folderPath());
  creator->openFile();
  creator->singleChunk = true;
  creator->writeColumns("/append/empty/deeper", ColumnMap<double>{}, 1);
  creator->writeColumns("/append/empty/deeper", ColumnMap<double>{}, 1);
  creator->writeColumns("/append/g", ColumnMap<double>{{"x", ramp(50)}, {"auxin0", ramp(50, 100)}}, 1);
  creator->writeColumns("/append/g", ColumnMap<double>{{"x", ramp(30, 50)}, {"auxin0", ramp(30, 150)}}, 1);
  creator->writeColumns("/append/grid", ColumnMap<std::uint32_t>{{"v", {1, 2, 3, 4, 5, 6, 7, 8}}}, 4);
  creator->singleChunk = false;
  creator->writeColumns("/fixed/g", ColumnMap<double>{{"nine", ramp(9)}, {"ten", ramp(10)}}, 3);
  creator->writeColumns("/fixed/r0", ColumnMap<std::int64_t>{{"seven", {1, 2, 3, 4, 5, 6, 7}}}, 0);
  creator->writeColumns("/fixed/r1", ColumnMap<std::int64_t>{{"seven", {1, 2, 3, 4, 5, 6, 7}}}, 1);
  creator->writeColumns("/fixed/text", ColumnMap<std::string>{{"t", {"a", "\xc3\xa9", "c", "d"}}}, 2);
  report("fixed twice", [&] {
    creator->writeColumns("/fixed/r1", ColumnMap<std::int64_t>{{"seven", {1, 2, 3, 4, 5, 6, 7}}}, 1);
  });
  creator->closeFile();
}

// A write-pass visit of pass 0 (the node's first chunk) into group /000 + path.
template <class R>
bool visitOnce(const std::shared_ptr<HDF5FileCreator>& creator, qvData<R>& node,
               const std::string& path) {
  HDF5CoreNodeVisitor visitor(path, creator);
  std::vector<std::uint64_t>& passes = visitor.chunkIndices[path];
  passes.resize(node.chunks().size());
  std::iota(passes.begin(), passes.end(), 0);
  node.accept(visitor);
  return visitor.neverReceived;
}

// Chunks without samples: the node's latest sample stands in for them.
void appendersCase(const std::string& folder) {
  auto creator = makeCreator(folder, "appenders");
  makeDirectories(creator->folderPath());
  creator->openFile();
  CoreDemodSample last = test::demod(3, 0.5);

  auto reply = makeNode<CoreAsyncReply>("/reply", {{}}, false);
  reply->lastSample().timestamp = 9;
  visitOnce(creator, *reply, "/reply");

  auto streamed = makeNode<CoreDemodSample>("/streamed", {{}}, false);
  streamed->lastSample() = last;
  visitOnce(creator, *streamed, "/streamed");
  visitOnce(creator, *streamed, "/streamed");

  auto probed = makeNode<CoreDemodSample>("/probed", {{}}, false);
  probed->lastSample() = last;
  creator->singleChunk = true;
  creator->writeColumns("/000/probed", ColumnMap<double>{{"auxin0", {7.0}}}, 1);
  visitOnce(creator, *probed, "/probed");

  auto integer = makeNode<CoreInteger>("/integer", {{}}, false);
  integer->lastSample() = CoreInteger(-5);
  integer->lastSample().timestamp = 8;
  visitOnce(creator, *integer, "/integer");

  // The visited chunk is the older one; the newest holds samples.
  auto newest = makeNode<CoreDemodSample>("/newest", {{}, test::demods(20, 2)}, true);
  newest->lastSample() = last;
  visitOnce(creator, *newest, "/newest");
  auto stored = makeNode<CoreDemodSample>("/stored", {{}}, true);
  stored->lastSample() = last;
  visitOnce(creator, *stored, "/stored");

  CoreScopeWave shot;
  shot.timestamp = 4;
  shot.sampleformat = 2;
  shot.floatSamples = {0.5F, 1.5F};
  auto scope = makeNode<CoreScopeWave>("/scope", {{}}, false);
  scope->lastSample() = shot;
  visitOnce(creator, *scope, "/scope");
  auto impedance = makeNode<CoreImpedanceSample>("/impedance", {{}}, false);
  impedance->lastSample().timestamp = 6;
  visitOnce(creator, *impedance, "/impedance");

  auto never = makeNode<CoreDemodSample>("/never", {{}}, false);
  std::cout << "never received|" << visitOnce(creator, *never, "/never") << "\n";
  creator->closeFile();
}

}  // namespace
}  // namespace qvn

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: qvn_hdf5_cases <case> <folder>\n";
    return 2;
  }
  const std::string name = argv[1];
  const std::string folder = argv[2];
  const std::pair<const char*, void (*)(const std::string&)> cases[] = {
      {"wrapper", qvn::wrapperCase},
      {"headers", qvn::headersCase},
      {"names", qvn::namesCase},
      {"columns", qvn::columnsCase},
      {"appenders", qvn::appendersCase},
  };
  for (const auto& [caseName, run] : cases) {
    if (name == caseName) {
      run(folder);
      return 0;
    }
  }
  std::cerr << "unknown case '" << name << "'\n";
  return 2;
}
