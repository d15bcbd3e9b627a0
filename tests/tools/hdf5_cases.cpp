// Writes the HDF5 files that tests/python/test_save_hdf5.py reads back with
// h5py and h5dump: qvn_hdf5_cases <case> <folder>. Each case prints the
// failures it provokes as "label|message" lines.

#include <signal.h>
#include <sys/resource.h>

#include <cstdint>
#include <exception>
#include <fstream>
#include <iostream>
#include <limits>
#include <numeric>
#include <string>

#include <boost/filesystem/operations.hpp>

#include "csv_nodes.hpp"
#include "nodedata/core_pwa_wave.hpp"
#include "nodedata/wmb_vector_data.hpp"
#include "foundation/filesystem/directories.hpp"
#include "save/hdf5/hdf5_file_creator.hpp"
#include "save/hdf5/hdf5_node_visitor.hpp"
#include "save/hdf5/hdf5_saver.hpp"
#include "save/hdf5/hdf5_headers.hpp"

namespace qvn {
namespace {

using test::makeNode;

// Runs an action that may throw and prints "label|ok" or the label with the message. The exception
// ends here, so the steps after it in the same case still run. Only std::exception is caught.
template <class F>
void report(const std::string& label, F&& action) {
  try {
    action();
    std::cout << label << "|ok\n";
  } catch (const std::exception& e) {
    // One line per failure: line ends are written as "\\n".
    std::string message = e.what();
    // The replacement is two characters long, so the search goes on two places further: in "a\nb"
    // the line end at 1 is replaced and the next search starts at 3, on the b.
    for (std::size_t at = 0; (at = message.find('\n', at)) != std::string::npos; at += 2) {
      message.replace(at, 1, "\\n");
    }
    std::cout << label << "|" << message << "\n";
  }
}

// Counts up in steps of one: ramp(3, 5) is 5, 6, 7, and ramp(0) is empty. The second argument lets
// an append carry on where an earlier ramp ended, so a gap or an overlap in the file is visible.
std::vector<double> ramp(std::size_t count, double first = 0.0) {
  std::vector<double> values(count);
  std::iota(values.begin(), values.end(), first);
  return values;
}

// Only builds the creator. The caller still has to make the folder and open the file before it
// writes, and to close the file at the end.
std::shared_ptr<HDF5FileCreator> makeCreator(const std::string& folder, const std::string& base,
                                             const std::string& module = "daq") {
  return std::make_shared<HDF5FileCreator>(folder, base, 0, base, 0, false, module, DeviceType());
}

// Calls the hdf5 functions directly on the file handle, without going through writeColumns. The
// handle comes from the creator, so it is used only between openFile and closeFile.
void wrapperCase(const std::string& folder) {
  auto creator = makeCreator(folder, "wrapper");
  makeDirectories(creator->folderPath());
  creator->openFile();
  const hid_t file = creator->file();
  hdf5::ensureGroup(file, "/first");
  // The lengths cover an empty dataset, a single value, both sides of 100 and sizes from 100,000
  // upwards that are not all multiples of it.
  for (const std::size_t n : {0, 1, 99, 100, 100000, 150000, 250000}) {
    hdf5::createAppendableDataSet(file, "/first/n" + std::to_string(n), ramp(n));
  }
  hdf5::ensureGroup(file, "/append");
  // One value and then 250 more from 1 on: read back, the dataset should count from 0 to 250
  // without a break.
  hdf5::createAppendableDataSet(file, "/append/a", ramp(1));
  hdf5::appendToDataSet(file, "/append/a", ramp(250, 1));
  hdf5::createAppendableDataSet(file, "/append/b", ramp(50));
  hdf5::appendToDataSet(file, "/append/b", ramp(30, 50));
  hdf5::ensureGroup(file, "/types");
  // The largest unsigned value would change in a signed or a floating-point column, as the -1
  // below would in an unsigned one.
  hdf5::createAppendableDataSet(file, "/types/u64",
                                std::vector<std::uint64_t>{std::numeric_limits<std::uint64_t>::max()});
  hdf5::createAppendableDataSet(file, "/types/i64", std::vector<std::int64_t>{-1});
  // UTF-8 text with characters of two and three bytes, and an empty string, so that byte length
  // and character count differ.
  hdf5::createAppendableDataSet(file, "/types/text",
                                std::vector<std::string>{"\xc3\xbc", "\xe6\x97\xa5\xe6\x9c\xac", ""});
  // No ensureGroup call comes before this, so the groups on the path have to come from the write
  // itself.
  hdf5::writeFixedDataSet(file, "/fixed/deep/d", std::vector<std::int16_t>{-3, 4, 5}, {3});
  // From here on most calls are meant to be refused. Each goes through report, so that one
  // exception does not keep the others or closeFile from running.
  report("append onto fixed",
         [&] { hdf5::appendToDataSet(file, "/fixed/deep/d", std::vector<std::int16_t>{9}); });
  // The dimensions have to multiply to the number of values: 2 * 3 = 6.
  hdf5::writeFixedDataSet(file, "/fixed/grid", ramp(6), {2, 3});
  report("append onto a grid", [&] { hdf5::appendToDataSet(file, "/fixed/grid", ramp(1)); });
  // The dataset was created from doubles above; the value offered here is a float.
  report("append of another type",
         [&] { hdf5::appendToDataSet(file, "/append/b", std::vector<float>{1.0F}); });
  report("fixed over dataset",
         [&] { hdf5::writeFixedDataSet(file, "/fixed/deep/d", std::vector<std::int16_t>{1, 2}, {2}); });
  report("fixed over group",
         [&] { hdf5::writeFixedDataSet(file, "/fixed/deep", std::vector<double>{1.0}, {1}); });
  report("open missing dataset",
         [&] { hdf5::appendToDataSet(file, "/append/missing", ramp(1)); });
  report("group through a dataset", [&] { hdf5::ensureGroup(file, "/append/a/x"); });
  creator->closeFile();
}

// Fills the fields with values that are nearly all different, so that a swapped pair shows when
// read back. Only status and griddirection share a value, 3.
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

// Writes chunk headers, sweeper headers and node type attributes into groups, several of them
// twice into the same group with changed values, so that the file tells which of the two writes it
// kept.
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
  // Forty set bits, more than a 32-bit attribute could hold.
  status.trigger = 0xFFFFFFFFFFull;
  // The groups are made before anything is attached to them. "/g/missing" is left out on purpose:
  // the report further down needs a group that does not exist.
  for (const char* group : {"/g/full", "/g/empty", "/g/double", "/g/scope", "/g/pwa", "/g/none"}) {
    hdf5::ensureGroup(file, group);
  }
  creator->writeChunkHeader(std::make_shared<ChunkHeader>(sampleHeader()), status, "/g/full");
  // Differs from the header already in the group only in activerow, 99 instead of 6, and comes
  // with a default status, so a mix of old and new values can be recognised.
  ChunkHeader other = sampleHeader();
  other.activerow = 99;
  creator->writeChunkHeader(std::make_shared<ChunkHeader>(other), ChunkStatus(), "/g/full");
  creator->writeChunkHeader(std::make_shared<ChunkHeader>(), ChunkStatus(), "/g/empty");

  CoreSweeperWave first;
  // 2 to the power of 40 does not fit into 32 bits.
  first.samplecount = std::uint64_t{1} << 40;
  first.flags = 1;
  first.sampleformat = 2;
  first.sweepmode = 3;
  first.bandwidthmode = 4;
  // A copy, so samplecount is the only field in which the two waves differ.
  CoreSweeperWave second = first;
  second.samplecount = 300;
  hdf5::writeSweeperHeader(file, {&first, &second}, "/g/full");
  // The group already has the header of two waves; this call offers one.
  hdf5::writeSweeperHeader(file, {&second}, "/g/full");

  creator->writeNodeTypeAttributes("/g/double", "CoreDouble", 1.0 / 210e6);
  // Same group as the line before, with another type name and another number, to show what becomes
  // of attributes that exist.
  creator->writeNodeTypeAttributes("/g/double", "CoreInteger", 2.0);
  creator->writeNodeTypeAttributes("/g/scope", "qvScopeWave", 0.5);
  creator->writeNodeTypeAttributes("/g/pwa", "qvPwaWave", 0.25);
  creator->writeNodeTypeAttributes("/g/none", "", 0.25);
  report("attributes of a missing group",
         [&] { creator->writeNodeTypeAttributes("/g/missing", "CoreDouble", 1.0); });
  creator->writeFileAttributes();
  // The date differs from run to run, so it is printed for the reader to compare with the
  // attribute in the file.
  std::cout << "date|" << creator->fileAttributes().at("file creation date") << "\n";
  creator->closeFile();

  // A later writer of the same file keeps the first one's root attributes.
  auto later = makeCreator(folder, "headers", "scope");
  // The folder exists since the first creator, so this one goes straight to opening the file.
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

// Writes the same kinds of columns under both settings of singleChunk. The flag has to be set
// before the writes it is meant for; the group names "/append" and "/fixed" only tell the reader
// which setting was in force.
void columnsCase(const std::string& folder) {
  auto creator = makeCreator(folder, "columns");
  makeDirectories(creator->folderPath());
  creator->openFile();
  creator->singleChunk = true;
  // Without columns only the group path is left to handle, first when it is new and then when it
  // exists.
  creator->writeColumns("/append/empty/deeper", ColumnMap<double>{}, 1);
  creator->writeColumns("/append/empty/deeper", ColumnMap<double>{}, 1);
  creator->writeColumns("/append/g", ColumnMap<double>{{"x", ramp(50)}, {"auxin0", ramp(50, 100)}}, 1);
  // Continues both columns of the line before: x runs from 0 to 79 and auxin0 from 100 to 179, in
  // 50 and then 30 values.
  creator->writeColumns("/append/g", ColumnMap<double>{{"x", ramp(30, 50)}, {"auxin0", ramp(30, 150)}}, 1);
  creator->writeColumns("/append/grid", ColumnMap<std::uint32_t>{{"v", {1, 2, 3, 4, 5, 6, 7, 8}}}, 4);
  creator->singleChunk = false;
  // With 3 rows the nine values divide evenly into 3 * 3, while ten do not.
  creator->writeColumns("/fixed/g", ColumnMap<double>{{"nine", ramp(9)}, {"ten", ramp(10)}}, 3);
  // Seven values with a row count of zero, then with one in the next line.
  creator->writeColumns("/fixed/r0", ColumnMap<std::int64_t>{{"seven", {1, 2, 3, 4, 5, 6, 7}}}, 0);
  creator->writeColumns("/fixed/r1", ColumnMap<std::int64_t>{{"seven", {1, 2, 3, 4, 5, 6, 7}}}, 1);
  creator->writeColumns("/fixed/text", ColumnMap<std::string>{{"t", {"a", "\xc3\xa9", "c", "d"}}}, 2);
  // Same length as the column already there but in reverse order, so the file shows which of the
  // two it holds.
  report("fixed twice", [&] {
    creator->writeColumns("/fixed/r1", ColumnMap<std::int64_t>{{"seven", {7, 6, 5, 4, 3, 2, 1}}}, 1);
  });
  // Two values where seven were written before.
  report("fixed twice, other length", [&] {
    creator->writeColumns("/fixed/r0", ColumnMap<std::int64_t>{{"seven", {1, 2}}}, 1);
  });
  // Nine zeros for the grid that holds 0 to 8, so that replaced values would be seen at once.
  report("fixed grid twice", [&] {
    creator->writeColumns("/fixed/g", ColumnMap<double>{{"nine", std::vector<double>(9)}}, 3);
  });
  creator->closeFile();
}

// A write-pass visit of pass 0 (the node's first chunk) into group /000 + path.
template <class R>
bool visitOnce(const std::shared_ptr<HDF5FileCreator>& creator, qvData<R>& node,
               const std::string& path) {
  HDF5CoreNodeVisitor visitor(path, creator);
  // The entry for this path has to be filled before accept, which hands the node to the visitor.
  std::vector<std::uint64_t>& passes = visitor.chunkIndices[path];
  passes.resize(node.chunks().size());
  // Chunk i gets pass i: two chunks give 0 and 1, so only the first one belongs to pass 0.
  std::iota(passes.begin(), passes.end(), 0);
  node.accept(visitor);
  // Read after accept, since the visit is what can change it.
  return visitor.neverReceived;
}

// Chunks without samples: the node's latest sample stands in for them.
void appendersCase(const std::string& folder) {
  auto creator = makeCreator(folder, "appenders");
  makeDirectories(creator->folderPath());
  creator->openFile();
  CoreDemodSample last = test::demod(3, 0.5);

  // The inner braces are one chunk without samples, which differs from a node without chunks. Only
  // the timestamp of the latest sample is set.
  auto reply = makeNode<CoreAsyncReply>("/reply", {{}}, false);
  reply->lastSample().timestamp = 9;
  visitOnce(creator, *reply, "/reply");

  auto streamed = makeNode<CoreDemodSample>("/streamed", {{}}, false);
  streamed->lastSample() = last;
  visitOnce(creator, *streamed, "/streamed");
  // A second visit of the unchanged node, now with its columns already in the group.
  visitOnce(creator, *streamed, "/streamed");

  auto probed = makeNode<CoreDemodSample>("/probed", {{}}, false);
  probed->lastSample() = last;
  // Stays set for every visit below.
  creator->singleChunk = true;
  // Puts one column into the group that visitOnce will write to, so the visit finds auxin0 there
  // but none of the sample's other columns.
  creator->writeColumns("/000/probed", ColumnMap<double>{{"auxin0", {7.0}}}, 1);
  visitOnce(creator, *probed, "/probed");

  auto integer = makeNode<CoreInteger>("/integer", {{}}, false);
  integer->lastSample() = CoreInteger(-5);
  // Has to follow the assignment above, which replaces the whole sample together with its
  // timestamp.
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
  // Nothing was stored as this node's latest sample. The flag prints as 1 or 0.
  std::cout << "never received|" << visitOnce(creator, *never, "/never") << "\n";
  creator->closeFile();
}

using NodeMap = HDF5Saver::NodeMap;

// Builds a multi-chunk node with one chunk per pair, stamped with the pair's number. The chunks
// stay in the order of the list, so a caller can pass stamps out of order; an empty list gives a
// node without chunks.
template <class R>
std::shared_ptr<qvData<R>> stamped(const std::string& path,
                                    std::initializer_list<std::pair<std::uint64_t, std::vector<R>>> chunks) {
  auto node = makeNode<R>(path, {}, true);
  for (const auto& [stamp, samples] : chunks) {
    auto chunk = std::make_shared<qvDataChunk<R>>();
    chunk->samples = samples;
    chunk->header->createdtimestamp = stamp;
    node->chunks().push_back(chunk);
  }
  return node;
}

// The samples get timestamps counting up from `first`: values({3, 4}) gives 3 at timestamp 1 and 4
// at timestamp 2.
std::vector<CoreDouble> values(std::initializer_list<double> list, std::uint64_t first = 1) {
  std::vector<CoreDouble> result;
  for (const double v : list) {
    result.emplace_back(first++, v);
  }
  return result;
}

// Saves `nodes` with a saver of its own and prints "label|passes|warnings".
void saveAs(const std::string& label, const std::string& folder, const NodeMap& nodes,
            std::uint64_t groupOffset = 0, std::int32_t mode = 0, bool autosave = false,
            std::uint64_t maxFileSize = HDF5Saver::kMaxFileSize) {
  // The label names both the subfolder and the files, so saves with different labels never meet.
  // Two saves meet in one folder only when they use the same label, as "twice" does.
  HDF5Saver saver(folder + "/" + label, label, 0, "daq", DeviceType(), groupOffset, autosave, mode,
                  maxFileSize);
  std::string warnings;
  std::uint64_t passes = 0;
  try {
    // When save throws, passes keeps its 0 and the line is still printed.
    passes = saver.save(nodes);
  } catch (const std::exception& e) {
    warnings = std::string("error: ") + e.what();
    // Makes it visible in the output when the creator still has a file after a failed save.
    if (saver.creator().hasFile()) {
      warnings += " (file still held)";
    }
  }
  for (const std::string& warning : saver.warnings()) {
    // Joins an error and the warnings with " / ": two warnings a and b print as "a / b".
    warnings += (warnings.empty() ? "" : " / ") + warning;
  }
  std::cout << label << "|" << passes << "|" << warnings << "\n";
}

// Which chunk goes into which pass and group.
void passesCase(const std::string& folder) {
  saveAs("streamed", folder,
         {{"/a/demod", makeNode<CoreDemodSample>("/a/demod", {test::demods(1, 3)}, false)},
          {"/b/value", makeNode<CoreDouble>("/b/value", {values({0.5})}, false)}});
  // The stamp 50 occurs in both nodes and 20 in only one, so the result shows how chunks of
  // different nodes are matched.
  saveAs("stamps", folder,
         {{"/m1", stamped<CoreDouble>("/m1", {{20, values({1})}, {50, values({2})}})},
          {"/m2", stamped<CoreDouble>("/m2", {{50, values({3})}})}});
  // The stamps are out of order and each value is its stamp divided by ten, so the file tells
  // which chunk went into which group. The streamed node beside them has a single chunk.
  saveAs("three", folder,
         {{"/m", stamped<CoreDouble>("/m", {{30, values({3})}, {10, values({1})}, {20, values({2})}})},
          {"/s", makeNode<CoreDouble>("/s", {values({9})}, false)}});
  // Two chunks with the same stamp in one node, and a stamp of zero after them.
  saveAs("equal", folder,
         {{"/m", stamped<CoreDouble>("/m", {{5, values({1})}, {5, values({2})}, {0, values({3})}})}});
  // The first node in the map has no chunks at all, so the passes have to come from the second.
  saveAs("emptyfirst", folder,
         {{"/a", stamped<CoreDouble>("/a", {})},
          {"/b", makeNode<CoreDouble>("/b", {values({4})}, false)}});
  saveAs("nothing", folder, {{"/a", stamped<CoreDouble>("/a", {})}});
  saveAs("offset7", folder, {{"/m", stamped<CoreDouble>("/m", {{1, values({1})}})}}, 7);
  // An offset with more digits than the three of a group name such as /000.
  saveAs("offset1234", folder, {{"/m", stamped<CoreDouble>("/m", {{1, values({1})}})}}, 1234);
  saveAs("mode1", folder,
         {{"/m", stamped<CoreDouble>("/m", {{1, values({1})}, {2, values({2})}})}}, 3, 1);
  auto counter = makeNode<CoreCounterSample>("/c", {{CoreCounterSample{}}}, false);
  auto trigger = makeNode<CoreTriggerSample>("/t", {{CoreTriggerSample{}}}, false);
  // One chunk without samples and no latest sample either, beside the one node here that does have
  // a value.
  auto never = makeNode<CoreDouble>("/never", {{}}, false);
  saveAs("unsaved", folder,
         {{"/c", counter}, {"/t", trigger}, {"/never", never},
          {"/v", makeNode<CoreDouble>("/v", {values({1})}, false)}});
  // The second save of a chunk into the same group replaces its values.
  saveAs("twice", folder, {{"/m", stamped<CoreDouble>("/m", {{1, values({1})}})}});
  saveAs("twice", folder, {{"/m", stamped<CoreDouble>("/m", {{1, values({2})}})}});
  // PWA waves have no columns, yet their chunks keep their passes.
  saveAs("pwa", folder,
         {{"/p", stamped<CorePwaWave>("/p", {{10, {CorePwaWave{}}}, {20, {CorePwaWave{}}}})},
          {"/m", stamped<CoreDouble>("/m", {{30, values({3})}})}});
  // WMB vectors (a recorder on a WMB demodulator) take part in no pass.
  saveAs("wmb", folder,
         {{"/w", stamped<WmbDemodulatorVectorData>("/w", {{10, {WmbDemodulatorVectorData{}}},
                                                          {20, {WmbDemodulatorVectorData{}}}})},
          {"/s", makeNode<WmbScopeVectorData>("/s", {{WmbScopeVectorData{}}}, false)},
          {"/m", stamped<CoreDouble>("/m", {{30, values({3})}})}});
}

// Throws when the file does not exist, so a wrong path cannot pass for a size of zero.
std::uint64_t fileSize(const std::string& path) { return boost::filesystem::file_size(path); }

// Numbering and splitting of files across saves.
void filesCase(const std::string& folder) {
  const std::string sizeFolder = folder + "/size";
  // Every save below stores a different number, so the value in a file tells which save wrote it.
  const auto streamedValue = [](double v) {
    return NodeMap{{"/s", makeNode<CoreDouble>("/s", {values({v})}, false)}};
  };
  // The saver is a temporary: it is gone at the end of the statement, before the next line
  // measures the file.
  HDF5Saver(sizeFolder, "size", 0, "daq", DeviceType(), 0, false, 0).save(streamedValue(1));
  const std::uint64_t size = fileSize(sizeFolder + "/size_000/size_00000.h5");
  // The limits lie on both sides of the comparison: here one byte less than the measured size, in
  // the next line exactly that size.
  HDF5Saver(sizeFolder, "size", 0, "daq", DeviceType(), 0, false, 0, size - 1).save(streamedValue(2));
  HDF5Saver(sizeFolder, "size", 0, "daq", DeviceType(), 0, false, 0, size).save(streamedValue(3));

  const std::string numbersFolder = folder + "/numbers";
  makeDirectories(numbersFolder + "/numbers_000");
  // Files that are already in the way, with numbers 2 and 3 and plain text inside, so that an
  // overwritten one would be noticed.
  for (const char* name : {"numbers_00002.h5", "numbers_00003.h5"}) {
    std::ofstream(numbersFolder + "/numbers_000/" + name) << "kept";
  }
  HDF5Saver(numbersFolder, "numbers", 0, "daq", DeviceType(), 2, false, 1).save(streamedValue(4));

  // Mode 1 over a full file: past the existing file, then past the full one.
  const std::string fullFolder = folder + "/fullmode1";
  makeDirectories(fullFolder + "/fullmode1_000");
  std::ofstream(fullFolder + "/fullmode1_000/fullmode1_00000.h5") << "full";
  // The limit is 3 bytes and the file made above holds the 4 of "full", so it counts as too large.
  HDF5Saver(fullFolder, "fullmode1", 0, "daq", DeviceType(), 0, false, 1, 3).save(streamedValue(5));

  const NodeMap twoStamps{{"/m", stamped<CoreDouble>("/m", {{1, values({1})}, {2, values({2})}})}};
  std::uint64_t offset = 0;
  for (int save = 0; save < 2; ++save) {
    // Each round uses a new saver, and the offset adds up what save returned, so the second round
    // starts numbering where the first one ended.
    offset += HDF5Saver(folder + "/autosave", "auto", 0, "daq", DeviceType(), offset, true, 1)
                  .save(twoStamps);
  }

  // The save engine's saver: one for its life, the folder number set per save.
  HDF5Saver engine(folder + "/engine", "stream", 0, "daq", DeviceType(), 0, false, 0);
  engine.save({{"/d", makeNode<CoreDemodSample>("/d", {test::demods(1, 3)}, false)}});
  engine.save({{"/d", makeNode<CoreDemodSample>("/d", {test::demods(4, 2)}, false)}});
  std::cout << "folder size|" << engine.folderSize() << "\n";
  // Nothing was saved under this index, so the size is asked of a folder that is not there.
  engine.setIndex(5);
  std::cout << "missing folder size|" << engine.folderSize() << "\n";
}

// Two-channel int16 shots, three samples per channel, one block per channel.
CoreScopeWave twoChannelShot(std::uint64_t timestamp) {
  CoreScopeWave shot;
  shot.timestamp = timestamp;
  shot.enabledchannels = 2;
  shot.channelenable = {1, 1, 0, 0};
  shot.samplecount = 3;
  shot.dt = 1e-6;
  shot.sampleformat = 0;
  for (int i = 0; i < 6; ++i) {
    // Timestamp 1 gives -100, -101, -102 for the first channel and 103, 104, 105 for the second.
    // The product is unsigned 64-bit and wraps for the first half; the cast keeps its low 16 bits,
    // which are the negative number. Timestamps up to 327 stay within int16.
    shot.int16Samples.push_back(static_cast<std::int16_t>((i < 3 ? -1 : 1) * (100 * timestamp + i)));
  }
  return shot;
}

// The columns have two entries each, to agree with samplecount. sweep(8, 10) has grid 10, 11, x 5,
// 0.25 and count 8, 9.
CoreSweeperWave sweep(std::uint64_t timestamp, double first) {
  CoreSweeperWave wave;
  wave.timestamp = timestamp;
  wave.samplecount = 2;
  wave.sampleformat = 4;
  wave.signalMap = {{"grid", {first, first + 1}}, {"x", {0.5 * first, 0.25}}};
  wave.integerSignalMap = {{"count", {timestamp, timestamp + 1}}};
  return wave;
}

// A node of every record type with columns, in one regime.
NodeMap typedNodes(bool multiChunk) {
  CoreImpedanceSample impedance;
  impedance.timestamp = 5;
  impedance.z = {2.0, -3.0};
  impedance.flags = 5;
  // All 32 bits set, which a signed 32-bit column would show as -1.
  impedance.trigger = 0xFFFFFFFFU;
  CoreInteger integer(-5);
  integer.timestamp = 6;
  CoreString text;
  text.timestamp = 7;
  text.value = "\xe6\x97\xa5\xe6\x9c\xac";
  auto grid = makeNode<CoreDouble>("/grid", {values({1, 2, 3, 4})}, multiChunk);
  // Two rows for the four values, a 2 by 2 grid. The header belongs to the chunk, so it can only
  // be changed once the node is made.
  grid->chunks().front()->header->gridrows = 2;
  grid->setTimeBase(0.5);
  return {
      {"/demod", makeNode<CoreDemodSample>("/demod", {test::demods(1, 2)}, multiChunk)},
      {"/impedance", makeNode<CoreImpedanceSample>("/impedance", {{impedance}}, multiChunk)},
      {"/grid", grid},
      {"/integer", makeNode<CoreInteger>("/integer", {{integer}}, multiChunk)},
      {"/text", makeNode<CoreString>("/text", {{text}}, multiChunk)},
      {"/scope", makeNode<CoreScopeWave>("/scope", {{twoChannelShot(1), twoChannelShot(2)}}, multiChunk)},
      {"/sweep", makeNode<CoreSweeperWave>("/sweep", {{sweep(8, 10), sweep(9, 20)}}, multiChunk)},
  };
}

// Streamed samples whose every field is its position plus (real fields) or
// times (integer fields) a number of its own, so that a value in the wrong
// column or place shows.
std::vector<CoreDemodSample> demodRamp(std::uint64_t first, std::uint64_t end) {
  // `end` is not included: demodRamp(150, 1150) has 1000 samples. The sample at 7 has x 7.1, dio
  // 14 and trigger 21.
  std::vector<CoreDemodSample> samples;
  for (std::uint64_t i = first; i < end; ++i) {
    const double v = static_cast<double>(i);
    CoreDemodSample& s = samples.emplace_back();
    s.timestamp = i;
    s.x = v + 0.1;
    s.y = v + 0.2;
    s.frequency = v + 0.3;
    s.phase = v + 0.4;
    s.dio = static_cast<std::uint32_t>(2 * i);
    s.trigger = static_cast<std::uint32_t>(3 * i);
    s.auxin0 = v + 0.5;
    s.auxin1 = v + 0.6;
  }
  return samples;
}

// Follows the scheme of demodRamp but always starts at 0. With 250,001 samples the largest trigger
// is 3 * 250,000 = 750,000, well within 32 bits.
std::vector<CoreImpedanceSample> impedanceRamp(std::uint64_t count) {
  std::vector<CoreImpedanceSample> samples(count);
  for (std::uint64_t i = 0; i < count; ++i) {
    const double v = static_cast<double>(i);
    CoreImpedanceSample& s = samples[i];
    s.timestamp = i;
    s.z = {v + 0.1, v + 0.2};
    s.frequency = v + 0.3;
    s.phase = v + 0.4;
    s.flags = static_cast<std::uint32_t>(2 * i);
    s.trigger = static_cast<std::uint32_t>(3 * i);
    s.param0 = v + 0.5;
    s.param1 = v + 0.6;
    s.drive = v + 0.7;
    s.bias = v + 0.8;
  }
  return samples;
}

// Two-channel int32 shots whose samples count on from `first`, one shot of
// `samples` per channel after another; the timestamp is the shot's number.
std::vector<CoreScopeWave> countingShots(std::int32_t first, int shots, std::uint32_t samples) {
  std::vector<CoreScopeWave> waves(static_cast<std::size_t>(shots));
  for (CoreScopeWave& wave : waves) {
    // Relies on `first` having moved on by 2 * samples per finished shot. Starting at 0 with
    // 20,000 samples the stamps are 0, 1, 2; starting at 120,000 with 15,000 samples they are 4,
    // 5, 6, so they still rise from one save to the next.
    wave.timestamp = static_cast<std::uint64_t>(first) / (2 * samples);
    wave.enabledchannels = 2;
    wave.samplecount = samples;
    wave.sampleformat = 1;
    for (std::uint32_t i = 0; i < 2 * samples; ++i) {
      wave.int32Samples.push_back(first++);
    }
  }
  return waves;
}

// Long streamed nodes appended by one saver: a demodulator node saved with
// 150, 1000 and 75 samples (chunks of 150: a run of several chunks, a save
// starting inside a chunk, short last chunks), 250,001 impedance samples
// (three runs, the last one short) and scope shots of 120,000 and then
// 90,000 samples (chunks of 100,000: shots across chunk ends, a save
// starting inside a chunk).
void runsCase(const std::string& folder) {
  // One saver for all three saves. The later ramps start where the earlier ones ended, so the
  // demodulator's timestamps should read 0 to 1224 (150 + 1000 + 75 samples) and the scope samples
  // 0 to 209,999.
  HDF5Saver saver(folder, "runs", 0, "daq", DeviceType(), 0, false, 0);
  saver.save({{"/demod", makeNode<CoreDemodSample>("/demod", {demodRamp(0, 150)}, false)},
              {"/impedance", makeNode<CoreImpedanceSample>("/impedance", {impedanceRamp(250001)}, false)},
              {"/scope", makeNode<CoreScopeWave>("/scope", {countingShots(0, 3, 20000)}, false)}});
  saver.save({{"/demod", makeNode<CoreDemodSample>("/demod", {demodRamp(150, 1150)}, false)},
              {"/scope", makeNode<CoreScopeWave>("/scope", {countingShots(120000, 3, 15000)}, false)}});
  saver.save({{"/demod", makeNode<CoreDemodSample>("/demod", {demodRamp(1150, 1225)}, false)}});
}

// A long streamed node on a disk that fills within the first run, while a
// helper thread gathers the next ones: the save fails naming the file, and
// the process ends normally. Files are limited to 1 MB as on a full disk.
void fullCase(const std::string& folder) {
  ::signal(SIGXFSZ, SIG_IGN);
  // Writing past this limit raises SIGXFSZ, which ends the process by default. With the signal
  // ignored, the write returns an error that can be turned into an exception. The limit holds for
  // the whole process from here on.
  const rlimit limit{1 << 20, 1 << 20};
  if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) {
    throw std::runtime_error("Unable to limit the file size.");
  }
  HDF5Saver saver(folder, "full", 0, "daq", DeviceType(), 0, false, 0);
  report("long", [&] {
    // A single column of 210,000 eight-byte values takes 1,680,000 bytes, more than the 1,048,576
    // allowed.
    saver.save({{"/demod", makeNode<CoreDemodSample>("/demod", {demodRamp(0, 210000)}, false)}});
  });
  // No room at all: the new file's first write fails within its create.
  const rlimit none{0, 1 << 20};
  // Only the soft limit drops to 0. The hard one stays at 1 MB, because an ordinary process may
  // raise its soft limit again only up to the hard one, as the last part needs.
  if (::setrlimit(RLIMIT_FSIZE, &none) != 0) {
    throw std::runtime_error("Unable to limit the file size.");
  }
  HDF5Saver creating(folder, "create", 0, "daq", DeviceType(), 0, false, 0);
  report("create", [&] {
    creating.save({{"/demod", makeNode<CoreDemodSample>("/demod", {demodRamp(0, 10)}, false)}});
  });
  // A fixed column that the file cannot take any more: the flush after it
  // fails.
  if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) {
    throw std::runtime_error("Unable to limit the file size.");
  }
  auto creator = makeCreator(folder, "flush");
  makeDirectories(creator->folderPath());
  creator->openFile();
  // The soft limit is set to the size the open file has now, so any write that makes it grow
  // fails.
  const rlimit written{fileSize(creator->filePath()), 1 << 20};
  if (::setrlimit(RLIMIT_FSIZE, &written) != 0) {
    throw std::runtime_error("Unable to limit the file size.");
  }
  report("flush", [&] { hdf5::writeFixedDataSet(creator->file(), "/v", ramp(10), {10}); });
  // The limit is still in force, so whatever would have to make the file grow would fail again;
  // the file is given up with dropFile, not closed as in the other cases.
  creator->dropFile();
  std::cout << "flush path|" << creator->filePath() << "\n";
}

// Saves the same content under both regimes. The nodes are built anew for each save, and the
// labels keep the files in separate folders.
void typesCase(const std::string& folder) {
  saveAs("fixed", folder, typedNodes(true));
  saveAs("append", folder, typedNodes(false));
}

}  // namespace
}  // namespace qvn

// Runs one case per process, which the lasting limits of fullCase need. An exception that a case
// does not pass through report is not caught here, so it ends the program abnormally instead of
// with 0.
int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: qvn_hdf5_cases <case> <folder>\n";
    return 2;
  }
  const std::string name = argv[1];
  const std::string folder = argv[2];
  // A new case needs a row here to be reachable from the command line.
  const std::pair<const char*, void (*)(const std::string&)> cases[] = {
      {"wrapper", qvn::wrapperCase},
      {"headers", qvn::headersCase},
      {"names", qvn::namesCase},
      {"columns", qvn::columnsCase},
      {"appenders", qvn::appendersCase},
      {"passes", qvn::passesCase},
      {"files", qvn::filesCase},
      {"types", qvn::typesCase},
      {"runs", qvn::runsCase},
      {"full", qvn::fullCase},
  };
  for (const auto& [caseName, run] : cases) {
    // Compares the characters, since the left side is a std::string.
    if (name == caseName) {
      run(folder);
      return 0;
    }
  }
  std::cerr << "unknown case '" << name << "'\n";
  return 2;
}
