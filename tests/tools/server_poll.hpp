/*
 * Drives a simulated server in the same process through a client connection and turns what it
 * delivers into JSON-ready records. pollServerNodes configures a scope and a waveform, subscribes,
 * moves a manual clock forward and sorts the polled events into a map with one node per path.
 * describe then takes such a node, finds its sample type by casting and lets samplesOf walk its
 * chunks. The order in the polling function matters: subscriptions come before the clock advances,
 * and the loop that collects events comes last.
 */
#pragma once

// Data of the simulated server polled into nodes, and the values the nodes
// hold as JSON, for the save tools that Python compares files with.

#include <cctype>
#include <complex>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "binmsg/binmsg_connection.hpp"
#include "nodedata/make_empty_node.hpp"
#include "nodedata/qv_data.hpp"
#include "simserver/sim_server.hpp"

namespace qvn::test {

using Json = nlohmann::ordered_json;

// T must be the node's real sample type, since the reference cast throws std::bad_cast otherwise.
// Chunk borders disappear in the result: chunks of 2 and 3 samples give one array of 5 records.
template <class T, class F>
Json samplesOf(const QvNode& node, F fields) {
  // Starting from an explicit array makes a node without samples yield [] instead of null.
  Json records = Json::array();
  for (const auto& chunk : dynamic_cast<const qvData<T>&>(node).chunks()) {
    for (const T& s : chunk->samples) {
      records.push_back(fields(s));
    }
  }
  return records;
}

// Tries one sample type after another; a pointer cast that doesn't match gives null and falls
// through to the next. A new sample type needs its own branch here, or its nodes end at the
// fallback text.
inline Json describe(const QvNode& node) {
  if (dynamic_cast<const qvData<CoreDemodSample>*>(&node) != nullptr) {
    return samplesOf<CoreDemodSample>(node, [](const CoreDemodSample& s) {
      // The braces hold plain values, so the library builds an array, and the field order is what
      // a reader has to index by.
      return Json{s.timestamp, s.x, s.y, s.frequency, s.phase, s.dio, s.auxin0, s.auxin1};
    });
  }
  if (dynamic_cast<const qvData<CoreScopeWave>*>(&node) != nullptr) {
    return samplesOf<CoreScopeWave>(node, [](const CoreScopeWave& s) {
      // Pairs that start with a string key become a JSON object instead. All three sample lists
      // are written, whichever of them holds data.
      return Json{{"timestamp", s.timestamp},   {"channels", s.enabledchannels},
                  {"perchannel", s.samplesPerChannel()}, {"format", s.sampleformat},
                  {"int16", std::vector<std::int16_t>(s.int16Samples.begin(), s.int16Samples.end())},
                  {"int32", std::vector<std::int32_t>(s.int32Samples.begin(), s.int32Samples.end())},
                  {"float", std::vector<float>(s.floatSamples.begin(), s.floatSamples.end())}};
    });
  }
  if (dynamic_cast<const qvData<CoreCounterSample>*>(&node) != nullptr) {
    return samplesOf<CoreCounterSample>(node, [](const CoreCounterSample& s) {
      return Json{s.timestamp, s.counter, s.trigger};
    });
  }
  if (dynamic_cast<const qvData<CoreTriggerSample>*>(&node) != nullptr) {
    return samplesOf<CoreTriggerSample>(node, [](const CoreTriggerSample& s) {
      return Json{s.timestamp, s.sampletick,  s.trigger,      s.missedtriggers,
                  s.awgtrigger, s.dio, s.sequenceindex};
    });
  }
  if (dynamic_cast<const qvData<CoreDouble>*>(&node) != nullptr) {
    return samplesOf<CoreDouble>(node, [](const CoreDouble& s) { return Json{s.timestamp, s.value}; });
  }
  if (dynamic_cast<const qvData<CoreInteger>*>(&node) != nullptr) {
    return samplesOf<CoreInteger>(node, [](const CoreInteger& s) { return Json{s.timestamp, s.value}; });
  }
  if (dynamic_cast<const qvData<CoreComplex>*>(&node) != nullptr) {
    return samplesOf<CoreComplex>(node, [](const CoreComplex& s) {
      return Json{s.timestamp, s.value.real(), s.value.imag()};
    });
  }
  if (dynamic_cast<const qvData<CoreString>*>(&node) != nullptr) {
    return samplesOf<CoreString>(node, [](const CoreString& s) {
      // Written as byte numbers, because dump() throws on a JSON string that isn't valid UTF-8.
      return Json{s.timestamp, std::vector<std::uint8_t>(s.value.begin(), s.value.end())};
    });
  }
  if (dynamic_cast<const qvData<CoreVectorData>*>(&node) != nullptr) {
    return samplesOf<CoreVectorData>(node, [](const CoreVectorData& s) {
      return Json{s.timestamp, s.elementType, s.data ? *s.data : std::vector<std::uint8_t>()};
    });
  }
  return "unexpected node type";
}

// Subscribes to streamed nodes of the simulated server, reads a few values
// and polls for about a second of device time into nodes keyed by lower-case path.
inline std::map<std::string, std::shared_ptr<QvNode>> pollServerNodes() {
  using namespace std::chrono_literals;
  // The pointer is kept here as well as in the options, so the server's time can be moved on after
  // it has started.
  auto clock = std::make_shared<simserver::ManualClock>();
  simserver::SimServerOptions options;
  options.clock = clock;
  simserver::SimServer server(options);
  binmsg::BinmsgConnection client;
  client.connect("127.0.0.1", server.port(), QV_API_LEVEL_6);

  const std::string dev = "/dev2345/";
  client.setIntegerData(NodePath(dev + "scopes/0/length"), 16, SetValueMode::plain);
  client.setIntegerData(NodePath(dev + "scopes/0/channel"), 3, SetValueMode::plain);
  client.setDoubleData(NodePath(dev + "scopes/0/trigholdoff"), 0.1, SetValueMode::plain);
  // Enabled last, once length, channel and holdoff are set.
  client.setIntegerData(NodePath(dev + "scopes/0/enable"), 1, SetValueMode::plain);
  const std::vector<double> wave{0.5, -0.25, 1.0};
  client.setVector(NodePath(dev + "awgs/0/waveform/waves/0"), wave.data(),
                   QV_VECTOR_ELEMENT_TYPE_DOUBLE, wave.size(), SetValueMode::plain);
  for (const char* streamed : {"demods/0/sample", "scopes/0/wave", "cnts/0/sample",
                               "triggers/0/sample"}) {
    client.subscribe(NodePath(dev + streamed));
  }
  // One second of the devices' 60 MHz clock.
  clock->advance(60000000);
  // Results aren't taken here; they are picked up as events by the loop below.
  for (const char* read : {"oscs/0/freq", "demods/0/order", "qas/0/rotations/0",
                           "features/devtype", "awgs/0/waveform/waves/0"}) {
    client.getValueAsPollData(NodePath(dev + read));
  }

  std::map<std::string, std::shared_ptr<QvNode>> nodes;
  const std::unique_ptr<QVEvent> event(new QVEvent());
  // Empty polls are counted in total, not in a row: empty, data, empty, data, empty ends the loop.
  for (int idle = 0; idle < 3;) {
    client.poll(*event, 200ms);
    if (event->valueType == 0 || event->count == 0) {
      ++idle;
      continue;
    }
    std::string path = event->path;
    for (char& c : path) {
      // The cast to unsigned char is needed because tolower is undefined for negative char values.
      c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    // A new path inserts a null pointer, and the reference lets the node created below land
    // directly in the map.
    std::shared_ptr<QvNode>& node = nodes[path];
    if (!node) {
      node = makeEmptyNodeForEvent(*event, QV_API_LEVEL_6);
    }
    // Also runs for the event that created the node, so its data isn't lost.
    node->appendData(*event);
  }
  return nodes;
}

}  // namespace qvn::test
