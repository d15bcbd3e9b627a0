/*
 * Builds nodes whose contents are fixed and known, so that tests can compare converted events with
 * exact numbers. makeResultNode wraps samples into chunks and gives each chunk the same filled
 * header, and resultEntry pairs the node with its path in the form the converter takes. Changing a
 * value here changes the expected bytes of the dump and the checks in the tests.
 */
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "nodedata/qv_data.hpp"
#include "nodedata/path_node_map.hpp"

// Result nodes for the module event tests and the module event byte dump.
namespace qvn::test {

// Every field set, the name 40 bytes long.
inline ChunkHeader filledChunkHeader() {
  ChunkHeader h;
  h.systemtime = 51;
  h.createdtimestamp = 52;
  h.changedtimestamp = 53;
  h.flags = 54;
  h.moduleflags = 55;
  h.status = 56;
  h.chunksizebytes = 57;
  h.triggernumber = 58;
  h.name = "abcdefghijklmnopqrstuvwxyz0123456789ABCD";
  h.groupindex = 59;
  h.color = 60;
  h.activerow = 61;
  h.gridrows = 62;
  h.gridcols = 63;
  // Lies outside the run of numbers from 51 to 74.5 around it, so it is recognised at once if it
  // turns up in an event.
  h.spare = 999;
  h.gridmode = 64;
  h.gridoperation = 65;
  h.griddirection = 66;
  h.gridrepetitions = 67;
  h.gridcoldelta = 68.5;
  h.gridcoloffset = 69.5;
  h.gridrowdelta = 70.5;
  h.gridrowoffset = 71.5;
  h.bandwidth = 72.5;
  h.center = 73.5;
  h.nenbw = 74.5;
  return h;
}

// A node with one chunk per entry of `chunks`, each with the filled header.
template <class T>
std::shared_ptr<qvData<T>> makeResultNode(bool timestamped,
                                          const std::vector<std::vector<T>>& chunks) {
  auto node = std::make_shared<qvData<T>>(timestamped);
  for (const std::vector<T>& samples : chunks) {
    auto chunk = std::make_shared<qvDataChunk<T>>();
    // The samples are copied, so a caller may change or reuse its own afterwards.
    chunk->samples = samples;
    *chunk->header = filledChunkHeader();
    node->chunks().push_back(chunk);
  }
  return node;
}

template <class T>
std::shared_ptr<qvData<T>> makeResultNode(bool timestamped, const std::vector<T>& samples) {
  // Naming the outer vector type selects the overload for several chunks; the samples become its
  // one chunk, even when they are empty.
  return makeResultNode<T>(timestamped, std::vector<std::vector<T>>{samples});
}

inline PathNodeMap::value_type resultEntry(const std::string& path, std::shared_ptr<QvNode> node) {
  return {path, std::move(node)};
}

// Scope shot of two enabled channels, 1000 samples each, int16 store.
inline CoreScopeWave twoChannelScopeWave(std::uint8_t sampleformat) {
  CoreScopeWave w;
  w.timestamp = 71;
  w.triggertimestamp = 72;
  w.dt = 0.5;
  w.channelenable = {1, 1, 0, 0};
  w.channelinput = {2, 3, 0, 0};
  w.triggerenable = 1;
  w.triggerinput = 4;
  w.channelbwlimit = {1, 0, 0, 0};
  w.channelmath = {0, 2, 0, 0};
  w.channelscaling = {0.5F, 0.25F, 1.0F, 1.0F};
  w.sequencenumber = 73;
  w.segmentnumber = 74;
  w.blocknumber = 75;
  w.totalsamples = 1000;
  w.datatransfermode = 3;
  w.blockmarker = 1;
  w.sampleformat = sampleformat;
  w.samplecount = 1000;
  w.channeloffset = {1.5, 2.5, 3.5, 4.5};
  w.totalsegments = 76;
  // 2000 values are two enabled channels of 1000 samples; they run from -1000 to 999, so both
  // signs occur and no value repeats.
  for (int i = 0; i < 2000; ++i) {
    w.int16Samples.push_back(static_cast<std::int16_t>(i - 1000));
  }
  return w;
}

}  // namespace qvn::test
