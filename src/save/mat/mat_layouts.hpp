#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

#include "nodedata/qv_data.hpp"
#include "save/mat/mat_base.hpp"

// The MAT layout of one chunk of node data, one overload per value type: a
// struct of column arrays for the sample records, a struct array with one
// element per record for waves and events, cells for strings and byte arrays.
// The element has an empty name; the chunk is only read. `timestamped` is the
// node's flag and selects the scope layout; the other overloads ignore it.

namespace qvn {

MATElement chunkToMAT(const qvDataChunk<CoreDemodSample>& chunk, bool timestamped);
MATElement chunkToMAT(const qvDataChunk<CoreImpedanceSample>& chunk, bool timestamped);
MATElement chunkToMAT(const qvDataChunk<CoreAuxInSample>& chunk, bool timestamped);
MATElement chunkToMAT(const qvDataChunk<CoreDioSample>& chunk, bool timestamped);
MATElement chunkToMAT(const qvDataChunk<CoreDouble>& chunk, bool timestamped);
MATElement chunkToMAT(const qvDataChunk<CoreInteger>& chunk, bool timestamped);
MATElement chunkToMAT(const qvDataChunk<CoreComplex>& chunk, bool timestamped);
MATElement chunkToMAT(const qvDataChunk<CoreCounterSample>& chunk, bool timestamped);
MATElement chunkToMAT(const qvDataChunk<CoreTriggerSample>& chunk, bool timestamped);
MATElement chunkToMAT(const qvDataChunk<CoreAsyncReply>& chunk, bool timestamped);
MATElement chunkToMAT(const qvDataChunk<CoreTreeChange>& chunk, bool timestamped);
MATElement chunkToMAT(const qvDataChunk<CoreString>& chunk, bool timestamped);
MATElement chunkToMAT(const qvDataChunk<std::string>& chunk, bool timestamped);
// Bare 64-bit values: one 1 x n uint64 row.
MATElement chunkToMAT(const qvDataChunk<std::uint64_t>& chunk, bool timestamped);

// The sample records above can also come as a chunk that a node shares:
// their column arrays then read the records while the file is written, and
// keep the chunk alive, instead of holding copies. The reference forms copy
// the chunk first.
MATElement chunkToMAT(const std::shared_ptr<const qvDataChunk<CoreDemodSample>>& chunk, bool timestamped);
MATElement chunkToMAT(const std::shared_ptr<const qvDataChunk<CoreImpedanceSample>>& chunk, bool timestamped);
MATElement chunkToMAT(const std::shared_ptr<const qvDataChunk<CoreAuxInSample>>& chunk, bool timestamped);
MATElement chunkToMAT(const std::shared_ptr<const qvDataChunk<CoreDioSample>>& chunk, bool timestamped);
MATElement chunkToMAT(const std::shared_ptr<const qvDataChunk<CoreDouble>>& chunk, bool timestamped);
MATElement chunkToMAT(const std::shared_ptr<const qvDataChunk<CoreInteger>>& chunk, bool timestamped);
MATElement chunkToMAT(const std::shared_ptr<const qvDataChunk<CoreComplex>>& chunk, bool timestamped);
MATElement chunkToMAT(const std::shared_ptr<const qvDataChunk<CoreCounterSample>>& chunk, bool timestamped);
MATElement chunkToMAT(const std::shared_ptr<const qvDataChunk<CoreTriggerSample>>& chunk, bool timestamped);

// Whether chunkToMAT takes a shared chunk of R.
template <class R, class = void>
struct HasSharedChunkLayout : std::false_type {};
template <class R>
struct HasSharedChunkLayout<R, std::void_t<decltype(chunkToMAT(
                                   std::declval<const std::shared_ptr<const qvDataChunk<R>>&>(),
                                   false))>> : std::true_type {};

// A record whose sample vector does not hold the m x c samples its header
// gives is written as a 1 x n row of what it holds, with a warning. Sample
// format 3 throws Exception "Not supported scope sample format <byte>".
MATElement chunkToMAT(const qvDataChunk<CoreScopeWave>& chunk, bool timestamped);
MATElement chunkToMAT(const qvDataChunk<CorePwaWave>& chunk, bool timestamped);
MATElement chunkToMAT(const qvDataChunk<CoreVectorData>& chunk, bool timestamped);
// Module results: the fixed fields, then one field per signal name of any
// record (union, in name order; the sweeper's double signals before its
// integer signals). A record without a signal leaves its field empty; a
// signal whose name is taken gets the first free name "<name>_<k>", k >= 2,
// with a warning. No records: the empty matrix.
MATElement chunkToMAT(const qvDataChunk<CoreAdvisorWave>& chunk, bool timestamped);
MATElement chunkToMAT(const qvDataChunk<CoreSpectrumWave>& chunk, bool timestamped);
MATElement chunkToMAT(const qvDataChunk<CoreSweeperWave>& chunk, bool timestamped);

}  // namespace qvn
