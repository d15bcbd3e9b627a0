/*
 * Turns compact block rules for each device family into a map from instrument node paths to
 * register addresses. makeNodeTable picks the rule list for the device type and hands each block
 * to expand, which runs through the block's N and M and each leaf's own index, writes the numbers
 * into the path and adds the matching strides to the address. The rule functions share no state
 * and build their vectors afresh on each call. Paths have to be unique within a family, because
 * the map keeps the first entry for a key and drops later ones silently.
 */
#include "korl/builtins/node_table.hpp"

#include <string>
#include <vector>

namespace qvn::korl {

namespace {

namespace k = node_value_kind;

// Index values first, first + step, ... up to last; each unit of the index
// moves the address by stride.
struct Span {
  // The address moves by stride times the index itself, not by the distance from first: the plxli
  // block oscs/N starts at N = 1 with base 0x1400 and stride 0x8, so its first register is 0x1408.
  std::uint32_t first = 0;
  std::uint32_t last = 0;
  // Has to stay above zero, or the loops in expand would not end. With the defaults a span yields
  // the single index 0 and adds nothing to the address.
  std::uint32_t step = 1;
  std::uint32_t stride = 0;
};

// One leaf of a block. Its name may hold its own index, written M (or K in a
// block that already has an M).
struct Leaf {
  // Only the M or K of the leaf's own index is replaced here; an N in a leaf name would stay in
  // the key as it is.
  const char* name;
  std::uint32_t offset;
  NodeValueKind kind = k::integer;
  Span index = {};
  // Decides whether directAddress counts. An address of 0 is a real one, as for oscs/0/freq, so it
  // can't serve as the test.
  bool direct = false;
  // Moved by the block's N alone, through directStride; M and the leaf's index leave it unchanged.
  std::uint32_t directAddress = 0;
  // Per unit of the block's N.
  std::uint32_t directStride = 0;
};

// Keys prefix + leaf name for every N, M and leaf index; the prefix holds N
// and M where the block has them.
struct Block {
  const char* prefix;
  std::uint32_t base;
  Span n = {};
  // A stride other than zero is what marks a block as having an M. expand then looks for K in the
  // leaf names instead of M.
  Span m = {};
  std::vector<Leaf> leaves;
};

// Keeps the default span, so expand makes one entry of it for each N and M.
Leaf leaf(const char* name, std::uint32_t offset, NodeValueKind kind = k::integer) {
  return {name, offset, kind};
}
// Counting starts at 0 and last is included: userregs/M with last 15 gives sixteen registers,
// 0x5060 to 0x509C.
Leaf indexed(const char* name, std::uint32_t offset, std::uint32_t last, std::uint32_t stride,
             NodeValueKind kind = k::integer) {
  return {name, offset, kind, {0, last, 1, stride}};
}
// Has no index of its own. When stride is left out, one direct address serves each N of the block,
// which sineLeaves relies on.
Leaf direct(const char* name, std::uint32_t offset, NodeValueKind kind, std::uint32_t address,
            std::uint32_t stride = 0) {
  return {name, offset, kind, {}, true, address, stride};
}
// Takes stride before step, the reverse of Span's field order, because only a trailing parameter
// can be left out. Swapped arguments still compile.
Span range(std::uint32_t first, std::uint32_t last, std::uint32_t stride,
           std::uint32_t step = 1) {
  return {first, last, step, stride};
}

// Rules shared by plxli and plxqa, so a change here reaches both tables. The strides of block and
// leaf add up: sigouts/1/enables/3 is 0x1E00 + 0x40 + 0x200 + 3 * 0x8 = 0x2058.
std::vector<Block> plxCommonBlocks() {
  return {
      {"scopes/0/", 0x1A00, {}, {},
       {leaf("enable", 0x00), leaf("time", 0x04), leaf("trigenable", 0x08),
        leaf("trigrising", 0x0C), leaf("trigfalling", 0x10), leaf("triglevel", 0x14, k::float32),
        leaf("length", 0x18), leaf("trigholdoff", 0x1C, k::float32), leaf("trigchannel", 0x24),
        indexed("channels/M/inputselect", 0x28, 1, 0x8),
        indexed("channels/M/bwlimit", 0x2C, 1, 0x8), leaf("segments/count", 0x38),
        leaf("channel", 0x3C), leaf("single", 0x40),
        leaf("trighysteresis/absolute", 0x50, k::float32), leaf("cont", 0x54),
        leaf("trighysteresis/relative", 0x5C, k::float32), leaf("trighysteresis/mode", 0x60),
        leaf("trigforce", 0x64), leaf("segments/counts/enable", 0x6C), leaf("trigstate", 0x78),
        leaf("triggate/enable", 0x80), leaf("triggate/inputselect", 0x84),
        leaf("trigreference", 0x88, k::float32), leaf("trigdelay", 0x8C, k::float32),
        leaf("trigholdofftriggerenable", 0x90), leaf("trigholdofftrigger", 0x94),
        indexed("channels/M/limitlower", 0xA0, 1, 0xC, k::float32),
        indexed("channels/M/limitupper", 0xA4, 1, 0xC, k::float32)}},
      {"scopes/0/stream/", 0xEC00, {}, {}, {indexed("enables/M", 0x00, 1, 0x4), leaf("rate", 0x08)}},
      {"sigins/N/", 0x1D04, range(0, 1, 0x80), {},
       {leaf("ac", 0x00), leaf("imp50", 0x04), leaf("bw", 0x1C), leaf("on", 0x20),
        leaf("range", 0x24), leaf("diff", 0x38), leaf("autorange", 0x3C),
        leaf("scaling", 0x40, k::float32)}},
      {"sigouts/N/", 0x1E00, range(0, 1, 0x40), {},
       {leaf("on", 0x00), leaf("range", 0x04, k::float32), leaf("imp50", 0x14),
        leaf("autorange", 0x20), leaf("offset", 0x30, k::float32),
        indexed("enables/M", 0x200, 7, 0x8), indexed("amplitudes/M", 0x204, 7, 0x8, k::float32)}},
      {"awgs/0/", 0x5000, {}, {},
       {leaf("enable", 0x00), leaf("single", 0x04), leaf("time", 0x08),
        indexed("userregs/M", 0x60, 15, 0x4),
        indexed("triggers/M/level", 0x200, 1, 0x40, k::float32),
        indexed("triggers/M/hysteresis/absolute", 0x204, 1, 0x40, k::float32),
        indexed("triggers/M/hysteresis/relative", 0x208, 1, 0x40, k::float32),
        indexed("triggers/M/hysteresis/mode", 0x20C, 1, 0x40),
        indexed("triggers/M/rising", 0x210, 1, 0x40),
        indexed("triggers/M/falling", 0x214, 1, 0x40),
        indexed("triggers/M/channel", 0x218, 1, 0x40),
        indexed("triggers/M/force", 0x21C, 1, 0x40),
        indexed("triggers/M/state", 0x220, 1, 0x40),
        indexed("triggers/M/gate/enable", 0x224, 1, 0x40),
        indexed("triggers/M/gate/inputselect", 0x228, 1, 0x40),
        indexed("auxtriggers/M/channel", 0x300, 1, 0x10),
        indexed("auxtriggers/M/rising", 0x304, 1, 0x10),
        indexed("auxtriggers/M/falling", 0x308, 1, 0x10),
        indexed("auxtriggers/M/state", 0x30C, 1, 0x10),
        indexed("outputs/M/amplitude", 0x500, 1, 0x40, k::float32),
        indexed("outputs/M/mode", 0x504, 1, 0x40)}},
      {"auxouts/N/", 0xD700, range(0, 3, 0x40), {},
       {leaf("preoffset", 0x00, k::float64), leaf("offset", 0x08, k::float32),
        leaf("scale", 0x10, k::float32), leaf("limitlower", 0x20, k::float32),
        leaf("limitupper", 0x24, k::float32), leaf("outputselect", 0x34),
        leaf("demodselect", 0x38)}},
      {"triggers/in/N/", 0xD900, range(0, 3, 0x20), {},
       {leaf("imp50", 0x00), leaf("level", 0x04), leaf("dcc_fedge", 0x10)}},
      {"triggers/out/N/", 0xDA00, range(0, 3, 0x20), {},
       {leaf("srcsel", 0x00), leaf("dir", 0x04), leaf("static_value", 0x08), leaf("hold", 0x10),
        leaf("delay", 0x14, k::float32)}},
      {"oscs/0/", 0x1400, {}, {}, {direct("freq", 0, k::frequency, 0)}},
  };
}

// The common rules already hold oscs/0/, so the oscs block added here starts at N = 1 and repeats
// no key. Direct addresses have their own stride: demods/2/phaseshift lies at 0x1500 + 2 * 0x80 +
// 0x18 = 0x1618, but directly at 0x3000008C + 2 * 0x40 = 0x3000010C.
std::vector<Block> plxliBlocks() {
  // Two sidebands in neighbouring words. In the mods block, carrier/order is at 0x3C, so
  // sidebands/0/order is at 0x40 and sidebands/1/order at 0x44.
  auto sidebands = [](const char* what, std::uint32_t offset, NodeValueKind kind = k::integer) {
    return indexed(what, offset, 1, 0x4, kind);
  };
  std::vector<Block> blocks = plxCommonBlocks();
  std::vector<Block> own = {
      {"demods/N/", 0x1500, range(0, 7, 0x80), {},
       {leaf("adcselect", 0x00), leaf("order", 0x04), leaf("rate", 0x0C, k::float32),
        direct("oscselect", 0x10, k::integer, 0x30000040, 0x4), leaf("harmonic", 0x14),
        direct("phaseshift", 0x18, k::integer, 0x3000008C, 0x40), leaf("sinc", 0x1C),
        leaf("bypass", 0x20), leaf("timeconstant", 0x24, k::float32), leaf("enable", 0x28)}},
      {"oscs/N/", 0x1400, range(1, 7, 0x8), {}, {direct("freq", 0, k::frequency, 0, 0x8)}},
      {"mods/N/", 0x2200, range(0, 1, 0x100), {},
       {leaf("enable", 0x00), leaf("output", 0x04), leaf("mode", 0x08),
        sidebands("sidebands/M/mode", 0x0C), leaf("freqdevenable", 0x14),
        leaf("freqdev", 0x18, k::float32), leaf("index", 0x1C, k::float32),
        leaf("sampleenable", 0x20), leaf("operation", 0x24), leaf("rate", 0x28, k::float32),
        leaf("trigger", 0x2C), leaf("carrier/inputselect", 0x30),
        sidebands("sidebands/M/inputselect", 0x34), leaf("carrier/order", 0x3C),
        sidebands("sidebands/M/order", 0x40), leaf("carrier/timeconstant", 0x48, k::float32),
        sidebands("sidebands/M/timeconstant", 0x4C, k::float32),
        leaf("carrier/oscselect", 0x54), sidebands("sidebands/M/oscselect", 0x58),
        leaf("carrier/harmonic", 0x60), sidebands("sidebands/M/harmonic", 0x64),
        leaf("carrier/phaseshift", 0x6C, k::float32),
        sidebands("sidebands/M/phaseshift", 0x70, k::float32), leaf("carrier_enable", 0x78),
        sidebands("sidebands/M/enable", 0x7C), leaf("carrier_gain", 0x84, k::float32),
        leaf("sideband0_gain", 0x88, k::float32), leaf("sideband1_gain", 0x8C, k::float32)}},
      {"boxcars/N/", 0x4200, range(0, 1, 0x80), {},
       {leaf("enable", 0x00), leaf("periods", 0x04), leaf("windowstart", 0x08, k::float32),
        leaf("insel", 0x18), leaf("oscsel", 0x1C), leaf("limitrate", 0x2C, k::float32),
        leaf("baseline/enable", 0x30), leaf("baseline/windowstart", 0x34, k::float32),
        leaf("windowsize", 0x3C, k::float32)}},
      {"outputpwas/N/", 0x4300, range(0, 1, 0x80), {},
       {leaf("enable", 0x00), leaf("single", 0x04), leaf("oscselect", 0x08), leaf("insel", 0x0C),
        leaf("mode", 0x10), leaf("harmonic", 0x14), leaf("shift", 0x18, k::float32),
        leaf("termination", 0x1C), leaf("samplecount", 0x20, k::int64),
        leaf("holdoff", 0x28, k::float32), leaf("progress", 0x2C, k::float32),
        leaf("status", 0x30)}},
      {"inputpwas/N/", 0x4400, range(0, 1, 0x80), {},
       {leaf("enable", 0x00), leaf("single", 0x04), leaf("oscselect", 0x08), leaf("insel", 0x0C),
        leaf("mode", 0x10), leaf("harmonic", 0x14), leaf("shift", 0x18, k::float32),
        leaf("termination", 0x1C), leaf("samplecount", 0x20, k::int64),
        leaf("holdoff", 0x28, k::float32)}},
      {"pids/N/", 0x4800, range(0, 3, 0x100), {},
       {leaf("enable", 0x00), leaf("demod/adcselect", 0x04), leaf("demod/order", 0x08),
        leaf("demod/timeconstant", 0x0C, k::float32), leaf("setpoint", 0x10, k::float32),
        leaf("dlimittimeconstant", 0x14, k::float32), leaf("limitupper", 0x18, k::float32),
        leaf("limitlower", 0x1C, k::float32), leaf("p", 0x20, k::float32),
        leaf("i", 0x24, k::float32), leaf("d", 0x28, k::float32), leaf("demod/harmonic", 0x2C),
        leaf("outputchannel", 0x34), leaf("output", 0x38), leaf("phaseunwrap", 0x48),
        leaf("stream/rate", 0x5C, k::float32), leaf("rate", 0x64, k::float32),
        leaf("mode", 0x68), leaf("inputsource", 0x6C), leaf("inputchannel", 0x70),
        leaf("center", 0x74, k::float64), leaf("pll/automode", 0x94)}},
      {"aucarts/N/", 0xE800, range(0, 1, 0x40), {},
       {leaf("mode", 0x00), leaf("enable", 0x04), leaf("rate", 0x08, k::float32),
        indexed("ops/M/demodselect", 0x10, 1, 0x10), indexed("ops/M/value", 0x14, 1, 0x10),
        indexed("ops/M/coeff", 0x18, 1, 0x10),
        indexed("ops/M/scale", 0x1C, 1, 0x10, k::float32)}},
      {"aupolars/N/", 0xEA00, range(0, 1, 0x40), {},
       {leaf("mode", 0x00), leaf("enable", 0x04), leaf("rate", 0x08, k::float32),
        leaf("reserved1", 0x0C), indexed("ops/M/demodselect", 0x10, 1, 0x10),
        indexed("ops/M/value", 0x14, 1, 0x10), indexed("ops/M/coeff", 0x18, 1, 0x10),
        indexed("ops/M/scale", 0x1C, 1, 0x10, k::float32), leaf("flags", 0x34)}},
      {"_/dios/0/", 0x1C0C, {}, {}, {leaf("output", 0)}},
  };
  // The order would matter only for a repeated path, where the common rule, being expanded first,
  // would win.
  blocks.insert(blocks.end(), own.begin(), own.end());
  return blocks;
}

// Adds a single leaf that has both kinds of address: 0x673C for the register and 0x34 for direct
// writes.
std::vector<Block> plxqaBlocks() {
  std::vector<Block> blocks = plxCommonBlocks();
  blocks.push_back({"qas/0/integration/", 0x673C, {}, {}, {direct("length", 0, k::integer, 0x34)}});
  return blocks;
}

// Each core owns two sines; their direct registers depend only on which.
std::vector<Leaf> sineLeaves(std::uint32_t directBase) {
  // The direct registers are consecutive words: with directBase 156, oscselect is at 156,
  // phaseshift at 160 and harmonic at 164. No direct stride is given, so N does not move them.
  return {indexed("enables/M", 0x00, 1, 0x4), indexed("amplitudes/M", 0x08, 1, 0x4, k::float32),
          direct("oscselect", 0x10, k::integer, directBase),
          direct("phaseshift", 0x14, k::phase, directBase + 4),
          direct("harmonic", 0x18, k::integer, directBase + 8)};
}

// The sines are split into even and odd N because only their direct base differs; the address
// follows N with one stride. So sines/5/phaseshift is at 0x1500 + 5 * 0x40 + 0x14 = 0x1654 and
// directly at 168 + 4 = 172. The awgs blocks use up M for the output, so their leaves count with
// K: awgs/2/outputs/1/gains/1 is 0x6C08 + 2 * 0x80 + 0x40 + 0xC + 0x8 = 0x6D5C.
std::vector<Block> noraxBlocks() {
  return {
      {"sines/N/", 0x1500, range(0, 6, 0x40, 2), {}, sineLeaves(156)},
      {"sines/N/", 0x1500, range(1, 7, 0x40, 2), {}, sineLeaves(168)},
      {"awgs/N/outputs/M/", 0x6C08, range(0, 3, 0x80), range(0, 1, 0x40),
       {leaf("modulation/mode", 0), indexed("gains/K", 0xC, 1, 0x8, k::float32)}},
      {"awgs/N/outputs/M/modulation/carriers/", 0x43000, range(0, 3, 0x100), range(0, 1, 0x80),
       {indexed("K/oscselect", 0, 3, 0x20), indexed("K/phaseshift", 4, 3, 0x20, k::float32),
        indexed("K/harmonic", 8, 3, 0x20)}},
      {"oscs/N/", 0x1408, range(0, 15, 0x10), {}, {direct("freq", 0, k::frequency, 0, 0x8)}},
      {"oscs/", 0xDCAC, {}, {}, {direct("phasereset", 0, k::integer, 136)}},
      {"_/dios/0/", 0x1A0C, {}, {}, {leaf("output", 0)}},
  };
}

// The oscillator number 0 is fixed in the prefix, so N alone varies and the table gets four
// entries, none of them direct.
std::vector<Block> wmbqaBlocks() {
  return {{"qachannels/N/oscs/0/", 0x83600, range(0, 3, 0x20), {}, {leaf("freq", 0, k::frequency)}}};
}

// The oscs block has no M span, so M in the leaf name counts the oscillators:
// sgchannels/3/oscs/5/freq is 0x91400 + 3 * 0x80 + 5 * 0x10 = 0x915D0.
std::vector<Block> wmbsgBlocks() {
  return {
      {"sgchannels/N/sines/0/", 0x9001C, range(0, 7, 0x40), {}, {leaf("phaseshift", 0, k::phase)}},
      {"sgchannels/N/oscs/", 0x91400, range(0, 7, 0x80), {},
       {indexed("M/freq", 0, 7, 0x10, k::frequency)}},
  };
}

// The key with every occurrence of letter replaced by value.
std::string substitute(std::string key, char letter, std::uint32_t value) {
  const std::string text = std::to_string(value);
  // The search resumes behind the inserted digits. A key without the letter comes back unchanged,
  // so prefixes need not hold both N and M.
  for (auto at = key.find(letter); at != std::string::npos; at = key.find(letter, at)) {
    key.replace(at, 1, text);
    at += text.size();
  }
  return key;
}

void expand(const Block& block, NodeTable& table) {
  // Both bounds are included, and a span left at its defaults runs once, so blocks without N or M
  // need no case of their own.
  for (std::uint32_t n = block.n.first; n <= block.n.last; n += block.n.step) {
    for (std::uint32_t m = block.m.first; m <= block.m.last; m += block.m.step) {
      const std::string prefix = substitute(substitute(block.prefix, 'N', n), 'M', m);
      const std::uint32_t base = block.base + block.n.stride * n + block.m.stride * m;
      for (const Leaf& l : block.leaves) {
        const char letter = block.m.stride != 0 ? 'K' : 'M';
        for (std::uint32_t i = l.index.first; i <= l.index.last; i += l.index.step) {
          NodeRegisterEntry entry;
          entry.address = base + l.offset + l.index.stride * i;
          entry.kind = l.kind;
          entry.direct = l.direct;
          // Scales with N only: on norax, oscs/3/freq has the direct address 3 * 0x8 = 24, while
          // its register is at 0x1408 + 3 * 0x10 = 0x1438.
          entry.directAddress = l.direct ? l.directAddress + l.directStride * n : 0;
          // emplace leaves an existing key alone, so when two blocks overlap, the later entry is
          // lost without an error.
          table.emplace(prefix + substitute(l.name, letter, i), entry);
        }
      }
    }
  }
}

}  // namespace

// A frequency needs two words for its 64-bit fixed point, a phase only one. The oscillator
// builtins pass the same counts as literals when they mark nodes, so both places have to agree.
std::int32_t wordCount(NodeValueKind kind) {
  return kind == k::int64 || kind == k::float64 || kind == k::frequency ? 2 : 1;
}

// Chooses the rules first and expands them afterwards. The result is not null even for none, which
// yields an empty map.
std::unique_ptr<NodeTable> makeNodeTable(AwgDeviceType type) {
  namespace t = awg_device_type;
  std::vector<Block> blocks;
  switch (type) {
    case t::none:
      break;
    case t::plxli:
      blocks = plxliBlocks();
      break;
    case t::norax:
      blocks = noraxBlocks();
      break;
    case t::plxqa:
      blocks = plxqaBlocks();
      break;
    case t::wmbqa:
      blocks = wmbqaBlocks();
      break;
    // Catches each type without a case of its own, so a new family added without one would get the
    // sgchannels paths.
    default:
      blocks = wmbsgBlocks();
      break;
  }
  auto table = std::make_unique<NodeTable>();
  for (const Block& block : blocks) expand(block, *table);
  return table;
}

}  // namespace qvn::korl
