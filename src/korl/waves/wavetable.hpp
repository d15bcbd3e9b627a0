#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "korl/common/awg_device_type.hpp"
#include "korl/common/device_constants.hpp"
#include "korl/common/signal.hpp"
#include "korl/common/value.hpp"
#include "korl/common/waveform.hpp"
#include "korl/waves/cached_parser.hpp"

namespace qvn::korl {

// The wave indices a program has taken. Indices are 0 up to maximum - 1.
class WaveIndexPool {
 public:
  explicit WaveIndexPool(std::int32_t maximum) : maximum(maximum) {}

  // Takes index i and returns it. WavetableException "waveform index already
  // used" when taken, "waveform index exceeds wavetable size" when outside
  // 0 .. maximum - 1 (a negative index would read as "no index"). Nothing
  // changes on failure.
  std::int32_t use(std::int32_t i);
  // The smallest free index at or above the candidate, which moves to it.
  std::int32_t nextFree();
  // The search for free indices starts from 0 again.
  void resetCandidate() { candidate_ = 0; }
  std::int32_t candidate() const { return candidate_; }
  const std::set<std::int32_t>& used() const { return used_; }

  const std::int32_t maximum;

 private:
  std::set<std::int32_t> used_;
  std::int32_t candidate_ = 0;
};

// Every waveform of one compilation: read from files, made by builtins,
// declared, copied on write, or filling holes between wave indices. It
// names them, finds them by name or by the builtin call that made them,
// gives them wave indices and sizes them for the device. Waveforms are never
// removed. Belongs to the compiling thread; nothing is locked.
//
// The device constants are not copied: they must outlive the table and
// every waveform it made (each waveform points at them).
class Wavetable {
 public:
  // Reports a warning with its source line (-1: the line being compiled).
  using WarningCallback = std::function<void(const std::string&, int)>;
  // How forEachUsedWaveform orders the waveforms.
  enum VisitOrder : int { listOrder = 0, indexOrder = 1, addressOrder = 2 };

  // The cache arguments configure the parsed-waveform cache: a size limit
  // in bytes (0: no cache) and its folder.
  Wavetable(const DeviceConstants& constants, std::int32_t waveBaseAddress,
            std::uint64_t cacheSizeLimit, const std::wstring& cacheDirectory);
  // Constants that die with the call would leave every waveform dangling.
  Wavetable(const DeviceConstants&&, std::int32_t, std::uint64_t, const std::wstring&) = delete;

  // Lookup. getWaveform gives an empty pointer for an unknown name.
  std::shared_ptr<Waveform> getWaveform(const std::string& name) const;
  bool hasWaveform(const std::string& name) const;
  // WavetableException "no waveform with the name '<name>' found", or
  // "tried to access uninitialized waveform" for a declared wave that was
  // never given samples (neither a file nor a generator).
  void checkWaveform(const std::string& name) const;
  std::int32_t getWaveformLength(const std::string& name) const;
  // The first unmodified waveform made by generator from equal arguments;
  // empty when none.
  std::shared_ptr<Waveform> findGeneratedWaveform(const std::string& generator,
                                                  const std::vector<Value>& args) const;

  // Creation. Automatic names are "__<base>_<current line>_<counter>".
  std::string makeWaveformName(const std::string& base);
  std::shared_ptr<Waveform> newWaveform(const std::string& name, Signal signal,
                                        const std::string& generator,
                                        const std::vector<Value>& args);
  std::shared_ptr<Waveform> newGeneratedWaveform(Signal signal, const std::string& generator,
                                                 const std::vector<Value>& args);
  // A declared wave variable: no samples yet, no line.
  std::shared_ptr<Waveform> newEmptyWaveform(const std::string& base);
  // Copy on write: a new name, use count 1, unmodified, no play
  // configuration and the device's minimum length; index and address kept.
  std::shared_ptr<Waveform> copyWaveform(const std::shared_ptr<Waveform>& waveform);
  // One more use of a waveform made earlier (its use count).
  void shareWaveform(const std::shared_ptr<Waveform>& waveform);
  // A waveform of a file. A name that exists already keeps pointing at the
  // first, and both are marked not unique.
  std::shared_ptr<Waveform> addWaveformFile(const std::string& name, std::int32_t kind,
                                            const std::string& path);
  std::shared_ptr<Waveform> addWaveformFileWithSignal(const std::string& name,
                                                      const Signal& signal,
                                                      const std::string& path, std::int32_t kind);
  // Appends; the name maps to it only if it is new.
  void addWaveform(const std::shared_ptr<Waveform>& waveform);

  // Fills in the samples of a waveform read from a text file on first need,
  // through the parsed-waveform cache; waveforms with samples are left
  // alone. WavetableException with the reader's text when the file cannot
  // be read.
  void loadWaveform(const std::shared_ptr<Waveform>& waveform);

  // Changes. A renamed waveform answers to its old name as well.
  void renameWaveform(const std::shared_ptr<Waveform>& waveform, const std::string& newName);
  // WavetableException "waveform <name> has already assigned index" when
  // it has another one; the pool's errors otherwise.
  void assignWaveIndex(const std::shared_ptr<Waveform>& waveform, std::int32_t index);
  // Stores the bytes of one DIO table entry; true while all entries
  // together stay below the device's waveform memory.
  bool setDioWaveSize(std::size_t index, std::size_t bytes);
  void setUsedWaveforms(const std::vector<std::shared_ptr<Waveform>>& used);
  // Code only looked at may make waveforms, name them, share others and
  // size DIO table entries. When the outermost such code ends, the table
  // drops what it made and takes back its names, shares and entries: on the
  // cores that write every waveform into the image they would be there, a
  // share would make the code that runs copy a waveform before writing a
  // sample, and an entry would take DIO room from the code that runs. A
  // file read meanwhile gives its samples back: they would fill the image.
  void beginLookingOnly();
  void endLookingOnly();
  void setWarningCallback(WarningCallback callback);
  void setCurrentLine(std::int32_t line) { currentLine_ = line; }
  std::int32_t currentLine() const { return currentLine_; }

  // Visits the used waveforms in list, index (signed, so "none" first) or
  // address order; equal keys keep list order.
  void forEachUsedWaveform(const std::function<void(const std::shared_ptr<Waveform>&)>& visit,
                           int order) const;

  // Gives every used waveform without index the next free one, then fills
  // the holes below the largest index with minimum-length placeholders.
  void assignWaveIndexImplicit();
  // Rounds the length of every used waveform up to the device granularity
  // and minimum, zero-extending its samples.
  void alignWaveformSizes();

  // Memory placement, after the indices and sizes. Each used waveform must
  // be marked for loading ("waveform <name> is in the used waveforms list
  // but is not marked for load"); text waveforms are loaded first.
  // Sets allocationSize to the bytes rounded up to 64 (FIFO placement).
  void assignWaveformAllocationSizes();
  // The FIFO layout, or the sequential one (with a directory unless
  // noDirectory).
  void allocateMemory(bool useFifo, bool noDirectory);
  // From currentAddress on, by wave index behind a directory (or in list
  // order without one); no waveform crosses a cache line it could avoid.
  // WavetableException naming a waveform that would pass 4 GiB.
  void allocateWaveforms(bool noDirectory);
  // Fixed waveforms first on cache lines of their own, then the others
  // first-fit; "Waveform allocation error: ..." when memory runs out, with
  // earlier placements kept.
  void allocateWaveformsForFifo();
  // The JSON index of the used, marked, non-empty waveforms by wave index:
  // every value a string, one newline at the end. The same for every format.
  std::string getJsonIndex(SampleFormat format) const;

  const DeviceConstants& deviceConstants() const { return constants_; }
  const std::vector<std::shared_ptr<Waveform>>& waveforms() const { return waveforms_; }
  const std::vector<std::shared_ptr<Waveform>>& usedWaveforms() const { return usedWaveforms_; }
  const WaveIndexPool& indexPool() const { return indexPool_; }
  std::uint32_t currentAddress() const { return currentAddress_; }
  std::uint32_t dataStart() const { return dataStart_; }

 private:
  const DeviceConstants& constants_;
  std::uint32_t currentAddress_;
  std::uint32_t dataStart_;
  std::uint32_t nameCounter_ = 0;
  std::vector<std::shared_ptr<Waveform>> waveforms_;
  std::vector<std::shared_ptr<Waveform>> usedWaveforms_;
  std::unordered_map<std::string, std::size_t> nameIndex_;
  CachedParser cachedParser_;
  std::map<std::size_t, std::size_t> dioWaveSizes_;
  WarningCallback warningCallback_;
  std::int32_t currentLine_ = 0;
  WaveIndexPool indexPool_;
  struct LookingOnly {
    std::size_t depth = 0;
    std::size_t waveforms = 0;
    std::uint32_t nameCounter = 0;
    // Use counts before each share, in share order.
    std::vector<std::pair<std::shared_ptr<Waveform>, std::int32_t>> shares;
    // File waveforms read meanwhile, with their signal before the read.
    std::vector<std::pair<std::shared_ptr<Waveform>, Signal>> loads;
    std::map<std::size_t, std::size_t> dioWaveSizes;
  } looking_;
};

}  // namespace qvn::korl
