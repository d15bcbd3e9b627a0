/*
 * Checks the table that maps node paths to register addresses: its size for each device type,
 * sample entries, exact matching of paths, and the moment it is built. Entries are read through
 * lookupNodeRegister on a Compilation of the row's device type, because the same path can have
 * another address, or none, on another target. The last test ties the table to usedNodes, which
 * can be filled without it.
 */
#include <gtest/gtest.h>

#include "builtins_fixture.hpp"

namespace qvn::korl::testing {
namespace {

namespace kind = awg_device_type;
namespace nk = node_value_kind;

TEST(NodeTableTest, EachFamilyHasItsEntryCount) {
  // The counts cover the whole table, so adding or dropping a single path has to be matched here.
  // The type none has an empty table rather than none at all.
  const std::pair<AwgDeviceType, std::size_t> counts[] = {
      {kind::none, 0},   {kind::plxli, 566}, {kind::norax, 194}, {kind::plxqa, 209},
      {kind::wmbqa, 4},  {kind::wmbsg, 72},  {kind::wmbqc, 72},
  };
  for (const auto& [type, count] : counts) {
    EXPECT_EQ(makeNodeTable(type)->size(), count) << type;
  }
}

TEST(NodeTableTest, EntriesFollowTheBlockRules) {
  // The expected entry of one path. directAddress is 0 when direct is false, but 0 is also the
  // real direct address of oscs/0/freq, so only the flag tells whether a direct write exists.
  struct Row {
    AwgDeviceType type;
    const char* path;
    std::uint32_t address;
    NodeValueKind kind;
    bool direct;
    std::uint32_t directAddress;
  };
  // Addresses follow a base plus a step for each index: oscs/7/freq on PLXLI is 0x1400 + 7 * 8 =
  // 0x1438. Rows written as sums show the steps, such as 0x180 for sequencer 3 at 0x80 each. Last
  // indices like oscs/15 or userregs/15 would reveal a wrong step that index 0 hides.
  const Row rows[] = {
      {kind::plxli, "oscs/7/freq", 0x1438, nk::frequency, true, 0x38},
      {kind::plxli, "oscs/0/freq", 0x1400, nk::frequency, true, 0},
      {kind::norax, "oscs/15/freq", 0x14F8, nk::frequency, true, 0x78},
      {kind::plxqa, "oscs/0/freq", 0x1400, nk::frequency, true, 0},
      {kind::plxli, "demods/0/order", 0x1504, nk::integer, false, 0},
      {kind::plxli, "demods/3/phaseshift", 0x1698, nk::integer, true, 0x3000014C},
      {kind::plxli, "demods/7/oscselect", 0x1890, nk::integer, true, 0x3000005C},
      {kind::norax, "sines/3/phaseshift", 0x15D4, nk::phase, true, 172},
      {kind::norax, "sines/2/phaseshift", 0x1594, nk::phase, true, 160},
      {kind::norax, "sines/7/harmonic", 0x16D8, nk::integer, true, 176},
      {kind::norax, "sines/0/amplitudes/1", 0x150C, nk::float32, false, 0},
      {kind::norax, "awgs/3/outputs/1/gains/1", 0x6C08 + 0x180 + 0x40 + 0xC + 0x8, nk::float32,
       false, 0},
      {kind::norax, "awgs/1/outputs/1/modulation/carriers/3/phaseshift",
       0x43000 + 0x100 + 0x80 + 0x60 + 4, nk::float32, false, 0},
      {kind::norax, "oscs/phasereset", 0xDCAC, nk::integer, true, 136},
      {kind::norax, "_/dios/0/output", 0x1A0C, nk::integer, false, 0},
      {kind::wmbqc, "sgchannels/5/oscs/3/freq", 0x916B0, nk::frequency, false, 0},
      {kind::wmbsg, "sgchannels/7/sines/0/phaseshift", 0x901DC, nk::phase, false, 0},
      {kind::wmbqa, "qachannels/3/oscs/0/freq", 0x83660, nk::frequency, false, 0},
      {kind::plxli, "pids/2/center", 0x4A74, nk::float64, false, 0},
      {kind::plxli, "outputpwas/1/samplecount", 0x43A0, nk::int64, false, 0},
      {kind::plxli, "_/dios/0/output", 0x1C0C, nk::integer, false, 0},
      {kind::plxli, "scopes/0/channels/1/limitupper", 0x1AB0, nk::float32, false, 0},
      {kind::plxli, "sigouts/1/amplitudes/7", 0x1E40 + 0x204 + 0x38, nk::float32, false, 0},
      {kind::plxli, "mods/1/sidebands/1/phaseshift", 0x2300 + 0x74, nk::float32, false, 0},
      {kind::plxqa, "qas/0/integration/length", 0x673C, nk::integer, true, 52},
      {kind::plxqa, "awgs/0/userregs/15", 0x509C, nk::integer, false, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.path);
    Compilation c(row.type);
    const NodeRegisterEntry entry = c.functions.lookupNodeRegister(row.path);
    EXPECT_EQ(entry.address, row.address);
    EXPECT_EQ(entry.kind, row.kind);
    EXPECT_EQ(entry.direct, row.direct);
    EXPECT_EQ(entry.directAddress, row.directAddress);
  }
  // The word count is the second number of a usedNodes pair. A frequency counts 2 because its
  // 48-bit scaled word needs two registers, while a phase fits in one.
  EXPECT_EQ(wordCount(nk::integer), 1);
  EXPECT_EQ(wordCount(nk::int64), 2);
  EXPECT_EQ(wordCount(nk::float32), 1);
  EXPECT_EQ(wordCount(nk::float64), 2);
  EXPECT_EQ(wordCount(nk::frequency), 2);
  EXPECT_EQ(wordCount(nk::phase), 1);
}

// The paths miss by one detail each: an index past the end, a capital letter, a slash before or
// after, or a block that the target doesn't have. None may be matched loosely.
TEST(NodeTableTest, LookupIsExact) {
  const std::pair<AwgDeviceType, const char*> unknown[] = {
      {kind::plxli, "oscs/8/freq"}, {kind::plxqa, "oscs/1/freq"},
      {kind::plxli, "Demods/0/order"}, {kind::plxli, "/demods/0/order"},
      {kind::plxli, "demods/0/order/"}, {kind::wmbqa, "sgchannels/0/oscs/0/freq"},
      {kind::norax, "sines/8/phaseshift"},
  };
  for (const auto& [type, path] : unknown) {
    SCOPED_TRACE(path);
    Compilation c(type);
    // Caught by hand because both the text and the index are checked. Index 0 points at the path,
    // the first argument of setInt and setDouble.
    try {
      c.functions.lookupNodeRegister(path);
      // Reached only when the lookup returns instead of throwing.
      ADD_FAILURE() << "found";
    } catch (const CustomFunctionsValueException& e) {
      EXPECT_EQ(e.what(), "node '" + std::string(path) + "' doesn't exist");
      EXPECT_EQ(e.index(), 0u);
    }
  }
}

TEST(NodeTableTest, TheTableIsBuiltOnlyForAProgramThatWritesANode) {
  Compilation c(kind::plxli);
  c.call("setDouble", {text("pids/2/center"), varIn(3)});
  c.call("setDIO", {num(1)});
  EXPECT_TRUE(c.functions.nodeTable);
  // The double node counts 2 words although a var stores only one value register for it: the count
  // comes from the node's kind, not from the commands.
  EXPECT_EQ(c.functions.usedNodes, (std::vector<std::uint32_t>{0x4A74, 2, 0x1C0C, 1}));

  // A message and a timer store need no node, so the table pointer must stay empty after both.
  Compilation quiet(kind::plxli);
  quiet.call("info", {text("x")});
  quiet.call("now", {});
  EXPECT_FALSE(quiet.functions.nodeTable);
  EXPECT_TRUE(quiet.functions.usedNodes.empty());

  // Repeats are recognised by address alone. The third call has a different count, yet the first
  // entry keeps its 1, and the order stays that of first use, with 0x1504 before 0x1404.
  quiet.functions.markNodeUsed(0x1504, 1);
  quiet.functions.markNodeUsed(0x1404, 2);
  quiet.functions.markNodeUsed(0x1504, 2);
  EXPECT_EQ(quiet.functions.usedNodes, (std::vector<std::uint32_t>{0x1504, 1, 0x1404, 2}));
}

}  // namespace
}  // namespace qvn::korl::testing
