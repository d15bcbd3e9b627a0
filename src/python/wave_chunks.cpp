// Chunks whose samples are whole waves or vectors: a list with one
// dictionary per wave or vector.
#include <cstring>
#include <string>

#include "foundation/exception.hpp"
#include "foundation/logging/log_record.hpp"
#include "python/chunk_to_python.hpp"
#include "python/py_chunk_dict.hpp"
#include "python/py_values.hpp"
#include "python/wave_to_python.hpp"

namespace qvn::python {
namespace {

// Builds the list in sample order by calling convert(sample, header) once per sample, so an empty
// chunk gives an empty list. Every call gets the same header pointer, which the chunk still owns.
// An exception from convert passes on and drops the partly filled list, so one bad sample fails
// the whole chunk.
template <class T, class Convert>
py::list waveList(const qvDataChunk<T>& chunk, Convert convert) {
  // A list made with a length starts with unset slots; the loop has to fill each of them before
  // Python code may see the list.
  py::list list(chunk.samples.size());
  for (std::size_t i = 0; i < chunk.samples.size(); ++i) {
    list[i] = convert(chunk.samples[i], chunk.header.get());
  }
  return list;
}

// Copies the whole fixed-size array into a new one-dimensional NumPy array, so the result stays
// valid after the wave is gone. The byte copy needs T to be a plain value type with the same
// layout on both sides.
template <class T, std::size_t N>
py::array_t<T> channelArray(const std::array<T, N>& values) {
  auto array = makeArray<T>({static_cast<py::ssize_t>(N)});
  std::memcpy(array.mutable_data(), values.data(), sizeof(T) * N);
  return array;
}

// Overload resolution prefers this plain function to the template for four unsigned bytes, so such
// fields reach Python as int8. The bits are copied unchanged: a stored 200 reads as -56 there.
py::array_t<std::int8_t> channelArray(const std::array<std::uint8_t, 4>& values) {
  auto array = makeArray<std::int8_t>({4});
  std::memcpy(array.mutable_data(), values.data(), values.size());
  return array;
}

// Shared by both layouts of scopeWaveArray. Being noreturn, it lets the callers go straight on to
// the copy, which relies on the counts having passed the check.
[[noreturn]] void shortScopeStore(std::uint64_t channels, std::uint64_t perChannel,
                                  std::uint64_t needed, std::size_t held) {
  BOOST_THROW_EXCEPTION(Exception("Scope shot of '" + std::to_string(channels) + "' channels with '" +
                                  std::to_string(perChannel) + "' samples per channel needs '" +
                                  std::to_string(needed) + "' samples but holds '" +
                                  std::to_string(held) + "'."));
}

// The wave of one shot: shape (channels, samples) from channel blocks, or
// (samples, channels) when interleaved; one block copy per row.
template <class Sample, class Samples>
py::array scopeWaveArray(const CoreScopeWave& wave, const Samples& store) {
  const std::uint64_t m = wave.samplesPerChannel();
  const std::uint64_t c = wave.enabledchannels;
  const auto sm = static_cast<py::ssize_t>(m);
  const auto sc = static_cast<py::ssize_t>(c);
  if (wave.isInterleaved()) {
    // Dividing the store size instead of multiplying the counts keeps huge counts from wrapping
    // past the check. With 3 channels and 10 stored samples the quotient is 3: m = 3 passes and
    // needs 9, m = 4 throws as it needs 12. Zero channels skip the division and give an empty
    // array.
    if (c != 0 && m > store.size() / c) {
      shortScopeStore(c, m, m * c, store.size());
    }
    auto array = makeArray<Sample>({sm, sc});
    // Interleaved samples already lie in the row order of the result, so one copy moves them all.
    // The test avoids a copy from an empty store, whose data pointer may be null.
    if (m * c != 0) {
      std::memcpy(array.mutable_data(), store.data(), m * c * sizeof(Sample));
    }
    return std::move(array);
  }
  // Channel blocks start at equal distances in the store, and a block may be longer than the
  // samples used from it. With 200 stored values, 2 channels and m = 80, block is 100: channel 1
  // is read from offset 100 but written at offset 80.
  const std::uint64_t block = c == 0 ? 0 : store.size() / c;
  if (c != 0 && m > block) {
    shortScopeStore(c, m, m * c, store.size());
  }
  auto array = makeArray<Sample>({sc, sm});
  if (m != 0) {
    for (std::uint64_t i = 0; i < c; ++i) {
      std::memcpy(array.mutable_data() + i * m, store.data() + i * block, m * sizeof(Sample));
    }
  }
  // The move hands the reference over while converting the typed array to the py::array return
  // type; no sample is copied.
  return std::move(array);
}

// The sample format picks both the store that is read and the NumPy type; formats 4, 5 and 6 read
// the same stores as 0, 1 and 2. The layout is not decided here: scopeWaveArray asks the wave
// itself through isInterleaved.
py::object scopeWave(const CoreScopeWave& wave) {
  switch (wave.sampleformat) {
    case 0:
    case 4:
      return scopeWaveArray<std::int16_t>(wave, wave.int16Samples);
    case 1:
    case 5:
      return scopeWaveArray<std::int32_t>(wave, wave.int32Samples);
    case 2:
    case 6:
      return scopeWaveArray<float>(wave, wave.floatSamples);
    default:
      logging::LogRecord(logging::error) << "Unknown scope sample format in PyData.";
      // None instead of an exception lets PyData still deliver the shot's other keys and waveList
      // the chunk's other shots.
      return py::none();
  }
}

// Form without time stamps: a flat int16 array of the whole int16 store, whatever the sample
// format and channel count say, and only the first entry of the bandwidth limit and input arrays.
// Its length comes from the store itself, so there are no counts to check it against.
py::dict shortScopeShot(const CoreScopeWave& wave, const ChunkHeader* header) {
  PyChunkDict d = makeChunkDict(1, header);
  auto samples = makeArray<std::int16_t>({static_cast<py::ssize_t>(wave.int16Samples.size())});
  // The data pointer of an empty vector may be null, and memcpy must not be given a null pointer
  // even for zero bytes.
  if (!wave.int16Samples.empty()) {
    std::memcpy(samples.mutable_data(), wave.int16Samples.data(),
                wave.int16Samples.size() * sizeof(std::int16_t));
  }
  d.dict["wave"] = std::move(samples);
  d.dict["bwlimit"] = py::int_(wave.channelbwlimit[0]);
  d.dict["dt"] = py::float_(wave.dt);
  d.dict["scopechannel"] = py::int_(wave.channelinput[0]);
  d.dict["triggerchannel"] = py::int_(wave.triggerinput);
  // A member of a local object is not moved implicitly on return, so the move is spelled out to
  // pass the reference on.
  return std::move(d.dict);
}

// The keys every module result wave starts with.
template <class Wave>
void addResultHead(py::dict& dict, const Wave& wave) {
  dict["timestamp"] = py::int_(wave.timestamp);
  dict["samplecount"] = py::int_(wave.samplecount);
  dict["flags"] = py::int_(wave.flags);
  dict["sampleformat"] = py::int_(wave.sampleformat);
}

// Each signal becomes one key holding an array. Assignment replaces an existing key, and callers
// set their fixed keys first, so a signal with the same Python name as a fixed key takes its
// place.
void addSignals(py::dict& dict, const DoubleSignalMap& signals) {
  for (const auto& [name, values] : signals) {
    dict[nameToPython(name)] = doubleVectorToArray(values);
  }
}

// Common frame for plain and demodulator vectors, which differ only in the ready-made value passed
// in. The value is taken by value and moved into the dictionary, so the array or dict is not
// duplicated.
py::dict vectorDict(const CoreVectorData& vector, const ChunkHeader* header, bool debug,
                    py::object value) {
  PyChunkDict d = makeChunkDict(1, header);
  d.dict["timestamp"] = py::int_(vector.timestamp);
  d.dict["flags"] = py::int_(vector.flags);
  d.dict["vector"] = std::move(value);
  if (debug) {
    // The raw header is a whole number of 32-bit words.
    d.dict["rawheader"] = typedVectorToArray(QV_VECTOR_ELEMENT_TYPE_UINT32, vector.rawHeader().get());
    d.dict["rawheaderversion"] = py::int_(vector.rawHeaderVersion().packed());
  }
  return std::move(d.dict);
}

// The (x, y) pairs of signed 64-bit integers, multiplied by the scaling.
py::dict demodulatorXY(const WmbDemodulatorVectorData& vector) {
  // Missing data counts as zero bytes and leads to empty x and y arrays.
  const std::size_t bytes = vector.data != nullptr ? vector.data->size() : 0;
  // One pair takes 16 bytes, and the division rounds down: 40 bytes give 2 pairs, and the last 8
  // bytes are not read.
  const std::size_t count = bytes / (2 * sizeof(std::int64_t));
  auto x = makeArray<double>({static_cast<py::ssize_t>(count)});
  auto y = makeArray<double>({static_cast<py::ssize_t>(count)});
  const double scaling = vector.properties().scaling;
  for (std::size_t k = 0; k < count; ++k) {
    std::int64_t pair[2];
    // Copying into a local pair reads the integers without requiring the buffer to be aligned for
    // 64-bit access.
    std::memcpy(pair, vector.data->data() + k * sizeof(pair), sizeof(pair));
    // The conversion to double comes before the multiplication, so a fractional scaling keeps its
    // effect: the pair (1000, -500) with scaling 0.5 gives x = 500.0 and y = -250.0. Integers
    // beyond 2^53 in size may be rounded.
    x.mutable_data()[k] = static_cast<double>(pair[0]) * scaling;
    y.mutable_data()[k] = static_cast<double>(pair[1]) * scaling;
  }
  py::dict xy;
  xy["x"] = std::move(x);
  xy["y"] = std::move(y);
  return xy;
}

}  // namespace

py::dict PyData(const CoreScopeWave& wave, bool timestamped, const ChunkHeader* header) {
  if (!timestamped) {
    return shortScopeShot(wave, header);
  }
  PyChunkDict d = makeChunkDict(wave.samplesPerChannel(), header);
  // Converted before the other fields, so a store that is too short throws before the rest of the
  // dictionary is built.
  d.dict["wave"] = scopeWave(wave);
  d.dict["timestamp"] = py::int_(wave.timestamp);
  d.dict["triggertimestamp"] = py::int_(wave.triggertimestamp);
  d.dict["dt"] = py::float_(wave.dt);
  // The channel arrays keep their full fixed length, whereas "wave" has one row or column per
  // enabled channel, so the two lengths can differ.
  d.dict["channelenable"] = channelArray(wave.channelenable);
  d.dict["channelinput"] = channelArray(wave.channelinput);
  d.dict["triggerenable"] = py::int_(wave.triggerenable);
  d.dict["triggerinput"] = py::int_(wave.triggerinput);
  d.dict["channelbwlimit"] = channelArray(wave.channelbwlimit);
  d.dict["channelmath"] = channelArray(wave.channelmath);
  d.dict["channelscaling"] = channelArray(wave.channelscaling);
  d.dict["channeloffset"] = channelArray(wave.channeloffset);
  d.dict["sequencenumber"] = py::int_(wave.sequencenumber);
  d.dict["segmentnumber"] = py::int_(wave.segmentnumber);
  d.dict["blocknumber"] = py::int_(wave.blocknumber);
  d.dict["totalsamples"] = py::int_(wave.totalsamples);
  d.dict["datatransfermode"] = py::int_(wave.datatransfermode);
  d.dict["blockmarker"] = py::int_(wave.blockmarker);
  d.dict["flags"] = py::int_(wave.flags);
  d.dict["sampleformat"] = py::int_(wave.sampleformat);
  return std::move(d.dict);
}

// Turns the list of bins into four parallel arrays: index k in "binphase", "x", "y" and "countbin"
// belongs to the same bin. A wave without bins gives four empty arrays.
py::dict pwaWaveToPython(const CorePwaWave& wave, const ChunkHeader* header) {
  PyChunkDict d = makeChunkDict(1, header);
  const auto b = static_cast<py::ssize_t>(wave.bins.size());
  auto binphase = makeArray<double>({b});
  auto x = makeArray<double>({b});
  auto y = makeArray<double>({b});
  auto countbin = makeArray<std::uint32_t>({b});
  for (std::size_t k = 0; k < wave.bins.size(); ++k) {
    binphase.mutable_data()[k] = wave.bins[k].binphase;
    x.mutable_data()[k] = wave.bins[k].x;
    y.mutable_data()[k] = wave.bins[k].y;
    countbin.mutable_data()[k] = wave.bins[k].countbin;
  }
  d.dict["binphase"] = std::move(binphase);
  d.dict["x"] = std::move(x);
  d.dict["y"] = std::move(y);
  d.dict["countbin"] = std::move(countbin);
  d.dict["timestamp"] = py::int_(wave.timestamp);
  d.dict["samplecount"] = py::int_(wave.samplecount);
  d.dict["inputselect"] = py::int_(wave.inputselect);
  d.dict["oscselect"] = py::int_(wave.oscselect);
  d.dict["harmonic"] = py::int_(wave.harmonic);
  d.dict["frequency"] = py::float_(wave.frequency);
  d.dict["type"] = py::int_(wave.type);
  d.dict["mode"] = py::int_(wave.mode);
  d.dict["overflow"] = py::int_(wave.overflow);
  d.dict["commensurable"] = py::int_(wave.commensurable);
  return std::move(d.dict);
}

py::dict advisorWaveToPython(const CoreAdvisorWave& wave, const ChunkHeader* header) {
  PyChunkDict d = makeChunkDict(1, header);
  addResultHead(d.dict, wave);
  addSignals(d.dict, wave.signalMap);
  return std::move(d.dict);
}

// The settings of the spectrum go in between the common head and the signals, which addSignals
// puts in last.
py::dict spectrumWaveToPython(const CoreSpectrumWave& wave, const ChunkHeader* header) {
  PyChunkDict d = makeChunkDict(1, header);
  addResultHead(d.dict, wave);
  d.dict["spectrummode"] = py::int_(wave.spectrummode);
  d.dict["window"] = py::int_(wave.window);
  d.dict["bandwidth"] = py::float_(wave.bandwidth);
  d.dict["rate"] = py::float_(wave.rate);
  d.dict["center"] = py::float_(wave.center);
  d.dict["resolution"] = py::float_(wave.resolution);
  d.dict["aliasingreject"] = py::float_(wave.aliasingreject);
  d.dict["nenbw"] = py::float_(wave.nenbw);
  d.dict["overlap"] = py::float_(wave.overlap);
  addSignals(d.dict, wave.signalMap);
  return std::move(d.dict);
}

py::dict sweeperWaveToPython(const CoreSweeperWave& wave, const ChunkHeader* header) {
  PyChunkDict d = makeChunkDict(1, header);
  addResultHead(d.dict, wave);
  d.dict["sweepmode"] = py::int_(wave.sweepmode);
  d.dict["bandwidthmode"] = py::int_(wave.bandwidthmode);
  addSignals(d.dict, wave.signalMap);
  // Integer signals stay uint64 instead of passing through double, which holds whole numbers
  // exactly only up to 2^53: 9007199254740993 would become 9007199254740992. They are added after
  // the double signals and replace one of the same name.
  for (const auto& [name, values] : wave.integerSignalMap) {
    auto array = makeArray<std::uint64_t>({static_cast<py::ssize_t>(values.size())});
    if (!values.empty()) {
      std::memcpy(array.mutable_data(), values.data(), values.size() * sizeof(std::uint64_t));
    }
    d.dict[nameToPython(name)] = std::move(array);
  }
  return std::move(d.dict);
}

// The vector's element type selects the type of the array; the values go in as stored, with no
// scaling applied.
py::dict vectorDataToPython(const CoreVectorData& vector, const ChunkHeader* header, bool debug) {
  return vectorDict(vector, header, debug, typedVectorToArray(vector.elementType, vector.data.get()));
}

// The element type is not consulted here: demodulatorXY reads the data as pairs of signed 64-bit
// integers.
py::dict demodulatorVectorDataToPython(const WmbDemodulatorVectorData& vector,
                                       const ChunkHeader* header, bool debug) {
  return vectorDict(vector, header, debug, demodulatorXY(vector));
}

// Only the time stamp flag matters for scope shots; it selects between the two forms in PyData.
// The unnamed last parameter is there so that the overloads share one signature.
py::object chunkToPython(const qvDataChunk<CoreScopeWave>& chunk, bool timestamped, bool) {
  return waveList(chunk, [timestamped](const CoreScopeWave& wave, const ChunkHeader* header) {
    return PyData(wave, timestamped, header);
  });
}

// Neither flag affects this result, and the converter already has the signature waveList calls, so
// it is passed without a lambda.
py::object chunkToPython(const qvDataChunk<CorePwaWave>& chunk, bool, bool) {
  return waveList(chunk, pwaWaveToPython);
}

py::object chunkToPython(const qvDataChunk<CoreAdvisorWave>& chunk, bool, bool) {
  return waveList(chunk, advisorWaveToPython);
}

py::object chunkToPython(const qvDataChunk<CoreSpectrumWave>& chunk, bool, bool) {
  return waveList(chunk, spectrumWaveToPython);
}

py::object chunkToPython(const qvDataChunk<CoreSweeperWave>& chunk, bool, bool) {
  return waveList(chunk, sweeperWaveToPython);
}

py::object chunkToPython(const qvDataChunk<CoreVectorData>& chunk, bool, bool debug) {
  return waveList(chunk, [debug](const CoreVectorData& vector, const ChunkHeader* header) {
    return vectorDataToPython(vector, header, debug);
  });
}

// The lambda takes the vector as CoreVectorData, so the dictionary has just the common vector keys
// and no "properties".
py::object chunkToPython(const qvDataChunk<WmbWaveformVectorData>& chunk, bool, bool debug) {
  return waveList(chunk, [debug](const CoreVectorData& vector, const ChunkHeader* header) {
    return vectorDataToPython(vector, header, debug);
  });
}

// The scaling under "properties" has already been multiplied into "x" and "y" by demodulatorXY;
// applying it again would scale twice. The nested dictionary also keeps the properties'
// "timestamp" apart from the vector's own.
py::object chunkToPython(const qvDataChunk<WmbDemodulatorVectorData>& chunk, bool, bool debug) {
  return waveList(chunk, [debug](const WmbDemodulatorVectorData& vector, const ChunkHeader* header) {
    py::dict dict = demodulatorVectorDataToPython(vector, header, debug);
    const WmbDemodulatorProperties& p = vector.properties();
    py::dict properties;
    properties["timestamp"] = py::int_(p.timestamp);
    properties["dt"] = py::int_(p.dt);
    properties["abortconfig"] = py::bool_(p.abortconfig);
    properties["triggersource"] = py::int_(p.triggersource);
    properties["triggerlength"] = py::int_(p.triggerlength);
    properties["triggerindex"] = py::int_(p.triggerindex);
    properties["triggertag"] = py::int_(p.triggertag);
    properties["scaling"] = py::float_(p.scaling);
    dict["properties"] = std::move(properties);
    return dict;
  });
}

// Unlike for demodulator vectors, the scaling is only reported here: "vector" holds the values as
// stored.
py::object chunkToPython(const qvDataChunk<WmbResultLoggerVectorData>& chunk, bool, bool debug) {
  return waveList(chunk, [debug](const WmbResultLoggerVectorData& vector, const ChunkHeader* header) {
    py::dict dict = vectorDataToPython(vector, header, debug);
    py::dict properties;
    properties["scaling"] = py::float_(vector.properties().scaling);
    properties["centerfreq"] = py::float_(vector.properties().centerfreq);
    dict["properties"] = std::move(properties);
    return dict;
  });
}

// As with the result logger, "scaling" is reported but not applied. Here "dt" is an integer,
// whereas the scope shots from PyData give it as a float.
py::object chunkToPython(const qvDataChunk<WmbScopeVectorData>& chunk, bool, bool debug) {
  return waveList(chunk, [debug](const WmbScopeVectorData& vector, const ChunkHeader* header) {
    py::dict dict = vectorDataToPython(vector, header, debug);
    const WmbScopeProperties& p = vector.properties();
    py::dict properties;
    properties["sampletimestamp"] = py::int_(p.sampletimestamp);
    properties["dt"] = py::int_(p.dt);
    properties["scaling"] = py::float_(p.scaling);
    properties["centerfreq"] = py::float_(p.centerfreq);
    properties["triggertimestamp"] = py::int_(p.triggertimestamp);
    properties["inputselect"] = py::int_(p.inputselect);
    properties["averagecount"] = py::int_(p.averagecount);
    properties["segments"] = py::int_(p.segments);
    properties["totalsegments"] = py::int_(p.totalsegments);
    properties["firstsegmentindex"] = py::int_(p.firstsegmentindex);
    properties["missedtriggers"] = py::int_(p.missedtriggers);
    dict["properties"] = std::move(properties);
    return dict;
  });
}

}  // namespace qvn::python
