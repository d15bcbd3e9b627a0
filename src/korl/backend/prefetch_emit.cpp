/*
 * Turns the finished play tree into instructions and merges them into the command list. emit
 * indexes the commands by id and walks the tree from the root; emitNode picks an emitter by node
 * type, gathers its output in an Emission and files it under the node's id, and a last pass weaves
 * these buckets into the list. The emitters read the ranges, load references and registers stored
 * in the nodes, so prepare and optimize come first. A load must be walked before its plays, as
 * emitLoad may assign the memory register they read. emittedConfigs_ grows on the way and feeds
 * the two mask queries at the end.
 */
#include <algorithm>
#include <unordered_map>
#include <utility>

#include <boost/throw_exception.hpp>

#include "foundation/exception.hpp"
#include "korl/backend/prefetch.hpp"
#include "korl/common/error_messages.hpp"

namespace qvn::korl {
namespace {

constexpr int kInvalidIdentifier = 160;
// Serves as a source of zero: addi from it loads a constant, and brz on it jumps back
// unconditionally in the streaming loop.
constexpr std::int32_t kR0 = 0;
// User register whose write tells the device that the start-up loads are done.
constexpr std::int32_t kReadyRegister = 146;
// Largest length a play or prefetch takes as an immediate.
constexpr std::uint32_t kLargestImmediate = 0xFFFFF;
// Configuration words from here on do not fit cwvf's 24 bits.
constexpr std::uint32_t kLongConfigWord = 0x1000000;
// Ranges below this are loaded whole by an indexed load.
constexpr std::uint32_t kSmallRange = 4096;

// Keeps the low 32 bits, so a word such as 0x80000000 turns negative without losing its pattern.
std::int32_t immediate(std::uint64_t value) { return static_cast<std::int32_t>(value); }

}  // namespace

// Collects what one node produces, in order, before emitNode files it. The add overloads overwrite
// a command's scope with the placeholder's; addUnscoped leaves the scope the command came with.
struct Prefetch::Emission {
  void add(AsmCommand command) {
    command.scopeId = scopeId;
    commands.push_back(std::move(command));
  }
  void add(AsmCommands::List more) {
    for (AsmCommand& command : more) add(std::move(command));
  }
  void addUnscoped(AsmCommands::List more) {
    for (AsmCommand& command : more) commands.push_back(std::move(command));
  }

  // Must stay the first member: emitNode initialises the struct by position.
  std::int32_t scopeId;
  AsmCommands::List commands;
};

struct Prefetch::Insertions {
  // Placeholder id -> position of its first command in the original list.
  // Ids count up from 0 in each compile: a table indexed by id takes one
  // block where a hash map took a node per command.
  class FirstOf {
   public:
    void index(const std::vector<AsmCommand>& commands) {
      if (commands.empty()) return;
      // Held in 64 bits, so that the distance between a very low and a very high id cannot
      // overflow.
      std::int64_t lowest = commands.front().asmID;
      std::int64_t highest = lowest;
      for (const AsmCommand& command : commands) {
        lowest = std::min<std::int64_t>(lowest, command.asmID);
        highest = std::max<std::int64_t>(highest, command.asmID);
      }
      const auto span = static_cast<std::uint64_t>(highest - lowest) + 1;
      // The table is used while the ids are reasonably dense. With 10 commands the limit is 80 +
      // 4096 = 4176 slots, so ids from 0 to 5000, a span of 5001, go to the hash map instead.
      // emplace ignores an id already present, which keeps the first position just as the table
      // does.
      if (span > 8 * std::uint64_t{commands.size()} + 4096) {
        for (std::size_t i = 0; i < commands.size(); ++i) sparse_.emplace(commands[i].asmID, i);
        return;
      }
      lowest_ = lowest;
      dense_.assign(span, kNone);
      for (std::size_t i = 0; i < commands.size(); ++i) {
        std::size_t& first = dense_[static_cast<std::size_t>(commands[i].asmID - lowest_)];
        if (first == kNone) first = i;
      }
    }
    // The first position of the id, or nullptr.
    const std::size_t* find(std::int32_t id) const {
      // An empty table means that the hash map is in use, or that there were no commands; the map
      // is then empty as well and the lookup yields nullptr.
      if (dense_.empty()) {
        const auto found = sparse_.find(id);
        return found != sparse_.end() ? &found->second : nullptr;
      }
      // Ids outside the indexed span have no slot and must be turned away before the subtraction
      // is used as an index.
      if (id < lowest_ || static_cast<std::uint64_t>(id - lowest_) >= dense_.size()) return nullptr;
      const std::size_t& first = dense_[static_cast<std::size_t>(id - lowest_)];
      return first != kNone ? &first : nullptr;
    }

   private:
    static constexpr std::size_t kNone = static_cast<std::size_t>(-1);
    std::int64_t lowest_ = 0;
    std::vector<std::size_t> dense_;
    std::unordered_map<std::int32_t, std::size_t> sparse_;
  };
  FirstOf firstOf;
  std::unordered_map<std::int32_t, AsmCommands::List> before;
  // Commands that go ahead of the whole list, in front of the first placeholder.
  AsmCommands::List front;
  // Points at the list emit was given. It is read during the walk, so its commands may be moved
  // out only after that.
  const std::vector<AsmCommand>* original;
};

std::vector<AsmCommand> Prefetch::emit(std::vector<AsmCommand> commands) {
  Insertions insertions;
  insertions.original = &commands;
  insertions.firstOf.index(commands);
  // Cleared so that a cancelled run does not stop the next one at its first node.
  cancelled_ = false;
  emitChain(insertions, root_);

  // Inserting every node's instructions in one pass keeps emission linear.
  std::vector<AsmCommand> result = std::move(insertions.front);
  std::size_t inserted = 0;
  for (const auto& bucket : insertions.before) inserted += bucket.second.size();
  result.reserve(result.size() + commands.size() + inserted);
  for (std::size_t i = 0; i < commands.size(); ++i) {
    const std::int32_t id = commands[i].asmID;
    auto bucket = insertions.before.find(id);
    // Several commands can share an id; the bucket goes in front of the first of them. The lookup
    // cannot fail here, because every id in the list was indexed before the walk.
    if (bucket != insertions.before.end() && *insertions.firstOf.find(id) == i) {
      for (AsmCommand& command : bucket->second) result.push_back(std::move(command));
    }
    result.push_back(std::move(commands[i]));
  }
  return result;
}

void Prefetch::emitChain(Insertions& insertions, const std::shared_ptr<Node>& start) {
  if (!start || cancelled_) return;
  // Without a uniform configuration the program starts from the neutral word and the plays set
  // their own where needed. With one, emitRoot writes it instead.
  if (start == root_ && !uniformConfig_) {
    insertions.front.push_back(asmCommands_->cwvf(kNeutralPlayConfigWord));
  }
  for (Node* node = start.get(); node; node = node->next.get()) {
    emitNode(insertions, *node);
    // Tested again after the node, since a cancellation inside a nested alternative or body has to
    // end the outer chains too.
    if (cancelled_) return;
    if (std::shared_ptr<CancelCallback> callback = cancelCallback_.lock()) {
      if (callback->isCancelled()) {
        cancelled_ = true;
        return;
      }
    }
  }
}

void Prefetch::emitNode(Insertions& insertions, Node& node) {
  const std::size_t* found = insertions.firstOf.find(node.asmID);
  // Thrown before anything of this node is filed.
  if (found == nullptr) {
    BOOST_THROW_EXCEPTION(QVAWGCompilerException(ErrorMessages::get(kInvalidIdentifier)));
  }
  const AsmCommand& placeholder = (*insertions.original)[*found];
  asmCommands_->line = placeholder.line;
  Emission out{placeholder.scopeId, {}};
  const bool vandorSync = config_.coreCount > 1 && config_.deviceType == awg_device_type::norax;

  switch (node.type) {
    case node_type::load:
      if (node.waveform) {
        emitLoad(out, node);
      } else {
        emitRoot(out);
      }
      break;
    case node_type::play:
      emitPlay(out, node);
      break;
    case node_type::table:
      emitTable(out, node);
      break;
    case node_type::branch:
      // Nested nodes file their instructions under their own ids, so out stays empty for a branch
      // or a loop. An empty alternative returns at once from emitChain.
      for (const auto& alternative : node.branches) emitChain(insertions, alternative);
      break;
    case node_type::loop:
      emitChain(insertions, node.loopBody);
      break;
    case node_type::sync_pellaro:
      if (config_.coreCount >= 2) {
        // Two scratch registers are taken per sync; core 0 is told apart from the others by the
        // last argument.
        const std::int32_t first = freshRegister();
        const std::int32_t second = freshRegister();
        out.add(asmCommands_->syncSequence(first, second, config_.coreNumber == 0));
      }
      break;
    case node_type::wtrig:
      if (config_.coreCount != 0) out.add(asmCommands_->wtrigi(immediate(node.wtrigValue)));
      break;
    case node_type::dummyplay:
      if (syncsEveryPlay()) out.add(asmCommands_->storeSync());
      break;
    case node_type::sync_vandor:
      if (vandorSync) out.add(asmCommands_->storeSync());
      break;
    case node_type::plainload:
      if (node.waveform) emitPlainLoad(out, node);
      break;
    case node_type::awg_ready:
      out.add(asmCommands_->st(kR0, kReadyRegister));
      break;
    // Kinds such as setvar, rate, lock, unlock and setprecomp yield no instructions of their own.
    default:
      break;
  }
  if (out.commands.empty()) return;
  // Appended, not assigned: nodes that share an id, like a load moved in front of a play, keep the
  // order of the walk.
  AsmCommands::List& bucket = insertions.before[node.asmID];
  for (AsmCommand& command : out.commands) bucket.push_back(std::move(command));
}

// Asked for plays, tables and dummy plays alike, so a dummy play syncs under the same condition as
// a real one.
bool Prefetch::syncsEveryPlay() const {
  return !config_.unmanagedCache && !allResident_ && config_.coreCount > 1 &&
         config_.deviceType == awg_device_type::norax;
}

std::uint32_t Prefetch::prefetchLength(std::uint32_t bytes) const {
  if (!config_.unmanagedCache) return std::min(bytes, kLargestImmediate);
  const std::uint64_t block = deviceConstants_.fifoBlockBytes;
  if (config_.deviceType == awg_device_type::norax) {
    const std::uint64_t window = std::min<std::uint64_t>(
        block * deviceConstants_.fifoSizedBlockCount, kLargestImmediate);
    const std::uint64_t length = std::min<std::uint64_t>(window, bytes);
    // Rounded up to whole blocks: with blocks of 64 bytes and a window of 4 blocks, 100 bytes
    // become 128 and 300 bytes are first cut to 256. A block size of 0 skips the division.
    return static_cast<std::uint32_t>(block == 0 ? length : (length + block - 1) / block * block);
  }
  // Other devices get the smallest of the three limits, without rounding to blocks.
  return static_cast<std::uint32_t>(
      std::min<std::uint64_t>({block * deviceConstants_.fifoBlockCount, kLargestImmediate, bytes}));
}

void Prefetch::emitConfigWord(Emission& out, std::uint32_t word, bool scoped) {
  if (word < kLongConfigWord) {
    out.add(asmCommands_->cwvf(word));
    return;
  }
  // A long word travels through a register: 0xFFFFFF still fits cwvf, 0x1000000 does not. The
  // scoped flag affects just the instructions that fill the register; cwvfr takes the node's scope
  // either way.
  const std::int32_t reg = freshRegister();
  AsmCommands::List load = asmCommands_->addi(reg, kR0, immediate(word));
  if (scoped) {
    out.add(std::move(load));
  } else {
    out.addUnscoped(std::move(load));
  }
  out.add(asmCommands_->cwvfr(reg));
}

void Prefetch::emitRoot(Emission& out) {
  // A uniform configuration is written once here, and emitPlay then skips its own configuration
  // words.
  if (!uniformConfig_) return;
  emittedConfigs_.push_back(firstPlayConfig_);
  emitConfigWord(out, playConfigWord(firstPlayConfig_, root_->globalRate), false);
}

std::int32_t Prefetch::indexOffset(Emission& out, const Node& node) {
  const std::int32_t reg = freshRegister();
  // Works on a copy, so the register that holds the program's index keeps its value.
  out.add(asmCommands_->addi(reg, node.indexRegister, 0));
  const std::uint16_t channels = node.waveform ? node.waveform->signal.channels : 1;
  // With 2 channels an index of 100 is doubled twice to 400, the byte offset of 100 samples per
  // channel at 2 bytes each.
  for (std::uint16_t k = 0; k < channels; ++k) out.add(asmCommands_->ssl(reg));
  return reg;
}

void Prefetch::emitLoad(Emission& out, Node& load) {
  const std::shared_ptr<CachePointer>& range = load.cachePointer;
  if (!range || range->size == 0) return;
  const bool direct = config_.unmanagedCache;
  const std::uint32_t size = range->size;
  const std::uint32_t half = size / 2;
  // Stored in the node and not just in a local, because emitStreamedPlay and the second half of an
  // indexed play read it again through loadRef.
  if (load.memoryRegister < 0) load.memoryRegister = freshRegister();
  const std::int32_t memory = load.memoryRegister;
  const std::int32_t cache = load.cacheRegister;
  out.add(asmCommands_->addi(memory, kR0, immediate(load.waveform->address)));
  // Every prf below reads the cache register, also when nothing follows.
  if (!direct) out.add(asmCommands_->addi(cache, kR0, immediate(range->position)));

  if (load.indexRegister < 1) {
    if (direct) {
      // Without a managed cache the play reads memory itself, so setting the address is enough
      // unless a prefetch is forced.
      if (load.forcePrefetch) out.add(asmCommands_->prf(memory, kR0, immediate(prefetchLength(size))));
    } else if (range->count < 2 && size == cache_->size()) {
      // A range of the whole cache is loaded in two halves.
      out.add(asmCommands_->prf(memory, cache, immediate(half)));
      const std::int32_t cacheHalf = freshRegister();
      const std::int32_t memoryHalf = freshRegister();
      out.add(asmCommands_->addi(cacheHalf, cache, immediate(half)));
      out.add(asmCommands_->addi(memoryHalf, memory, immediate(half)));
      out.add(asmCommands_->wprf());
      out.add(asmCommands_->prf(memoryHalf, cacheHalf, immediate(half)));
    } else {
      // A streamed range, with a count of 2 or more, gets its first half here; the loop in
      // emitStreamedPlay brings the rest. A range of 4096 bytes thus starts with a load of 2048.
      out.add(asmCommands_->prf(memory, cache, immediate(range->count < 2 ? size : half)));
    }
  } else {
    if (range->count > 1) out.add(asmCommands_->wwvf());
    // From here on the memory register includes the index offset. emitPlay and emitStreamedPlay
    // build on that, so the offset must not be added to it a second time.
    out.add(asmCommands_->addr(memory, indexOffset(out, load)));
    if (size < kSmallRange) {
      out.add(asmCommands_->wwvf());
      out.add(asmCommands_->prf(memory, cache, immediate(prefetchLength(size))));
    } else {
      // Half of a larger range is loaded now; an indexed play fetches the other half itself after
      // starting the first.
      out.add(asmCommands_->prf(memory, cache, immediate(prefetchLength(half))));
    }
  }
  if (!direct) out.add(asmCommands_->wprf());
}

void Prefetch::emitPlay(Emission& out, Node& play) {
  std::shared_ptr<Node> load = play.loadRef.lock();
  const bool hasRange = load && load->cachePointer;
  // Without a range there is something to play only when the play needs no waveform.
  if (!hasRange && !play.playConfig.noWave) return;
  const bool direct = config_.unmanagedCache;
  const bool now = play.playConfig.playNow;
  if (syncsEveryPlay()) out.add(asmCommands_->storeSync());
  // The configuration goes ahead of the play it is meant for, and is recorded for the mask queries
  // whenever it is written.
  if (!uniformConfig_ && configChangeNeeded(play)) {
    emittedConfigs_.push_back(play.playConfig);
    emitConfigWord(out, playConfigWord(play.playConfig, play.globalRate), true);
  }

  if (hasRange && load->cachePointer->size != 0) {
    const CachePointer& range = *load->cachePointer;
    // Two or more chunks do not lie in the cache together, so they need the streaming loop. A core
    // without a managed cache takes the plain path here.
    if (!direct && range.count >= 2) {
      emitStreamedPlay(out, play);
      return;
    }
    const Waveform& waveform = *play.waveform;
    const std::uint64_t lengthBytes = std::uint64_t{waveform.signal.channels} * play.playLength * 2;
    const bool indexed = play.indexRegister >= 1;
    std::int32_t address = direct ? play.memoryRegister : play.cacheRegister;
    std::uint64_t bytes = 0;
    if (!indexed) {
      // A managed cache holds one piece of a split waveform: 8192 bytes with a split count of 2
      // play 4096. A split count below 1 counts as 1, which also keeps the division valid.
      bytes = direct ? waveform.sizeInBytes()
                     : waveform.sizeInBytes() / std::max<std::int32_t>(play.splitCount, 1);
    } else if (allResident_) {
      // With everything resident the index selects a place inside the loaded data, so the offset
      // is added to the play address rather than to the load.
      const std::int32_t reg = indexOffset(out, play);
      out.add(asmCommands_->addr(reg, address));
      address = reg;
      bytes = lengthBytes;
    } else {
      address = play.cacheRegister;
      // One byte per sample is half of the data, matching the half that emitLoad fetched. For 2
      // channels and 2000 samples that is 4000 of 8000 bytes; a small range was loaded whole, and
      // the doubling restores the full length.
      bytes = std::uint64_t{waveform.signal.channels} * play.playLength;
      if (range.size < kSmallRange) bytes *= 2;
    }
    const auto length = static_cast<std::uint32_t>(bytes);
    if (config_.deviceType == awg_device_type::norax || length != cache_->size()) {
      playInstruction(out, address, length, now);
    } else {
      // A play of the whole cache: one half, then the other.
      playInstruction(out, address, length / 2, now);
      const std::int32_t second = freshRegister();
      out.add(asmCommands_->addi(second, address, immediate(length / 2)));
      playInstruction(out, second, length / 2, now);
    }
    // The second half of a larger indexed range: fetched from behind the first, to the place
    // behind it, and then played. In the example above it covers the remaining 4000 bytes.
    if (indexed && !allResident_ && range.size >= kSmallRange) {
      const std::int32_t memory = freshRegister();
      out.add(asmCommands_->addi(memory, load->memoryRegister, immediate(length)));
      std::int32_t cache = kR0;
      if (!direct) {
        cache = freshRegister();
        out.add(asmCommands_->addi(cache, play.cacheRegister, immediate(length)));
      }
      out.add(asmCommands_->prf(memory, cache, immediate(length)));
      out.add(asmCommands_->wprf());
      playInstruction(out, direct ? memory : cache, length, now);
    }
    return;
  }
  // A range of size 0 ends here without a play instruction, but a sync or configuration word
  // emitted above remains.
  if (hasRange || !play.playConfig.noWave) return;
  if (holdPlayByWvfs(play)) {
    holdPlayInstruction(out, play.playConfig.hold, play.lengthRegister, play.playLength);
  } else if (play.lengthRegister < 1) {
    // A play without waveform has no data address and passes R0. Its length counts one channel and
    // comes from the constant here, or from the length register below.
    playInstruction(out, kR0,
                    waveformSizeInBytes(1, play.playLength, deviceConstants_.minWaveformLength,
                                        deviceConstants_),
                    now);
  } else {
    playFromLengthRegister(out, kR0, play.lengthRegister, now);
  }
}

// Fills the table entry instead of playing at once. For index 5 the configuration goes to slot
// 1029, the address to slot 5 and the length to slot 2053.
void Prefetch::emitTable(Emission& out, Node& table) {
  std::shared_ptr<Node> load = table.loadRef.lock();
  if (!load || !load->cachePointer) return;
  const CachePointer& range = *load->cachePointer;
  const bool direct = config_.unmanagedCache;
  // Unlike in emitPlay the word is written in any case, since the entry carries its own
  // configuration.
  emittedConfigs_.push_back(table.playConfig);
  const std::int32_t entry = freshRegister();
  const std::int32_t value = freshRegister();
  if (syncsEveryPlay()) out.add(asmCommands_->storeSync());
  out.add(asmCommands_->addi(value, kR0, immediate(playConfigWord(table.playConfig, table.globalRate))));
  out.add(asmCommands_->smap(entry, value, table.tableIndex + 1024));
  // An empty range leaves the entry with its configuration alone.
  if (range.size == 0) return;
  if (!direct && range.count >= 2) {
    emitStreamedPlay(out, table);
    return;
  }
  const Waveform& waveform = *table.waveform;
  std::int32_t address = direct ? table.memoryRegister : table.cacheRegister;
  std::uint64_t bytes = direct ? waveform.sizeInBytes()
                               : waveform.sizeInBytes() / std::max<std::int32_t>(table.splitCount, 1);
  if (table.indexRegister >= 1) {
    bytes = std::uint64_t{waveform.signal.channels} * table.playLength * 2;
    if (allResident_) {
      const std::int32_t reg = indexOffset(out, table);
      out.add(asmCommands_->addr(reg, address));
      address = reg;
    } else {
      address = table.cacheRegister;
      if (range.size >= kSmallRange) bytes = std::uint64_t{waveform.signal.channels} * table.playLength;
    }
  }
  out.add(asmCommands_->smap(entry, address, table.tableIndex));
  // The value register can be reused, as the smap above has already taken the configuration word
  // from it.
  out.add(asmCommands_->addi(value, kR0, immediate(bytes)));
  out.add(asmCommands_->smap(entry, value, table.tableIndex + 2048));
}

// Needs no cache range: the address comes straight from the waveform, R0 stands in for the cache
// address, and no wprf follows.
void Prefetch::emitPlainLoad(Emission& out, Node& load) {
  if (load.memoryRegister < 0) load.memoryRegister = freshRegister();
  const std::int32_t memory = load.memoryRegister;
  const Waveform& waveform = *load.waveform;
  out.add(asmCommands_->addi(memory, kR0, immediate(waveform.address)));
  std::uint64_t bytes = waveform.sizeInBytes();
  if (load.indexRegister >= 1) {
    // An indexed load fetches playLength samples per channel at 2 bytes each, not the whole
    // waveform.
    bytes = std::uint64_t{waveform.signal.channels} * load.playLength * 2;
    out.add(asmCommands_->addr(memory, indexOffset(out, load)));
  }
  out.add(asmCommands_->prf(memory, kR0, immediate(prefetchLength(static_cast<std::uint32_t>(bytes)))));
}

void Prefetch::playInstruction(Emission& out, std::int32_t address, std::uint32_t bytes,
                               bool now) {
  auto play = [&](std::int32_t lengthRegister, std::uint32_t length) {
    return now ? asmCommands_->wvfi(address, lengthRegister, immediate(length))
               : asmCommands_->wvf(address, lengthRegister, immediate(length));
  };
  // 0xFFFFF bytes still go into the instruction. From 0x100000 on the length sits in a register
  // and the immediate is 0.
  if (bytes <= kLargestImmediate) {
    out.add(play(kR0, bytes));
    return;
  }
  const std::int32_t length = freshRegister();
  out.add(asmCommands_->addi(length, kR0, immediate(bytes)));
  out.add(play(length, 0));
}

void Prefetch::playFromLengthRegister(Emission& out, std::int32_t address,
                                      std::int32_t lengthRegister, bool now) {
  const std::int32_t length = freshRegister();
  // The length register counts samples; the shift turns a copy of it into bytes, at 2 per sample,
  // and leaves the program's value alone.
  out.add(asmCommands_->addi(length, lengthRegister, 0));
  out.add(asmCommands_->ssl(length));
  out.add(now ? asmCommands_->wvfi(address, length, 0) : asmCommands_->wvf(address, length, 0));
}

void Prefetch::holdPlayInstruction(Emission& out, bool hold, std::int32_t lengthRegister,
                                   std::uint32_t samples) {
  // -1 stands for no length register, and R0 then adds nothing to the constant part.
  const std::int32_t length = lengthRegister == -1 ? kR0 : lengthRegister;
  if (samples <= kLargestImmediate) {
    out.add(asmCommands_->wvfs(hold ? 1 : 0, length, immediate(samples)));
    return;
  }
  const std::int32_t extra = freshRegister();
  // The length is split between register and immediate, which add up: 0x100005 samples put 6 into
  // the register and 0xFFFFF into the instruction.
  out.add(asmCommands_->addi(extra, length, immediate(samples - kLargestImmediate)));
  const std::uint32_t oneChannelBytes = waveformSizeInBytes(
      1, samples, deviceConstants_.minWaveformLength, deviceConstants_);
  // Adding 0 leaves the length as it is. The extra instruction comes only when the addition above
  // ended in an addi, so the test has to follow it directly.
  if (lengthRegister == -1 && config_.coreCount > 1 &&
      out.commands.back().instruction.opcode == opcode::addi &&
      oneChannelBytes > kLargestImmediate) {
    out.add(asmCommands_->addiu(extra, extra, 0));
  }
  out.add(asmCommands_->wvfs(hold ? 1 : 0, extra, immediate(kLargestImmediate)));
}

void Prefetch::chunkPlay(Emission& out, const std::string& label, std::int32_t address,
                         std::uint32_t bytes, std::uint32_t mask, bool now) {
  out.add(asmCommands_->label(label));
  playInstruction(out, address, bytes, now);
  // Toggles the address between the two halves of the range.
  if (!config_.unmanagedCache) out.add(asmCommands_->xnori(address, address, immediate(mask)));
}

// Plays a range chunk by chunk: while one half of the range plays, the next chunk is fetched into
// the other. It counts on emitLoad having fetched the first chunk already and on the load's memory
// register pointing at it.
void Prefetch::emitStreamedPlay(Emission& out, Node& play) {
  std::shared_ptr<Node> load = play.loadRef.lock();
  const CachePointer& range = *load->cachePointer;
  const Waveform& waveform = *play.waveform;
  const bool direct = config_.unmanagedCache;
  const bool now = play.playConfig.playNow;
  const std::uint64_t half = range.size / 2;

  std::uint64_t whole = play.playLength != 0
                            ? std::uint64_t{waveform.signal.channels} * play.playLength * 2
                            : waveform.sizeInBytes();
  std::uint64_t rest = 0;
  // Splits off a shorter last chunk. With halves of 1024 bytes and a count of 4, a play of 3500
  // bytes falls short of 4096, so the loop covers 3 chunks, or 3072 bytes, and 428 remain as the
  // rest.
  if (whole < range.count * half) {
    const std::uint64_t chunks = half * (range.count - 1);
    rest = whole > chunks ? whole - chunks : 0;
    whole = chunks;
  }
  const std::int32_t end = freshRegister();
  // The address at which the loop stops, behind the last full chunk. An index moves it by the same
  // offset that emitLoad added to the start.
  out.add(asmCommands_->addi(end, kR0, immediate(whole + waveform.address)));
  if (play.indexRegister > 0) out.add(asmCommands_->addr(end, indexOffset(out, play)));
  std::int32_t cache = kR0;
  if (!direct) {
    cache = freshRegister();
    // The loop changes both addresses, so it runs on copies. The originals keep pointing at the
    // start for a later play of the same load.
    out.add(asmCommands_->addi(cache, play.cacheRegister, 0));
  }
  const std::int32_t memory = freshRegister();
  out.add(asmCommands_->addi(memory, load->memoryRegister, 0));
  const std::string playLabel = Resources::makeLabel("play");
  const std::string lastLabel = Resources::makeLabel("last");
  const std::string doneLabel = Resources::makeLabel("done");
  const std::int32_t address = direct ? memory : cache;

  chunkPlay(out, playLabel, address, static_cast<std::uint32_t>(half), range.mask, now);
  out.add(asmCommands_->addi(memory, memory, immediate(half)));
  const std::int32_t left = freshRegister();
  // left becomes memory + 1 - end, which rises above 0 once memory has reached the end.
  out.add(asmCommands_->addi(left, memory, 1));
  out.add(asmCommands_->subr(left, end));
  // Without a rest the loop leaves before the prefetch, so nothing is fetched beyond the end. With
  // one, the test has to wait until after it, because that prefetch brings the last chunk: in the
  // example the third pass fetches the rest and then goes to the last label.
  if (rest == 0) out.add(asmCommands_->brgz(left, doneLabel, false));
  if (!direct) {
    // chunkPlay has toggled the cache address by now, so the fetch goes to the half that is not
    // being played.
    out.add(asmCommands_->prf(memory, cache, immediate(half)));
    out.add(asmCommands_->wprf());
  }
  if (rest > 0) out.add(asmCommands_->brgz(left, lastLabel, false));
  out.add(asmCommands_->brz(kR0, playLabel, false));
  if (rest > 0) {
    chunkPlay(out, lastLabel, address, static_cast<std::uint32_t>(rest), range.mask, now);
  }
  out.add(asmCommands_->label(doneLabel));
}

std::int32_t Prefetch::playMaskUnion() const {
  std::int32_t result = 0;
  // A bit is set when at least one configuration has it clear: masks of 0xFFFFFFFE and 0xFFFFFFFD
  // give 3. Configurations of tables count too, and without any the result is 0.
  for (const PlayConfig& config : emittedConfigs_) result |= ~config.playMask;
  return result;
}

bool Prefetch::anyRepeatChannelMask() const {
  return std::any_of(emittedConfigs_.begin(), emittedConfigs_.end(),
                     [](const PlayConfig& config) { return config.repeatChannelMask; });
}

}  // namespace qvn::korl
