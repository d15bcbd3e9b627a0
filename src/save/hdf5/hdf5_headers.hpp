#pragma once

#include <array>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "nodedata/chunk_header.hpp"
#include "nodedata/chunk_status.hpp"
#include "nodedata/result_waves.hpp"
#include "save/hdf5/hdf5_objects.hpp"

// The records that describe a chunk group beside its columns: "chunkheader"
// (the chunk's header and quality fields, one 200-byte compound record) and
// "sweeperheader" (one 16-byte record per sweep), and the field-name lists
// that name the columns of demodulator, impedance and scope records.

namespace qvn::hdf5 {

inline constexpr std::size_t kChunkHeaderSize = 200;
inline constexpr std::size_t kSweeperHeaderSize = 16;

// A new compound type of the "chunkheader" record (29 members).
DataType makeChunkHeaderType();
// A new compound type of the "sweeperheader" record (5 members).
DataType makeSweeperHeaderType();

// The record of a chunk: header fields, the data-loss and rate-change flags,
// mindelta and the trigger word. `name` points into `header`, which must
// outlive the record's use.
std::array<unsigned char, kChunkHeaderSize> makeChunkHeaderRecord(const ChunkHeader& header,
                                                                  const ChunkStatus& status);

// Creates the one-record "chunkheader" dataset at the path (its group exists).
void writeChunkHeaderRecord(hid_t file, const std::string& path, const ChunkHeader& header,
                            const ChunkStatus& status);

// Writes "sweeperheader" below the group unless it exists: one record per
// wave, in wave order, contiguous and not extendable.
void writeSweeperHeader(hid_t file, const std::vector<const CoreSweeperWave*>& waves,
                        const std::string& groupPath);

inline constexpr std::array<std::string_view, 26> chunkHeaderFieldNames{
    "timestamp",     "systemtime",      "createdtimestamp", "changedtimestamp", "flags",
    "moduleflags",   "chunksizebytes",  "name",             "status",           "groupindex",
    "color",         "activerow",       "triggernumber",    "gridrows",         "gridcols",
    "gridmode",      "gridoperation",   "griddirection",    "gridrepetitions",  "gridcoldelta",
    "gridcoloffset", "gridrowdelta",    "gridrowoffset",    "bandwidth",        "center",
    "nenbw"};
inline constexpr std::array<std::string_view, 7> chunkFieldNames{
    "timestamp", "mindelta", "dataloss", "blockloss", "ratechange", "invalidtimestamp", "trigger"};
inline constexpr std::array<std::string_view, 9> demodFieldNames{
    "timestamp", "x", "y", "frequency", "phase", "dio", "trigger", "auxin0", "auxin1"};
inline constexpr std::array<std::string_view, 11> impedanceFieldNames{
    "timestamp", "realz", "imagz",  "frequency", "phase", "flags",
    "trigger",   "param0", "param1", "drive",     "bias"};
inline constexpr std::array<std::string_view, 25> scopeFieldNames{
    "timestamp",       "firstsampletimestamp", "triggertimestamp", "dt",
    "enabledchannels", "channelenable",        "channelinput",     "triggerenable",
    "triggerinput",    "channelbwlimit",       "channelmath",      "channelscaling",
    "channeloffset",   "sequencenumber",       "segmentnumber",    "totalsegments",
    "blocknumber",     "totalsamples",         "datatransfermode", "blockmarker",
    "flags",           "sampleformat",         "centerfrequency",  "samplecount",
    "wave"};

}  // namespace qvn::hdf5
