// qvn_testnodes: builds nodes with the node data model (from event bytes, or
// from records for the types without an event form here) and converts them
// with the library's Python conversions, for the tests under tests/python.
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "connection_factory/brief_binmsg.hpp"
#include "discovery/discovered_device_properties.hpp"
#include "nodedata/make_empty_node.hpp"
#include "nodedata/path_branch.hpp"
#include "python/discovery_to_python.hpp"
#include "python/node_collections.hpp"
#include "nodedata/qv_data.hpp"
#include "nodedata/qv_node_none.hpp"
#include "nodedata/vector_block.hpp"
#include "paths/vector_element_type.hpp"
#include "python/py_values.hpp"
#include "python/python_visitor.hpp"
#include "session/client_session.hpp"
#include "simserver/sim_server.hpp"
#include "support/log_capture.hpp"

namespace py = pybind11;

namespace qvn {
namespace {

// Hands the last chunk's status of any node type to a function.
class LastChunkStatus : public CoreNodeVisitor {
 public:
  // The function is called once for each visited node and gets a reference to the status itself,
  // so what it writes stays in the node.
  explicit LastChunkStatus(std::function<void(ChunkStatus&)> apply) : apply_(std::move(apply)) {}
// Each value type needs its own override because lastChunk() is reached through the typed
// qvData<T>. The type list expands this macro once per type, and the macro is undefined again
// right after.
#define QVN_TEST_VISIT(T) \
  void visit(qvData<T>& node) override { apply_(node.lastChunk()); }
  QVN_NODE_VALUE_TYPES(QVN_TEST_VISIT)
#undef QVN_TEST_VISIT

 private:
  std::function<void(ChunkStatus&)> apply_;
};

// Packs the arguments into one event for the node code to read. The value type and count are
// stored as given, so the caller has to match them to the bytes in data.
std::unique_ptr<QVEvent> makeEvent(std::uint32_t valueType, std::uint32_t count,
                                   const std::string& path, const py::bytes& data) {
  const std::string bytes = data;
  // The data may fill its array to the last byte, but the path must stay at least one byte
  // shorter, so that a zero from the memset below still ends it. pybind11 turns the
  // invalid_argument into a Python ValueError.
  if (bytes.size() > QV_EVENT_DATA_SIZE || path.size() >= QV_EVENT_PATH_SIZE) {
    throw std::invalid_argument("event data or path too long");
  }
  auto event = std::make_unique<QVEvent>();
  std::memset(event.get(), 0, offsetof(QVEvent, data));
  event->valueType = valueType;
  event->count = count;
  std::memcpy(event->path, path.data(), path.size());
  // The event points into its own data array, so a plain copy of it would still point at the first
  // one. Handing it out in a unique_ptr keeps its address fixed.
  event->value = event->data;
  std::memcpy(event->data, bytes.data(), bytes.size());
  return event;
}

// A node and the path its events carry.
struct TestNode {
  // Shared, so that a node map built by nodeMapToPython can refer to the same node that Python
  // still holds.
  std::shared_ptr<QvNode> node;
  std::string path;
};

// One event is used twice: first to choose the type of the node, then as its first data. The path
// is kept beside the node because later events are built from it.
TestNode nodeFromEvent(std::uint32_t valueType, std::uint32_t count, const py::bytes& data,
                       const std::string& path, int apiLevel) {
  const auto event = makeEvent(valueType, count, path, data);
  std::shared_ptr<QvNode> node = makeEmptyNodeForEvent(*event, apiLevel);
  node->appendData(*event);
  return {node, path};
}

// Sends a further event under the stored path. The value type is passed again instead of being
// remembered, so a test may also append an event of another type. The event lives only until the
// end of the statement.
void appendEvent(TestNode& self, std::uint32_t valueType, std::uint32_t count,
                 const py::bytes& data) {
  self.node->appendData(*makeEvent(valueType, count, self.path, data));
}

// Looks each keyword up in one table per field type, then writes through the member pointer found
// there. The table decides the C++ type of the cast, so a negative number for a field in words or
// longs raises an error instead of wrapping. Fields are written one by one, and those before an
// unknown name keep their new values when it throws.
void setHeader(TestNode& self, const py::dict& fields) {
  // The tables are static and so are built on the first call only. A new header field has to go
  // into the table of its exact type, or the member pointer does not compile.
  static const std::map<std::string, std::uint32_t ChunkHeader::*> words = {
      {"flags", &ChunkHeader::flags},           {"moduleflags", &ChunkHeader::moduleflags},
      {"status", &ChunkHeader::status},         {"groupindex", &ChunkHeader::groupindex},
      {"color", &ChunkHeader::color},           {"activerow", &ChunkHeader::activerow},
      {"gridrows", &ChunkHeader::gridrows},     {"gridcols", &ChunkHeader::gridcols},
      {"spare", &ChunkHeader::spare},           {"gridmode", &ChunkHeader::gridmode},
      {"gridoperation", &ChunkHeader::gridoperation},
      {"griddirection", &ChunkHeader::griddirection},
      {"gridrepetitions", &ChunkHeader::gridrepetitions}};
  static const std::map<std::string, std::uint64_t ChunkHeader::*> longs = {
      {"systemtime", &ChunkHeader::systemtime},
      {"createdtimestamp", &ChunkHeader::createdtimestamp},
      {"changedtimestamp", &ChunkHeader::changedtimestamp},
      {"chunksizebytes", &ChunkHeader::chunksizebytes},
      {"triggernumber", &ChunkHeader::triggernumber}};
  static const std::map<std::string, double ChunkHeader::*> doubles = {
      {"gridcoldelta", &ChunkHeader::gridcoldelta},   {"gridcoloffset", &ChunkHeader::gridcoloffset},
      {"gridrowdelta", &ChunkHeader::gridrowdelta},   {"gridrowoffset", &ChunkHeader::gridrowoffset},
      {"bandwidth", &ChunkHeader::bandwidth},         {"center", &ChunkHeader::center},
      {"nenbw", &ChunkHeader::nenbw}};
  // The reference is to the node's own header, so changes show in the next convert(). The node
  // must already have a last chunk with a header.
  ChunkHeader& header = *self.node->lastChunkHeader();
  for (const auto& [key, value] : fields) {
    const auto name = key.cast<std::string>();
    if (auto w = words.find(name); w != words.end()) {
      header.*(w->second) = value.cast<std::uint32_t>();
    } else if (auto l = longs.find(name); l != longs.end()) {
      header.*(l->second) = value.cast<std::uint64_t>();
    } else if (auto d = doubles.find(name); d != doubles.end()) {
      header.*(d->second) = value.cast<double>();
    } else if (name == "name") {
      header.name = value.cast<std::string>();
    } else {
      throw std::invalid_argument("unknown header field '" + name + "'");
    }
  }
}

// Does for the chunk status what setHeader does for the header, but goes through a visitor,
// because the status is reached through the typed node. Fields that are not named keep their
// values.
void setStatus(TestNode& self, const py::dict& fields) {
  // The lambda captures fields by reference, which is enough because accept() below runs before
  // this function returns. An exception for an unknown name passes out through accept() to Python.
  LastChunkStatus visitor([&](ChunkStatus& status) {
    for (const auto& [key, value] : fields) {
      const auto name = key.cast<std::string>();
      if (name == "trigger") {
        status.trigger = value.cast<std::uint64_t>();
      } else if (name == "mindelta") {
        status.mindelta = value.cast<std::uint64_t>();
      } else if (name == "dataloss") {
        status.dataloss = value.cast<bool>();
      } else if (name == "blockloss") {
        status.blockloss = value.cast<bool>();
      } else if (name == "ratechange") {
        status.ratechange = value.cast<bool>();
      } else if (name == "invalidtimestamp") {
        status.invalidtimestamp = value.cast<bool>();
      } else {
        throw std::invalid_argument("unknown status field '" + name + "'");
      }
    }
  });
  self.node->accept(visitor);
}

// Makes a new visitor for each call, so a test can convert, change the node and convert again.
py::object convert(const TestNode& self, bool debug) {
  return python::PythonVisitor(*self.node, debug).result();
}

template <class Record>
Record recordFromBytes(std::uint32_t valueType, const py::bytes& data) {
  // The count is fixed at 1, so data must hold exactly one sample of the layout that valueType
  // names. Record and valueType are chosen separately by the caller and have to agree.
  const auto event = makeEvent(valueType, 1, "/dev1/sample", data);
  return Record(*event, 0);
}

// With a raw header, the record comes from one transfer block that carries
// the header words (and their version, major << 5 | minor) before the data.
TestNode vectorNode(std::uint32_t elementType, const py::bytes& data, std::uint64_t timestamp,
                    std::uint8_t flags, const std::vector<std::uint32_t>& rawHeader,
                    std::uint32_t headerVersion) {
  const std::string bytes = data;
  CoreVectorData vector;
  vector.elementType = elementType;
  vector.timestamp = timestamp;
  vector.flags = flags;
  // Without a raw header these bytes are the whole content of the vector, and the transfer block
  // below is skipped.
  vector.data = std::make_shared<CoreVectorData::Buffer>(bytes.begin(), bytes.end());
  if (!rawHeader.empty()) {
    // The payload is the header words, four bytes each in the byte order of the host, followed
    // directly by the data bytes.
    std::vector<std::uint8_t> payload(rawHeader.size() * 4);
    std::memcpy(payload.data(), rawHeader.data(), payload.size());
    payload.insert(payload.end(), bytes.begin(), bytes.end());
    VectorBlock block;
    block.timestamp = timestamp;
    block.vectorElementType = static_cast<std::uint8_t>(elementType);
    // The header counts as elements too. Two header words and 16 data bytes make 24 bytes, which
    // is 3 elements of 8 bytes or 6 of 4 bytes. The division drops a remainder, so the payload
    // should be a multiple of the element size.
    block.totalElements = payload.size() / elementTypeSize(elementType);
    // Block and total are equal because the one block carries the entire transfer.
    block.blockElements = static_cast<std::uint32_t>(block.totalElements);
    // The version sits in the upper 16 bits and the number of header words in the lower 16.
    // Version 1.2 is 1 << 5 | 2 = 34, and with three words the result is 0x00220003. More than
    // 65535 words would run into the version bits.
    block.extraHeaderInfo = (headerVersion << 16) | static_cast<std::uint32_t>(rawHeader.size());
    // The block only points at the local payload, which therefore has to stay alive and unchanged
    // until addTransferBlock has returned.
    block.payload = payload.data();
    block.payloadBytes = payload.size();
    if (!vector.addTransferBlock(block)) {
      throw std::invalid_argument("the raw header and data make no whole transfer");
    }
  }
  return {std::make_shared<qvData<CoreVectorData>>(true, vector), "/dev1/vector"};
}

// Replies as a session makes them (signed result codes have no event form).
TestNode replyNode(const std::vector<std::tuple<std::uint64_t, std::uint64_t, std::uint16_t,
                                                std::int32_t, std::uint32_t>>& replies) {
  auto node = std::make_shared<qvData<CoreAsyncReply>>(true);
  // The chunk has to exist before the loop asks for lastChunk(). With an empty list the node still
  // has this chunk, with no replies added to it.
  node->ensureChunkCount(1);
  for (const auto& [timestamp, sampletimestamp, command, resultcode, tag] : replies) {
    CoreAsyncReply reply;
    reply.timestamp = timestamp;
    reply.sampletimestamp = sampletimestamp;
    reply.command = command;
    reply.resultcode = resultcode;
    reply.tag = tag;
    node->lastChunk().samples.push_back(reply);
  }
  return {node, "/dev1/reply"};
}

// Copies the keyword arguments named in `fields` into a record; any other
// keyword is refused, so that a typo cannot pass silently.
template <class Record>
struct FieldSetter {
  // Maps a keyword to a function that casts the Python value and stores it. The function type
  // hides the type of the field, so fields of different types fit in one map.
  std::map<std::string, std::function<void(Record&, const py::handle&)>> fields;

  // T is deduced from the member pointer, so the cast always follows the declared type of the
  // field. Owner is deduced separately, which also admits members that Record inherits from a
  // base. Returning the setter allows chained calls, and adding a name twice keeps the later
  // entry.
  template <class T, class Owner>
  FieldSetter& add(const char* name, T Owner::*member) {
    fields[name] = [member](Record& r, const py::handle& v) { r.*member = v.cast<T>(); };
    return *this;
  }
  // Values are stored in the order of the keywords, so those before an unknown one are already in
  // the record when this throws. The callers here then drop the record.
  void apply(Record& record, const py::kwargs& kwargs) const {
    for (const auto& [key, value] : kwargs) {
      const std::string name = py::str(key);
      const auto field = fields.find(name);
      if (field == fields.end()) {
        throw std::invalid_argument("unknown field '" + name + "'");
      }
      field->second(record, value);
    }
  }
};

// Moves one keyword with raw sample bytes into a sample store. If the keyword is absent, the store
// is left as it was.
template <class Sample>
void storeSamples(ScopeSamples<Sample>& store, const py::kwargs& kwargs, const char* name) {
  if (kwargs.contains(name)) {
    const std::string bytes = kwargs[name].cast<py::bytes>();
    // Only whole samples are kept: 10 bytes for a 4-byte sample type give 2 samples, and the copy
    // below takes 8 bytes.
    store.resize(bytes.size() / sizeof(Sample));
    std::memcpy(store.data(), bytes.data(), store.size() * sizeof(Sample));
    // Takes the keyword out of the dictionary that the caller's kwargs also refers to. Otherwise
    // FieldSetter::apply, which knows no such field, would refuse it.
    PyDict_DelItemString(kwargs.ptr(), name);
  }
}

TestNode scopeNode(bool timestamped, py::kwargs kwargs) {
  CoreScopeWave wave;
  // The three sample keywords have to be taken out before setter.apply() sees the rest. Nothing
  // stops a test from filling more than one store.
  storeSamples(wave.int16Samples, kwargs, "int16");
  storeSamples(wave.int32Samples, kwargs, "int32");
  storeSamples(wave.floatSamples, kwargs, "floats");
  using W = CoreScopeWave;
  FieldSetter<CoreScopeWave> setter;
  // The sample format and the counts are plain fields like the others. They are not worked out
  // from the sample bytes, so a test has to pass values that match.
  setter.add("timestamp", &W::timestamp).add("triggertimestamp", &W::triggertimestamp)
      .add("dt", &W::dt).add("enabledchannels", &W::enabledchannels)
      .add("channelenable", &W::channelenable).add("channelinput", &W::channelinput)
      .add("triggerenable", &W::triggerenable).add("triggerinput", &W::triggerinput)
      .add("channelbwlimit", &W::channelbwlimit).add("channelmath", &W::channelmath)
      .add("channelscaling", &W::channelscaling).add("channeloffset", &W::channeloffset)
      .add("totalsamples", &W::totalsamples).add("flags", &W::flags)
      .add("sampleformat", &W::sampleformat).add("samplecount", &W::samplecount);
  setter.apply(wave, kwargs);
  return {std::make_shared<qvData<CoreScopeWave>>(timestamped, wave), "/dev1/scopes/0/wave"};
}

// The bins come as tuples in the order phase, x, y, count; the fields of the wave itself come as
// keywords.
TestNode pwaNode(const std::vector<std::tuple<double, double, double, std::uint32_t>>& bins,
                 py::kwargs kwargs) {
  CorePwaWave wave;
  for (const auto& [binphase, x, y, countbin] : bins) {
    CorePwaBin bin;
    bin.binphase = binphase;
    bin.x = x;
    bin.y = y;
    bin.countbin = countbin;
    wave.bins.push_back(bin);
  }
  FieldSetter<CorePwaWave> setter;
  setter.add("frequency", &CorePwaWave::frequency).add("harmonic", &CorePwaWave::harmonic);
  setter.apply(wave, kwargs);
  return {std::make_shared<qvData<CorePwaWave>>(true, wave), "/dev1/pwas/0/wave"};
}

TestNode sweeperNode(const DoubleSignalMap& doubles, const IntegerSignalMap& integers) {
  CoreSweeperWave wave;
  wave.signalMap = doubles;
  wave.integerSignalMap = integers;
  return {std::make_shared<qvData<CoreSweeperWave>>(true, wave), "/sweep/sample"};
}

// Record cannot be deduced and is named by the caller. The setter works on the type that
// properties() returns, with the reference stripped, so that type follows from Record.
template <class Record>
TestNode wmbNode(std::uint32_t elementType, const std::string& bytes, int count,
                 const FieldSetter<typename std::decay_t<decltype(Record().properties())>>& setter,
                 const py::kwargs& kwargs) {
  Record record;
  record.elementType = elementType;
  record.data = std::make_shared<CoreVectorData::Buffer>(bytes.begin(), bytes.end());
  // The properties are filled in before the record is copied into the chunk, so every sample gets
  // them.
  setter.apply(record.properties(), kwargs);
  auto node = std::make_shared<qvData<Record>>(true);
  node->ensureChunkCount(1);
  // Stores count copies of the one record, all with the same bytes and properties. The count must
  // not be negative, since the cast would turn it into a huge size.
  node->lastChunk().samples.assign(static_cast<std::size_t>(count), record);
  return {node, "/dev1/wmb"};
}

// The kind selects both the record type and the keywords that are accepted, since each properties
// type has its own setter. Any kind other than "demodulator" and "scope" builds a result logger
// record.
TestNode wmbVectorNode(const std::string& kind, std::uint32_t elementType, const py::bytes& data,
                       int count, py::kwargs kwargs) {
  const std::string bytes = data;
  if (kind == "demodulator") {
    using P = WmbDemodulatorProperties;
    FieldSetter<P> setter;
    setter.add("timestamp", &P::timestamp).add("dt", &P::dt).add("abortconfig", &P::abortconfig)
        .add("triggersource", &P::triggersource).add("scaling", &P::scaling);
    return wmbNode<WmbDemodulatorVectorData>(elementType, bytes, count, setter, kwargs);
  }
  if (kind == "scope") {
    using P = WmbScopeProperties;
    FieldSetter<P> setter;
    setter.add("sampletimestamp", &P::sampletimestamp).add("scaling", &P::scaling);
    return wmbNode<WmbScopeVectorData>(elementType, bytes, count, setter, kwargs);
  }
  using P = WmbResultLoggerProperties;
  FieldSetter<P> setter;
  setter.add("scaling", &P::scaling).add("centerfreq", &P::centerfreq);
  return wmbNode<WmbResultLoggerVectorData>(elementType, bytes, count, setter, kwargs);
}

py::dict discovery(py::kwargs kwargs) {
  using D = DiscoveredDeviceProperties;
  FieldSetter<D> setter;
  setter.add("deviceid", &D::deviceid).add("serverport", &D::serverport)
      .add("discoverable", &D::discoverable).add("interfaces", &D::interfaces)
      .add("options", &D::options).add("statusflags", &D::statusflags);
  // Keywords that are left out keep the defaults of the properties type, and these go into the
  // dictionary as well.
  D properties;
  setter.apply(properties, kwargs);
  return python::discoveryPropertiesToPython(properties);
}

// Owned nodes as a get returns them: (path, value type, count, event data or
// None for a node without chunks).
py::object nodesToPython(
    const std::vector<std::tuple<std::string, std::uint32_t, std::uint32_t, py::object>>& entries,
    bool flat) {
  std::vector<std::unique_ptr<QvNode>> nodes;
  for (const auto& [path, valueType, count, data] : entries) {
    // For None, the value type alone selects the node, and the count of the entry is not used.
    if (data.is_none()) {
      nodes.push_back(makeEmptyNode(valueType, 6));
    } else {
      const auto event = makeEvent(valueType, count, path, data.cast<py::bytes>());
      nodes.push_back(makeEmptyNodeForEvent(*event, 6));
      // The event is freed at the end of this branch, after the node has taken its data.
      nodes.back()->appendData(*event);
    }
    // Set in both branches, because an empty node has seen no event that could carry the path.
    nodes.back()->setPath(path);
  }
  // Ownership of the nodes passes to the conversion, and the local vector is not used afterwards.
  return python::nodesToPython(std::move(nodes), flat, false);
}

py::object nodeMapToPython(const std::vector<std::pair<std::string, TestNode>>& entries,
                           bool flat) {
  PathNodeMap nodes;
  for (const auto& [path, node] : entries) {
    // The key is the path of the entry, not the one stored in the TestNode. The node is shared,
    // not copied, and a path given twice keeps the last node.
    nodes[path] = node.node;
  }
  return python::nodeMapToPython(nodes, flat, false);
}

// Returns each step of the branch as a (name, index) tuple, in path order, so that tests can
// compare plain Python values.
py::list pathToBranchSteps(const std::string& path, bool parseIndices, bool dotsToUnderscores) {
  py::list steps;
  for (const BranchStep& step : pathToBranch(path, parseIndices, dotsToUnderscores)) {
    steps.append(py::make_tuple(step.name, step.index));
  }
  return steps;
}

// Scope shots end to end: a simulated server on loopback streams them, a
// session polls them into a node tree, and the tree is converted nested.
py::object pollScopeShots(std::int64_t length, std::int64_t channel, double seconds) {
  // Declared before the session, so it is destroyed after it, even when a call below throws. The
  // session takes its port from the running server.
  simserver::SimServer server;
  ClientSession session("127.0.0.1", server.port(), test::makePatientBinmsg(), 6);
  session.connect();
  const std::string scope = "/dev2345/scopes/0/";
  // Length and channel are written before enable, so that the scope is switched on with both
  // already in place.
  session.syncSetInt(NodePath(scope + "length"), length);
  session.syncSetInt(NodePath(scope + "channel"), channel);
  session.syncSetInt(NodePath(scope + "enable"), 1);
  session.subscribe(NodePath(scope + "wave"));
  const NodeTree tree = session.poll(seconds, 100, 0);
  // The polled tree is a local value, so it can still be converted once the session is
  // disconnected.
  session.disconnect();
  return python::nodeMapToPython(tree, false, false);
}

}  // namespace
}  // namespace qvn

PYBIND11_MODULE(qvn_testnodes, module) {
  using namespace qvn;
  // Python owns the TestNode, and its methods other than convert change the node in place. The
  // keyword forms are wrapped in lambdas so that Python's keywords arrive as the dictionary the
  // setters take.
  py::class_<TestNode>(module, "Node")
      .def("append", &appendEvent, py::arg("value_type"), py::arg("count"), py::arg("data"))
      .def("add_chunk", [](TestNode& self) { self.node->growBy(1); })
      .def("set_header", [](TestNode& self, py::kwargs fields) { setHeader(self, fields); })
      .def("set_status", [](TestNode& self, py::kwargs fields) { setStatus(self, fields); })
      .def("set_multichunk", [](TestNode& self, bool on) { self.node->setMultiChunk(on); })
      .def("convert", &convert, py::arg("debug") = false);
  // Records of the library's debug log from creation until close().
  py::class_<test::LogCapture>(module, "LogCapture")
      .def(py::init<>())
      .def("messages", &test::LogCapture::messages);
  module.def("from_event", &nodeFromEvent, py::arg("value_type"), py::arg("count"),
             py::arg("data"), py::arg("path") = "/dev1/node", py::arg("api_level") = 6);
  module.def("none_node", [] { return TestNode{std::make_shared<QvNodeNone>(), ""}; });
  // The empty default for raw_header makes vectorNode store the data directly, without a transfer
  // block.
  module.def("vector_node", &vectorNode, py::arg("element_type"), py::arg("data"),
             py::arg("timestamp") = 0, py::arg("flags") = 0,
             py::arg("raw_header") = std::vector<std::uint32_t>{}, py::arg("header_version") = 0);
  module.def("reply_node", &replyNode);
  // Moves the unique_ptr from makeEmptyNode into the shared_ptr that a TestNode holds.
  module.def("empty_node", [](std::uint32_t valueType) {
    return TestNode{std::shared_ptr<QvNode>(makeEmptyNode(valueType, 6)), "/dev1/empty"};
  });
  module.def("scope_node", &scopeNode, py::arg("timestamped") = true);
  module.def("pwa_node", &pwaNode, py::arg("bins"));
  module.def("sweeper_node", &sweeperNode, py::arg("doubles"), py::arg("integers"));
  module.def("wmb_vector_node", &wmbVectorNode, py::arg("kind"), py::arg("element_type"),
             py::arg("data"), py::arg("count") = 1);
  module.def("discovery", &discovery);
  // No argument names are registered for this function and the two after it, so Python has to pass
  // their arguments by position.
  module.def("nodes_to_python", &nodesToPython);
  module.def("node_map_to_python", &nodeMapToPython);
  module.def("path_to_branch", &pathToBranchSteps);
  module.def("poll_scope_shots", &pollScopeShots, py::arg("length"), py::arg("channel"),
             py::arg("seconds"));
  // This function and the two below convert a single record without any node around it. Each pairs
  // a record type with its value type constant, and the two must be changed together.
  module.def("demod_sample", [](const py::bytes& data) {
    return python::demodSampleToPython(
        recordFromBytes<CoreDemodSample>(QV_VALUE_TYPE_DEMOD_SAMPLE, data));
  });
  module.def("auxin_sample", [](const py::bytes& data) {
    return python::auxInSampleToPython(
        recordFromBytes<CoreAuxInSample>(QV_VALUE_TYPE_AUXIN_SAMPLE, data));
  });
  module.def("dio_sample", [](const py::bytes& data) {
    return python::dioSampleToPython(recordFromBytes<CoreDioSample>(QV_VALUE_TYPE_DIO_SAMPLE, data));
  });
}
