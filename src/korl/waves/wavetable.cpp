/*
 * Keeps the waveforms of a compilation in a growing list, with a map from names to list positions.
 * Entries come from generated signals, files or copies, and are found again by name or by
 * generator and arguments; text files are parsed only when loadWaveform is called.
 * beginLookingOnly and endLookingOnly bracket a trial run whose additions, use counts and loaded
 * samples are taken back. For the output, setUsedWaveforms must come first, since index
 * assignment, size alignment and the ordered visit all work on that list. Index assignment may
 * append fillers to it, so alignment covers them only if it runs afterwards.
 */
#include "korl/waves/wavetable.hpp"

#include <algorithm>
#include <iterator>
#include <limits>
#include <numeric>
#include <utility>

#include "foundation/logging/log_record.hpp"
#include "foundation/utils/huge_pages.hpp"
#include "korl/common/compiler_exceptions.hpp"
#include "korl/common/error_messages.hpp"

namespace qvn::korl {

// Valid indexes run from 0 to maximum - 1. Both checks come before the insertion, so a refused
// index leaves the pool unchanged.
std::int32_t WaveIndexPool::use(std::int32_t i) {
  if (used_.count(i) != 0) {
    throw WavetableException(ErrorMessages::get(246));
  }
  if (i < 0 || i >= maximum) {
    throw WavetableException(ErrorMessages::get(247));
  }
  used_.insert(i);
  return i;
}

// Finds a free index without reserving it; use must follow. With 0, 1 and 3 used and the candidate
// at 0 it returns 2, and after use(2) it returns 4. The upper bound is not checked here but in
// use.
std::int32_t WaveIndexPool::nextFree() {
  while (used_.count(candidate_) != 0) {
    ++candidate_;
  }
  return candidate_;
}

// The base address is reinterpreted as unsigned, so one in the upper half of the address space,
// held as a negative number, comes out right: -2147483648 becomes 2147483648. The waveform count
// is capped because indexes are signed 32-bit numbers.
Wavetable::Wavetable(const DeviceConstants& constants, std::int32_t waveBaseAddress,
                     std::uint64_t cacheSizeLimit, const std::wstring& cacheDirectory)
    : constants_(constants),
      currentAddress_(static_cast<std::uint32_t>(waveBaseAddress)),
      dataStart_(static_cast<std::uint32_t>(waveBaseAddress)),
      cachedParser_(cacheSizeLimit, cacheDirectory),
      warningCallback_([](const std::string& text, int) {
        logging::LogRecord(logging::warning) << "Warning not tracked: " << text;
      }),
      indexPool_(static_cast<std::int32_t>(
          std::min<std::uint64_t>(constants.maxWaveforms, INT32_MAX))) {}

// Gives null for an unknown name. Several names can lead to one waveform after renameWaveform.
std::shared_ptr<Waveform> Wavetable::getWaveform(const std::string& name) const {
  const auto found = nameIndex_.find(name);
  return found == nameIndex_.end() ? nullptr : waveforms_[found->second];
}

bool Wavetable::hasWaveform(const std::string& name) const {
  return nameIndex_.count(name) != 0;
}

void Wavetable::checkWaveform(const std::string& name) const {
  const auto waveform = getWaveform(name);
  if (!waveform) {
    throw WavetableException(ErrorMessages::format(228, name));
  }
  // A waveform from newEmptyWaveform has neither a file nor a generator and is refused here until
  // it gets one.
  if (!waveform->file && waveform->generator.empty()) {
    throw WavetableException(ErrorMessages::get(229));
  }
}

// Counts samples per channel and loads nothing: the result is the length the signal holds now.
// checkWaveform has already ruled out a null waveform when the name is looked up again.
std::int32_t Wavetable::getWaveformLength(const std::string& name) const {
  checkWaveform(name);
  const std::size_t length = getWaveform(name)->signal.length;
  // A longer length would wrap to a negative or short one.
  if (length > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
    throw WavetableException(waveformTooLongText(name, length));
  }
  return static_cast<std::int32_t>(length);
}

// Returns the earliest match in list order. Modified waveforms are passed over because their
// samples no longer follow from their arguments. The sizes must be compared before std::equal,
// which reads as many stored arguments as args has.
std::shared_ptr<Waveform> Wavetable::findGeneratedWaveform(const std::string& generator,
                                                           const std::vector<Value>& args) const {
  for (const auto& waveform : waveforms_) {
    if (waveform->kind == 2 && !waveform->modified && waveform->generator == generator &&
        waveform->arguments.size() == args.size() &&
        std::equal(args.begin(), args.end(), waveform->arguments.begin())) {
      return waveform;
    }
  }
  return nullptr;
}

std::string Wavetable::makeWaveformName(const std::string& base) {
  return "__" + base + "_" + std::to_string(currentLine_) + "_" +
         std::to_string(nameCounter_++);
}

std::shared_ptr<Waveform> Wavetable::newWaveform(const std::string& name, Signal signal,
                                                 const std::string& generator,
                                                 const std::vector<Value>& args) {
  auto waveform = std::make_shared<Waveform>(name, 2, constants_);
  waveform->signal = std::move(signal);
  waveform->generator = generator;
  waveform->arguments = args;
  waveform->line = currentLine_;
  addWaveform(waveform);
  return waveform;
}

std::shared_ptr<Waveform> Wavetable::newGeneratedWaveform(Signal signal,
                                                          const std::string& generator,
                                                          const std::vector<Value>& args) {
  return newWaveform(makeWaveformName(generator), std::move(signal), generator, args);
}

std::shared_ptr<Waveform> Wavetable::newEmptyWaveform(const std::string& base) {
  auto waveform = std::make_shared<Waveform>(makeWaveformName(base), 2, constants_);
  addWaveform(waveform);
  return waveform;
}

std::shared_ptr<Waveform> Wavetable::copyWaveform(const std::shared_ptr<Waveform>& waveform) {
  auto copy = std::make_shared<Waveform>(*waveform);
  copy->name = makeWaveformName(waveform->name);
  copy->useCount = 1;
  copy->modified = false;
  copy->playConfig = 0;
  copy->minLength = constants_.minWaveformLength;
  addWaveform(copy);
  return copy;
}

std::shared_ptr<Waveform> Wavetable::addWaveformFile(const std::string& name, std::int32_t kind,
                                                     const std::string& path) {
  auto waveform = std::make_shared<Waveform>(name, kind, constants_);
  waveform->file = std::make_shared<Waveform::File>();
  waveform->file->path = path;
  // This lookup must precede addWaveform; afterwards every new name would find itself and be
  // marked as not unique.
  if (const auto existing = getWaveform(name)) {
    existing->notUnique = true;
    waveform->notUnique = true;
  }
  addWaveform(waveform);
  return waveform;
}

std::shared_ptr<Waveform> Wavetable::addWaveformFileWithSignal(const std::string& name,
                                                               const Signal& signal,
                                                               const std::string& path,
                                                               std::int32_t kind) {
  auto waveform = addWaveformFile(name, kind, path);
  waveform->signal = signal;
  waveform->address = currentAddress_;
  return waveform;
}

// emplace leaves a taken name with its first waveform, so a later one of that name is reachable
// only through the list. The map stores positions, so entries must not be reordered or removed
// from the middle.
void Wavetable::addWaveform(const std::shared_ptr<Waveform>& waveform) {
  waveforms_.push_back(waveform);
  nameIndex_.emplace(waveform->name, waveforms_.size() - 1);
}

// Acts only on a kind 0 file waveform without samples, so repeated calls are cheap once the file
// has been read.
void Wavetable::loadWaveform(const std::shared_ptr<Waveform>& waveform) {
  if (waveform->kind != 0 || !waveform->file || !waveform->signal.samples.empty()) {
    return;
  }
  // Copied before parsing fills the signal, so that endLookingOnly can put the unread state back.
  Signal unread = waveform->signal;
  try {
    cachedParser_.parse(waveform, constants_.deviceType);
  } catch (const CsvException& e) {
    throw WavetableException(e.what());
  }
  if (looking_.depth != 0) looking_.loads.emplace_back(waveform, std::move(unread));
}

void Wavetable::renameWaveform(const std::shared_ptr<Waveform>& waveform,
                               const std::string& newName) {
  const auto found = std::find(waveforms_.begin(), waveforms_.end(), waveform);
  if (found == waveforms_.end()) {
    return;
  }
  // The old name stays: wave variables still hold it and must reach the
  // renamed waveform.
  waveform->name = newName;
  // Assignment, unlike the emplace in addWaveform, takes the new name over even if another
  // waveform had it.
  nameIndex_[newName] = static_cast<std::size_t>(found - waveforms_.begin());
}

// Repeating the same index does nothing, while a different one is refused. If use throws, the
// assignment does not happen and the waveform stays at -1.
void Wavetable::assignWaveIndex(const std::shared_ptr<Waveform>& waveform, std::int32_t index) {
  // -1 means "no index": asking for it must not pass as already assigned.
  if (index < 0) {
    throw WavetableException(ErrorMessages::get(247));
  }
  if (waveform->index == index) {
    return;
  }
  if (waveform->index != -1) {
    throw WavetableException(ErrorMessages::format(245, waveform->name));
  }
  indexPool_.resetCandidate();
  waveform->index = indexPool_.use(index);
}

// Replaces the size stored for the index, so the total is summed afresh: with 100 and 50 stored,
// setting the first to 20 gives 70. The size is kept even when the result is false, which it
// already is when the total equals the cache size.
bool Wavetable::setDioWaveSize(std::size_t index, std::size_t bytes) {
  dioWaveSizes_[index] = bytes;
  std::uint64_t total = 0;
  for (const auto& entry : dioWaveSizes_) {
    total += entry.second;
  }
  return total < constants_.cacheSizeBytes;
}

void Wavetable::setUsedWaveforms(const std::vector<std::shared_ptr<Waveform>>& used) {
  usedWaveforms_ = used;
}

void Wavetable::setWarningCallback(WarningCallback callback) {
  warningCallback_ = std::move(callback);
}

void Wavetable::shareWaveform(const std::shared_ptr<Waveform>& waveform) {
  if (looking_.depth != 0) looking_.shares.emplace_back(waveform, waveform->useCount);
  ++waveform->useCount;
}

// Calls may nest, and only the outermost takes the snapshot. Since waveforms are appended, the
// list's size is enough to tell the new ones apart later.
void Wavetable::beginLookingOnly() {
  if (looking_.depth++ != 0) return;
  looking_.waveforms = waveforms_.size();
  looking_.nameCounter = nameCounter_;
  looking_.shares.clear();
  looking_.loads.clear();
  looking_.dioWaveSizes = dioWaveSizes_;
}

// Only the call that closes the outermost look restores anything, and a call without a matching
// begin is ignored. Names of new waveforms go before the list is cut, so that no name leads past
// its end.
void Wavetable::endLookingOnly() {
  if (looking_.depth == 0 || --looking_.depth != 0) return;
  for (auto entry = nameIndex_.begin(); entry != nameIndex_.end();) {
    entry = entry->second >= looking_.waveforms ? nameIndex_.erase(entry) : std::next(entry);
  }
  waveforms_.resize(looking_.waveforms);
  // Undone backwards so that the oldest count wins: two shares of a waveform used once recorded 1
  // and 2, and restoring 2 and then 1 ends at 1.
  for (auto share = looking_.shares.rbegin(); share != looking_.shares.rend(); ++share) {
    share->first->useCount = share->second;
  }
  looking_.shares.clear();
  // A file's samples read for a look would be written into the image.
  for (auto& [waveform, unread] : looking_.loads) waveform->signal = std::move(unread);
  looking_.loads.clear();
  // With the counter back, the real run gives its waveforms the same names as if there had been no
  // look.
  nameCounter_ = looking_.nameCounter;
  dioWaveSizes_ = std::move(looking_.dioWaveSizes);
  looking_.dioWaveSizes.clear();
}

// Sorts positions, not the list, so the used order survives; equal keys keep that order, and other
// values of order visit it as it stands. visit gets a reference into the list and must not add to
// it.
void Wavetable::forEachUsedWaveform(
    const std::function<void(const std::shared_ptr<Waveform>&)>& visit, int order) const {
  std::vector<std::size_t> positions(usedWaveforms_.size());
  std::iota(positions.begin(), positions.end(), 0);
  const auto& used = usedWaveforms_;
  if (order == indexOrder) {
    std::stable_sort(positions.begin(), positions.end(), [&](std::size_t a, std::size_t b) {
      return used[a]->index < used[b]->index;
    });
  } else if (order == addressOrder) {
    std::stable_sort(positions.begin(), positions.end(), [&](std::size_t a, std::size_t b) {
      return used[a]->address < used[b]->address;
    });
  }
  for (const std::size_t position : positions) {
    visit(used[position]);
  }
}

// Fills the gaps so that indexes run without holes. With 0 and 4 taken, the candidate at 0 and one
// waveform without an index, that one gets 1 and fillers get 2 and 3.
void Wavetable::assignWaveIndexImplicit() {
  for (const auto& waveform : usedWaveforms_) {
    if (waveform->index == -1) {
      waveform->index = indexPool_.use(indexPool_.nextFree());
    }
  }
  // Moves the candidate off the index just handed out; otherwise the loop could ask for a used one
  // and use would throw.
  indexPool_.nextFree();
  // The last element of the ordered set is the highest index in use; above it no filler is needed.
  while (!indexPool_.used().empty() && indexPool_.candidate() < *indexPool_.used().rbegin()) {
    auto filler = newWaveform(makeWaveformName("filler"),
                              Signal::placeholder(constants_.minWaveformLength, {0}), "filler", {});
    usedWaveforms_.push_back(filler);
    filler->markedForLoad = true;
    filler->index = indexPool_.use(indexPool_.candidate());
    indexPool_.nextFree();
  }
}

// Rounds each length up to the granularity and then to the waveform's minimum. With granularity 16
// and minimum 32, length 100 becomes 112 and length 10 becomes 32. Empty signals stay empty.
void Wavetable::alignWaveformSizes() {
  const std::size_t granularity = std::max<std::uint32_t>(constants_.waveformGranularity, 1);
  for (const auto& waveform : usedWaveforms_) {
    Signal& signal = waveform->signal;
    if (signal.length == 0) {
      continue;
    }
    const std::size_t rounded = (signal.length + granularity - 1) / granularity * granularity;
    const std::size_t target = std::max<std::size_t>(waveform->minLength, rounded);
    if (target == signal.length) {
      continue;
    }
    // A placeholder only has its length changed. Other signals store their channels interleaved,
    // so zeros at the end extend every channel alike: two channels grown to 112 need 224 entries.
    if (!signal.isPlaceholder) {
      reserveLarge(signal.samples, target * signal.channels);
      reserveLarge(signal.markers, target * signal.channels);
      signal.samples.resize(target * signal.channels, 0.0);
      signal.markers.resize(target * signal.channels, 0);
    }
    signal.length = target;
  }
}

}  // namespace qvn::korl
