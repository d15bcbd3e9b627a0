#pragma once

#include <pybind11/pybind11.h>

#include "nodedata/chunk_header.hpp"
#include "nodedata/core_pwa_wave.hpp"
#include "nodedata/core_scope_wave.hpp"
#include "nodedata/core_vector_data.hpp"
#include "nodedata/result_waves.hpp"
#include "nodedata/wmb_vector_data.hpp"

// One wave or vector as a Python dictionary ("header" first when the chunk's
// header carries its information flag). Caller's thread, interpreter lock held.

namespace qvn::python {

namespace py = pybind11;

// One scope shot; nodes without time stamps get the short form. A sample
// store shorter than the counts need throws Exception naming the counts; an
// unknown sample format gives "wave": None and an error record.
py::dict PyData(const CoreScopeWave& wave, bool timestamped, const ChunkHeader* header);
py::dict pwaWaveToPython(const CorePwaWave& wave, const ChunkHeader* header);
py::dict advisorWaveToPython(const CoreAdvisorWave& wave, const ChunkHeader* header);
py::dict spectrumWaveToPython(const CoreSpectrumWave& wave, const ChunkHeader* header);
py::dict sweeperWaveToPython(const CoreSweeperWave& wave, const ChunkHeader* header);
// "timestamp", "flags", "vector" and, with debug, "rawheader" and "rawheaderversion".
py::dict vectorDataToPython(const CoreVectorData& vector, const ChunkHeader* header, bool debug);
// The same with "vector" a dict of scaled "x" and "y" float64 arrays.
py::dict demodulatorVectorDataToPython(const WmbDemodulatorVectorData& vector,
                                       const ChunkHeader* header, bool debug);

}  // namespace qvn::python
