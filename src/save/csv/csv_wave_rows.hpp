#pragma once

#include "nodedata/core_pwa_wave.hpp"
#include "nodedata/core_scope_wave.hpp"
#include "nodedata/core_vector_data.hpp"
#include "nodedata/result_waves.hpp"
#include "save/csv/csv_file.hpp"

// Rows of the record types that carry arrays: each writes one record as one
// or more lines, doing the roll-over check, the column line at the top of a
// data file and the line counting itself, so that all lines of a record land
// in one data file.
namespace qvn::csv {

// Five lines: the wave's fields, then binphase, x, y and countbin of its bins.
void writeRow(CSVFile& file, const CorePwaWave& wave);
// One line per named signal, in name order.
void writeRow(CSVFile& file, const CoreAdvisorWave& wave);
void writeRow(CSVFile& file, const CoreSpectrumWave& wave);
void writeRow(CSVFile& file, const CoreSweeperWave& wave);
// The vector's elements on one line, formatted by element type.
void writeRow(CSVFile& file, const CoreVectorData& vector);
// The full layout (every header field, then the samples of the wave's sample
// format) or the short one (a few fields and the 16-bit samples).
void writeScopeWave(CSVFile& file, const CoreScopeWave& wave);
void writeScopeWaveShort(CSVFile& file, const CoreScopeWave& wave);
// The node's description with the scope columns of its layout, appended
// (never replacing an earlier one).
void describeScopeWave(CSVFile& file, bool timestamped);

}  // namespace qvn::csv
