/*
 * Runs play trees through the back end and compares the resulting instructions with exact
 * listings. emitted() calls build(), prepare(), optimize() and emit() in that order and returns
 * the text; on the way it checks lines and scopes and lets the assembler process the result. The
 * cases go by core kind: playing from a cache, playing straight from wave memory, and
 * synchronising in a group. The last tests cover a missing placeholder, cancellation and the masks
 * collected during emission.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "foundation/exception.hpp"
#include "korl/asm/awg_assembler.hpp"
#include "korl/backend/play_tree_fixture.hpp"

namespace qvn::korl {
namespace {

using testing::PlayTreeBuilder;

// Other kinds show their type number, so wtrig reads "node 1024". The name brings its own leading
// space, which leaves a zero play as plain "play".
std::string nodeLabel(const Node& node) {
  const std::string name = node.waveform ? " " + node.waveform->name : "";
  switch (node.type) {
    case node_type::load:
      return node.waveform ? "load" + name : "root";
    case node_type::play:
      return "play" + name;
    case node_type::table:
      return "table" + name;
    default:
      return "node " + std::to_string(node.type) + name;
  }
}

// One line per command: "== " and the node for a placeholder, else the
// instruction as the listing shows it.
std::string listing(const std::vector<AsmCommand>& list) {
  std::string text;
  for (const AsmCommand& command : list) {
    if (command.instruction.opcode == opcode::placeholder) {
      text += "== " + (command.node ? nodeLabel(*command.node) : std::string("?")) + "\n";
    } else {
      const std::string line = command.instruction.toString();
      text += (line[0] == '\t' ? line.substr(1) : line) + "\n";
    }
  }
  return text;
}

// Places and emits the program of t after giving every placeholder a line
// and a scope of its own; checks that each instruction carries its
// placeholder's line and scope and that the whole list assembles.
std::string emitted(PlayTreeBuilder& t, const std::shared_ptr<Node>& start) {
  t.build(start);
  t.prefetch.prepare();
  t.prefetch.optimize();
  std::vector<AsmCommand> list = t.programList();
  for (std::size_t i = 0; i < list.size(); ++i) {
    list[i].line = 100 + static_cast<std::int32_t>(i);
    list[i].scopeId = static_cast<std::int32_t>(i);
  }
  std::vector<AsmCommand> result = t.prefetch.emit(list);
  std::size_t front = 0;
  while (front < result.size() && result[front].asmID != list[0].asmID) ++front;
  std::vector<AsmCommand> run;
  // Emission puts a node's instructions in front of its placeholder, so a backward walk meets the
  // placeholder first and then the instructions it owns. The list has to end in a placeholder,
  // since run is empty until one is met.
  for (std::size_t i = result.size(); i-- > front;) {
    const AsmCommand& command = result[i];
    if (command.instruction.opcode == opcode::placeholder) {
      run.assign(1, command);
      continue;
    }
    const AsmCommand& owner = run.front();
    if (command.instruction.opcode != opcode::labelDefinition) {
      EXPECT_EQ(command.line, owner.line) << command.instruction.toString();
    }
    // The register load of a long configuration word at the root keeps no scope.
    const std::int32_t opcode = command.instruction.opcode;
    const bool rootWordLoad = owner.node == t.prefetch.root() && command.scopeId == -1 &&
                              (opcode == opcode::addi || opcode == opcode::addiu);
    if (!rootWordLoad) {
      EXPECT_EQ(command.scopeId, owner.scopeId) << command.instruction.toString();
    }
  }
  std::vector<Assembler> records;
  for (const AsmCommand& command : result) {
    if (command.instruction.opcode != opcode::placeholder) records.push_back(command.instruction);
  }
  AWGAssembler assembler(t.constants);
  EXPECT_NO_THROW(assembler.assemble(records)) << assembler.errorText();
  return listing(result);
}

std::shared_ptr<Waveform> at(PlayTreeBuilder& t, const std::string& name, std::size_t length,
                             std::uint32_t address, unsigned short channels = 1) {
  auto waveform = t.wave(name, length, channels);
  waveform->address = address;
  return waveform;
}

std::shared_ptr<Node> zeroOf(PlayTreeBuilder& t, std::uint32_t samples, bool hold = false,
                             std::int32_t lengthRegister = -1) {
  // With a lengthRegister the length is read at run time: zeroOf(t, 0, false, 14) copies R14,
  // doubles it to bytes and hands it to wvf. The default of -1 leaves samples as the length.
  return t.keep(t.asmCommands->placeholderPlay(nullptr, false, false, hold, -1, 0x3FFF, false, -1,
                                               samples, lengthRegister, 0));
}

std::shared_ptr<Node> indexed(PlayTreeBuilder& t, const std::shared_ptr<Waveform>& waveform,
                              std::int32_t reg, std::uint32_t samples) {
  return t.keep(t.asmCommands->placeholderPlay(waveform, false, false, false, -1, 0x3FFF, false,
                                               reg, samples, -1, 0));
}

struct EmitCase {
  const char* what;
  // A function, so that each case runs on its own builder and a failure inside emitted() is
  // reported under the trace of its case.
  std::function<std::string()> program;
  const char* expected;
};

void expectListings(const std::vector<EmitCase>& cases) {
  for (const EmitCase& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.program(), c.expected);
  }
}

TEST(PrefetchEmit, CacheCoresLoadIntoTheCacheAndPlayFromIt) {
  expectListings({
      {"resident waveforms: start-up loads, configurations, table, zeros, plain load, empty range",
       [] {
         // a and b are fetched at the root, b to cache position 128 behind the 128 bytes of a, so
         // the second play of a needs no fetch. The 100 zero samples count as 104 and give 208
         // bytes, and the empty waveform e leaves only its configuration.
         PlayTreeBuilder t;
         auto a = at(t, "a", 64, 0x1000);
         // Elements in braces are evaluated from left to right, so the placeholders are made in
         // chain order, the order in which programList() lists them.
         return emitted(
             t, PlayTreeBuilder::chain(
                    {t.play(a), t.wtrig(3), t.table(at(t, "b", 100, 0x2000, 2), 5),
                     zeroOf(t, 100), zeroOf(t, 0, false, 14),
                     t.keep(t.asmCommands->placeholderPlainLoad(at(t, "c", 64, 0x3000), -1, 0)),
                     t.play(t.wave("e", 0)), t.play(a)}));
       },
       "cwvf 5242816\n"
           "addi R8, R0, 4096\n"
           "addi R5, R0, 0\n"
           "prf R8, R5, 128\n"
           "wprf\n"
           "addi R9, R0, 8192\n"
           "addi R6, R0, 128\n"
           "prf R9, R6, 416\n"
           "wprf\n"
           "== root\n"
           "cwvf 5242817\n"
           "wvf R5, R0, 128\n"
           "== play a\n"
           "wtrigi 3\n"
           "== node 1024\n"
           "addi R11, R0, 4035\n"
           "addiu R11, R11, 1279\n"
           "addi R10, R0, 1029\n"
           "st R10, 98\n"
           "st R11, 99\n"
           "addi R10, R0, 5\n"
           "st R10, 98\n"
           "st R6, 99\n"
           "addi R11, R0, 416\n"
           "addi R10, R0, 2053\n"
           "st R10, 98\n"
           "st R11, 99\n"
           "== table b\n"
           "cwvf 13631425\n"
           "wvf R0, R0, 208\n"
           "== play\n"
           "addi R12, R14, 0\n"
           "ssl R12, R12\n"
           "wvf R0, R12, 0\n"
           "== play\n"
           "addi R13, R0, 12288\n"
           "prf R13, R0, 128\n"
           "== node 16384 c\n"
           "cwvf 5242817\n"
           "== play e\n"
           "wvf R5, R0, 128\n"
           "== play a\n"},
      {"one configuration for the program, too long for cwvf",
       [] {
         PlayTreeBuilder t;
         auto a = at(t, "a", 64, 0x1000);
         auto first = t.play(a), second = t.play(a);
         // Both plays agree, so the configuration is written once, at the root. The marker bit
         // raises the word from 5242817 by 2^24 to 22020033, which is put together in a register:
         // 4033 from addi plus 5375 x 4096 from addiu.
         first->playConfig.markerBits = 1;
         second->playConfig.markerBits = 1;
         return emitted(t, PlayTreeBuilder::chain({first, second}));
       },
       "addi R4, R0, 4033\n"
           "addiu R4, R4, 5375\n"
           "cwvfr R4\n"
           "addi R5, R0, 4096\n"
           "addi R3, R0, 0\n"
           "prf R5, R3, 128\n"
           "wprf\n"
           "== root\n"
           "wvf R3, R0, 128\n"
           "== play a\n"
           "wvf R3, R0, 128\n"
           "== play a\n"},
      {"a waveform of the whole cache is loaded and played in two halves",
       [] {
         // 65536 samples x 2 bytes fill the 131072 bytes of the cache. Fetch and play each take
         // two steps of 65536 bytes, with the position moved on by 65536 for the second.
         PlayTreeBuilder t;
         return emitted(t, t.play(at(t, "whole", 65536, 0x1000)));
       },
       "cwvf 5242817\n"
           "addi R3, R0, 4096\n"
           "addi R2, R0, 0\n"
           "prf R3, R2, 65536\n"
           "addi R4, R2, 65536\n"
           "addi R5, R3, 65536\n"
           "wprf\n"
           "prf R5, R4, 65536\n"
           "wprf\n"
           "== root\n"
           "wvf R2, R0, 65536\n"
           "addi R6, R2, 65536\n"
           "wvf R6, R0, 65536\n"
           "== play whole\n"},
      {"streamed waveforms with and without a last part",
       [] {
         PlayTreeBuilder t;
         // withLast has 140000 bytes, three blocks of 35008 and a rest of 34976, so its loop ends
         // at 4096 + 3 x 35008 = 109120. It fetches before the exit test because the rest still
         // has to play. exact has 8 x 24576 bytes and tests first, as nothing remains to fetch.
         // xnori with -35009, the complement of 35008, flips the cache position between 0 and
         // 35008. The 1 added before subr lets brgz branch as soon as the address reaches the end.
         return emitted(t, PlayTreeBuilder::chain({t.play(at(t, "withLast", 70000, 0x1000)),
                                                   t.play(at(t, "exact", 98304, 0x40000))}));
       },
       "cwvf 5242817\n"
           "addi R3, R0, 4096\n"
           "addi R1, R0, 0\n"
           "prf R3, R1, 35008\n"
           "wprf\n"
           "== root\n"
           "addi R5, R0, 109120\n"
           "addi R6, R1, 0\n"
           "addi R7, R3, 0\n"
           "play0:\n"
           "wvf R6, R0, 35008\n"
           "xnori R6, R6, -35009\n"
           "addi R7, R7, 35008\n"
           "addi R8, R7, 1\n"
           "subr R8, R5\n"
           "prf R7, R6, 35008\n"
           "wprf\n"
           "brgz R8, last1\n"
           "brz R0, play0\n"
           "last1:\n"
           "wvf R6, R0, 34976\n"
           "xnori R6, R6, -35009\n"
           "done2:\n"
           "== play withLast\n"
           "addi R4, R0, 262144\n"
           "addi R2, R0, 70016\n"
           "prf R4, R2, 24576\n"
           "wprf\n"
           "addi R9, R0, 458752\n"
           "addi R10, R2, 0\n"
           "addi R11, R4, 0\n"
           "play3:\n"
           "wvf R10, R0, 24576\n"
           "xnori R10, R10, -24577\n"
           "addi R11, R11, 24576\n"
           "addi R12, R11, 1\n"
           "subr R12, R9\n"
           "brgz R12, done5\n"
           "prf R11, R10, 24576\n"
           "wprf\n"
           "brz R0, play3\n"
           "done5:\n"
           "== play exact\n"},
      {"indexed loads and plays, below and above 4096 bytes",
       [] {
         PlayTreeBuilder t;
         // filler takes 125024 bytes of the cache; x lands behind it, and y goes to position 0
         // again. ssl scales the index from samples to bytes, once for y and twice for the two
         // channels of x. Only the range played is fetched: 16 samples x 2 channels x 2 bytes = 64
         // for x. The 8192 bytes of y are handled in two parts of 4096.
         return emitted(t, PlayTreeBuilder::chain(
                               {t.play(at(t, "filler", 62500, 0x1000)),
                                indexed(t, at(t, "x", 64, 0x40000, 2), 14, 16),
                                indexed(t, at(t, "y", 4096, 0x50000), 13, 4096)}));
       },
       "cwvf 5242816\n"
           "addi R4, R0, 4096\n"
           "addi R1, R0, 0\n"
           "prf R4, R1, 125024\n"
           "wprf\n"
           "== root\n"
           "cwvf 5242817\n"
           "wvf R1, R0, 125008\n"
           "== play filler\n"
           "addi R5, R0, 262144\n"
           "addi R2, R0, 125024\n"
           "addi R6, R14, 0\n"
           "ssl R6, R6\n"
           "ssl R6, R6\n"
           "addr R5, R6\n"
           "wwvf\n"
           "prf R5, R2, 64\n"
           "wprf\n"
           "cwvf 5242819\n"
           "wvf R2, R0, 64\n"
           "== play x\n"
           "addi R7, R0, 327680\n"
           "addi R3, R0, 0\n"
           "addi R8, R13, 0\n"
           "ssl R8, R8\n"
           "addr R7, R8\n"
           "prf R7, R3, 4096\n"
           "wprf\n"
           "cwvf 5242817\n"
           "wvf R3, R0, 4096\n"
           "addi R9, R7, 4096\n"
           "addi R10, R3, 4096\n"
           "prf R9, R10, 4096\n"
           "wprf\n"
           "wvf R10, R0, 4096\n"
           "== play y\n"},
  });
}

TEST(PrefetchEmit, DirectCoresPlayFromWaveMemory) {
  expectListings({
      {"NORAX: prefetch only for the cache window, long plays and holds through registers",
       [] {
         PlayTreeBuilder t(awg_device_type::norax);
         auto a = at(t, "a", 64, 0x1000);
         // The flag brings the prf at the root; big leaves it unset and gets none.
         a->inCache = true;
         // big has 524288 x 2 = 1048576 bytes, one more than the largest length written directly
         // in this listing, so its length goes through R5 as 256 x 4096. The zeros meet the same
         // limit: 0xFFFFF is written directly, and 0x100000 becomes 1 in R6 plus 1048575.
         return emitted(t, PlayTreeBuilder::chain({t.play(a),
                                                   t.play(at(t, "big", 524288, 0x100000)),
                                                   zeroOf(t, 0xFFFFF), zeroOf(t, 0x100000),
                                                   zeroOf(t, 32, true)}));
       },
       "cwvf 5242817\n"
           "addi R3, R0, 4096\n"
           "prf R3, R0, 4096\n"
           "addi R4, R0, 0\n"
           "addiu R4, R4, 256\n"
           "st R0, 146\n"
           "== root\n"
           "wvfe R3, 128\n"
           "== play a\n"
           "addi R5, R0, 0\n"
           "addiu R5, R5, 256\n"
           "wvf R4, R5, 0\n"
           "== play big\n"
           "wvfs 0, R0, 1048575\n"
           "== play\n"
           "addi R6, R0, 1\n"
           "wvfs 0, R6, 1048575\n"
           "== play\n"
           "wvfs 1, R0, 32\n"
           "== play\n"},
      {"WMBSG: the prefetch window of 104 blocks",
       [] {
         PlayTreeBuilder t(awg_device_type::wmbsg);
         auto a = at(t, "a", 100000, 0x1000);
         // The prf here covers all 100000 x 2 = 200000 bytes, whereas the NORAX case fetches 4096
         // for a waveform of 128.
         a->inCache = true;
         return emitted(t, t.play(a));
       },
       "cwvf 5242817\n"
           "addi R2, R0, 4096\n"
           "prf R2, R0, 200000\n"
           "st R0, 146\n"
           "== root\n"
           "wvfe R2, 200000\n"
           "== play a\n"},
  });
}

TEST(PrefetchEmit, GroupedCoresSynchronise) {
  auto pellaro = [](std::uint64_t core) {
    PlayTreeBuilder t(awg_device_type::plxli, 2);
    // Set after the fixture has built its Prefetch. It is the only difference between leader and
    // follower, so the change still has to reach emission.
    t.config.coreNumber = core;
    return emitted(t, PlayTreeBuilder::chain({t.sync(), t.play(at(t, "a", 64, 0x1000))}));
  };
  // In the Pellaro listings the leader writes 1 to 68 before its first wtrig, while the follower
  // performs that wtrig first and then writes 1 to 69. Both use R4 = 2048 x 4096 for the first
  // wtrig and R5 = 1024 x 4096 for the second.
  expectListings({
      {"NORAX group: the Vandor sync after the start-up loads",
       [] {
         PlayTreeBuilder t(awg_device_type::norax, 2);
         return emitted(t, t.play(at(t, "a", 64, 0x1000)));
       },
       "cwvf 5242817\n"
           "addi R2, R0, 4096\n"
           "st R0, 110\n"
           "== root\n"
           "wvfe R2, 128\n"
           "== play a\n"},
      {"Pellaro leader", [&] { return pellaro(0); },
       "cwvf 5242817\n"
           "addi R3, R0, 4096\n"
           "addi R2, R0, 0\n"
           "prf R3, R2, 128\n"
           "wprf\n"
           "== root\n"
           "addi R5, R0, 0\n"
           "addiu R5, R5, 1024\n"
           "addi R4, R0, 1\n"
           "st R4, 68\n"
           "addi R4, R0, 0\n"
           "addiu R4, R4, 2048\n"
           "wtrig R4, R4\n"
           "st R0, 68\n"
           "wtrig R5, R5\n"
           "st R0, 68\n"
           "== node 256\n"
           "wvf R2, R0, 128\n"
           "== play a\n"},
      {"Pellaro follower", [&] { return pellaro(1); },
       "cwvf 5242817\n"
           "addi R3, R0, 4096\n"
           "addi R2, R0, 0\n"
           "prf R3, R2, 128\n"
           "wprf\n"
           "== root\n"
           "addi R5, R0, 0\n"
           "addiu R5, R5, 1024\n"
           "addi R4, R0, 0\n"
           "addiu R4, R4, 2048\n"
           "wtrig R4, R4\n"
           "addi R4, R0, 1\n"
           "st R4, 69\n"
           "wtrig R5, R5\n"
           "st R0, 69\n"
           "== node 256\n"
           "wvf R2, R0, 128\n"
           "== play a\n"},
  });
}

// Counts the questions and answers true.
class CancelAfterFirst : public CancelCallback {
 public:
  bool isCancelled() override {
    ++asked;
    return true;
  }
  int asked = 0;
};

TEST(PrefetchEmit, AMissingPlaceholderOrACancellationStopsTheWalk) {
  PlayTreeBuilder t;
  // Made before the play of a, although it comes after it in the chain. programList() goes by
  // creation, so the list reads root, b, a, as the cancelled listing shows.
  std::shared_ptr<Node> second = t.play(at(t, "b", 64, 0x2000));
  t.build(PlayTreeBuilder::chain({t.play(at(t, "a", 64, 0x1000)), second}));
  t.prefetch.prepare();
  t.prefetch.optimize();
  std::vector<AsmCommand> list = t.programList();
  std::vector<AsmCommand> withoutSecond;
  for (const AsmCommand& command : list) {
    if (command.node != second) withoutSecond.push_back(command);
  }
  EXPECT_EQ(testing::failureText<QVAWGCompilerException>([&] { t.prefetch.emit(withoutSecond); }),
            "invalid identifier while placing the fetch and play commands");

  // Set only now, because a walk cancelled at its first question could end before it misses the
  // placeholder of b. The count of 1 shows that emit() does not ask again after a yes.
  auto cancel = std::make_shared<CancelAfterFirst>();
  t.prefetch.setCancelCallback(cancel);
  // Only the root's configuration is made; the placeholders all stay.
  EXPECT_EQ(listing(t.prefetch.emit(list)),
            "cwvf 5242817\n"
            "== root\n"
            "== play b\n"
            "== play a\n");
  EXPECT_EQ(cancel->asked, 1);
}

// The union is 0 before anything is emitted. After a play that repeats its channel mask it is the
// complement of 0x3FFF, the mask the fixture's play() passes. emitted() is called for what it
// leaves in the Prefetch, and its text is dropped.
TEST(PrefetchEmit, EmittedConfigurationsGiveTheMaskUnion) {
  PlayTreeBuilder t;
  EXPECT_EQ(t.prefetch.playMaskUnion(), 0);
  std::shared_ptr<Node> repeated = t.play(at(t, "a", 64, 0x1000));
  repeated->playConfig.repeatChannelMask = true;
  emitted(t, repeated);
  EXPECT_EQ(t.prefetch.playMaskUnion(), ~0x3FFF);
  EXPECT_TRUE(t.prefetch.anyRepeatChannelMask());

  // A second builder, because the Prefetch of the first has already recorded a repeated mask.
  PlayTreeBuilder plain;
  emitted(plain, plain.play(at(plain, "a", 64, 0x1000)));
  EXPECT_FALSE(plain.prefetch.anyRepeatChannelMask());
}

}  // namespace
}  // namespace qvn::korl
