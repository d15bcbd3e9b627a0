/*
 * Checks the table that holds a program's waveforms: how they are named, found, copied, numbered,
 * padded and visited. Waveforms enter it as files, generated signals or empty declarations, and a
 * lookup by name gives the first one entered. Implicit index assignment, alignment and ordered
 * visits work on a separate list, which setUsedWaveforms has to supply first. Names of generated
 * waveforms join the current line and a running number, so the order of creation shows in the
 * expected texts.
 */
#include "korl/waves/wavetable.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "korl/common/compiler_exceptions.hpp"
#include "korl/waves/waves_fixture.hpp"

namespace qvn::korl {
namespace {

class WavetableTest : public ::testing::Test {
 protected:
  std::shared_ptr<Waveform> generated(const std::string& generator, std::size_t length,
                                      std::vector<Value> args = {}) {
    return table.newGeneratedWaveform(Signal(std::vector<double>(length, 0.25), 1), generator,
                                      args);
  }

  std::string failure(const std::function<void()>& call) {
    return testing::wavetableFailure(call);
  }

  const DeviceConstants norax = getDeviceConstants(AwgDeviceType::norax);
  Wavetable table{norax, 0x1000, 0, L""};
};

TEST_F(WavetableTest, FileWaveformsOfOneNameKeepTheFirstAndAreBothMarkedNotUnique) {
  const auto csv = table.addWaveformFile("a", 0, "/w/a.csv");
  const auto wave = table.addWaveformFileWithSignal("a", Signal({0.5, -0.5}, 1), "/w/a.wave", 1);
  const auto other = table.addWaveformFile("b", 0, "/w/b.csv");

  EXPECT_EQ(table.getWaveform("a"), csv);
  // Adding the second waveform marks the first one too, and both stay in the table although the
  // name reaches only the first.
  EXPECT_TRUE(csv->notUnique);
  EXPECT_TRUE(wave->notUnique);
  EXPECT_FALSE(other->notUnique);
  EXPECT_EQ(table.waveforms().size(), 3u);
  EXPECT_EQ(csv->kind, 0);
  EXPECT_EQ(wave->kind, 1);
  EXPECT_EQ(wave->file->path, "/w/a.wave");
  EXPECT_EQ(wave->file->format, 0);
  EXPECT_EQ(wave->file->columnPerChannel, 1);
  EXPECT_EQ(wave->file->integerWords, 1);
  EXPECT_TRUE(wave->file->key.empty());
  EXPECT_EQ(wave->signal.samples, (std::vector<double>{0.5, -0.5}));
  EXPECT_EQ(wave->address, 0x1000u);
  EXPECT_EQ(csv->line, -1);
}

TEST_F(WavetableTest, LookupsNameUnknownAndUninitialisedWaveforms) {
  table.setCurrentLine(12);
  // These three calls use up the running numbers 0 to 2, so the two waveforms below get 3 and 4.
  for (int i = 0; i < 3; ++i) {
    table.makeWaveformName("x");
  }
  const auto sine = generated("sine", 5);
  const auto declared = table.newEmptyWaveform("w");
  EXPECT_EQ(sine->name, "__sine_12_3");
  EXPECT_EQ(sine->line, 12);
  EXPECT_EQ(declared->name, "__w_12_4");
  EXPECT_EQ(declared->line, -1);
  EXPECT_EQ(table.getWaveformLength(sine->name), 5);
  EXPECT_EQ(table.getWaveformLength(table.addWaveformFile("f", 0, "f.csv")->name), 0);
  // getWaveform answers an unknown name with a null pointer, whereas getWaveformLength throws.
  EXPECT_FALSE(table.getWaveform("nothing"));
  EXPECT_FALSE(table.hasWaveform("nothing"));
  EXPECT_EQ(failure([&] { table.getWaveformLength("nothing"); }),
            "no waveform with the name 'nothing' found");
  EXPECT_EQ(failure([&] { table.checkWaveform(declared->name); }),
            "tried to access uninitialized waveform");
}

TEST_F(WavetableTest, GeneratedWaveformsAreFoundByEqualUnmodifiedCalls) {
  const std::vector<Value> args{Value(std::uint32_t{8}), Value(0.5)};
  // A file waveform with the name of a builtin must not be taken for a result of that builtin.
  table.addWaveformFile("sine", 0, "sine.csv");
  const auto first = generated("sine", 8, args);
  const auto second = generated("sine", 8, args);
  EXPECT_EQ(table.findGeneratedWaveform("sine", args), first);
  EXPECT_FALSE(table.findGeneratedWaveform("cosine", args));
  EXPECT_FALSE(table.findGeneratedWaveform("sine", {Value(std::uint32_t{8})}));
  EXPECT_FALSE(table.findGeneratedWaveform("sine", {Value(std::uint32_t{8}), Value(0.6)}));
  // A signed 8 is another value than an unsigned 8.
  EXPECT_FALSE(table.findGeneratedWaveform("sine", {Value(std::int32_t{8}), Value(0.5)}));
  first->modified = true;
  // The search skips the modified first waveform and goes on to the next equal one.
  EXPECT_EQ(table.findGeneratedWaveform("sine", args), second);
  second->modified = true;
  EXPECT_FALSE(table.findGeneratedWaveform("sine", args));
}

TEST_F(WavetableTest, CopiesKeepPlacementAndStartFresh) {
  table.setCurrentLine(3);
  const auto original = generated("sine", 40);
  table.assignWaveIndex(original, 7);
  original->address = 0x2040;
  original->useCount = 3;
  original->modified = true;
  original->playConfig = 0x1234;
  // Differs from the default on purpose, so that the check below can tell that the copy goes back
  // to 32 instead of taking this value over.
  original->minLength = 16;
  original->markedForLoad = true;
  original->skipCachePlacement = true;
  table.setCurrentLine(9);

  const auto copy = table.copyWaveform(original);
  EXPECT_EQ(copy->name, "__" + original->name + "_9_1");
  // The copy shares index 7 with the original, a pair that assignWaveIndex would refuse as already
  // used.
  EXPECT_EQ(copy->index, 7);
  EXPECT_EQ(copy->address, 0x2040u);
  EXPECT_EQ(copy->useCount, 1);
  EXPECT_FALSE(copy->modified);
  EXPECT_EQ(copy->playConfig, 0u);
  EXPECT_EQ(copy->minLength, 32u);
  EXPECT_TRUE(copy->markedForLoad);
  EXPECT_TRUE(copy->skipCachePlacement);
  EXPECT_EQ(copy->line, 3);
  EXPECT_EQ(copy->generator, "sine");
  EXPECT_EQ(copy->signal.samples, original->signal.samples);
  EXPECT_EQ(table.getWaveform(copy->name), copy);
  EXPECT_EQ(original->useCount, 3);
}

TEST_F(WavetableTest, RenamingGivesThatWaveformANewNameBesideItsOld) {
  const auto first = table.addWaveformFile("a", 0, "a.csv");
  const auto second = table.addWaveformFile("a", 1, "a.wave");
  // The pointer selects the waveform, not the name: both are called a at this point, and the first
  // must keep it.
  table.renameWaveform(second, "b");
  EXPECT_EQ(table.getWaveform("a"), first);
  EXPECT_EQ(table.getWaveform("b"), second);
  table.renameWaveform(first, "c");
  EXPECT_EQ(first->name, "c");
  EXPECT_EQ(table.getWaveform("c"), first);
  // A wave variable holding the old name would reach no waveform.
  EXPECT_EQ(table.getWaveform("a"), first);
}

TEST_F(WavetableTest, ExplicitIndicesAreCheckedAndKeptOnFailure) {
  const auto w = generated("sine", 40);
  const auto v = generated("cosine", 40);
  table.assignWaveIndex(w, 5);
  // Assigning the same index again is accepted; only a different one is refused.
  table.assignWaveIndex(w, 5);
  EXPECT_EQ(failure([&] { table.assignWaveIndex(w, 6); }),
            "waveform " + w->name + " has already assigned index");
  EXPECT_EQ(failure([&] { table.assignWaveIndex(v, 5); }), "waveform index already used");
  EXPECT_EQ(failure([&] { table.assignWaveIndex(v, 16000); }),
            "waveform index exceeds wavetable size");
  // -1 would read as "no index" and let the waveform take a second one.
  EXPECT_EQ(failure([&] { table.assignWaveIndex(v, -1); }),
            "waveform index exceeds wavetable size");
  EXPECT_EQ(failure([&] { table.assignWaveIndex(v, -7); }),
            "waveform index exceeds wavetable size");
  EXPECT_EQ(w->index, 5);
  EXPECT_EQ(v->index, -1);
  EXPECT_EQ(table.indexPool().used(), (std::set<std::int32_t>{5}));
  // Valid indices run from 0 to 15999. v can still take one, since its failed attempts above
  // reserved nothing.
  table.assignWaveIndex(v, 15999);
  EXPECT_EQ(v->index, 15999);
}

TEST_F(WavetableTest, ImplicitIndicesFillHolesWithMinimumLengthPlaceholders) {
  const auto a = generated("sine", 40);
  const auto b = generated("cosine", 40);
  table.assignWaveIndex(a, 0);
  table.assignWaveIndex(b, 3);
  table.setCurrentLine(4);
  // Indices 0 and 3 leave a hole at 1 and 2, which is closed by two fillers appended to the list.
  table.setUsedWaveforms({a, b});
  table.assignWaveIndexImplicit();

  const auto& used = table.usedWaveforms();
  ASSERT_EQ(used.size(), 4u);
  for (std::size_t k = 2; k < 4; ++k) {
    EXPECT_EQ(used[k]->index, static_cast<std::int32_t>(k - 1));
    EXPECT_EQ(used[k]->generator, "filler");
    EXPECT_EQ(used[k]->name, "__filler_4_" + std::to_string(k));
    EXPECT_TRUE(used[k]->signal.isPlaceholder);
    EXPECT_EQ(used[k]->signal.length, 32u);
    EXPECT_TRUE(used[k]->signal.samples.empty());
    EXPECT_EQ(used[k]->signal.channelMarkerBits, (std::vector<std::uint8_t>{0}));
    EXPECT_TRUE(used[k]->markedForLoad);
  }

  // Waveforms without an index take the lowest free ones.
  const auto c = generated("c", 40);
  const auto d = generated("d", 40);
  // Indices 0 to 3 remain taken though b and the fillers are not in this list, so c and d get 4
  // and 5. c is listed twice but gets one index, and no filler is added.
  table.setUsedWaveforms({c, a, d, c});
  table.assignWaveIndexImplicit();
  EXPECT_EQ(c->index, 4);
  EXPECT_EQ(d->index, 5);
  EXPECT_EQ(table.usedWaveforms().size(), 4u);
}

TEST_F(WavetableTest, ImplicitIndicesStartAtZeroWithoutFillers) {
  const auto a = generated("a", 40);
  const auto b = generated("b", 40);
  table.setUsedWaveforms({a, b});
  table.assignWaveIndexImplicit();
  EXPECT_EQ(a->index, 0);
  EXPECT_EQ(b->index, 1);
  EXPECT_EQ(table.usedWaveforms().size(), 2u);
  // An empty list must not get a filler for index 0.
  Wavetable empty(norax, 0, 0, L"");
  empty.assignWaveIndexImplicit();
  EXPECT_TRUE(empty.usedWaveforms().empty());
}

TEST_F(WavetableTest, DioSizesMustStayStrictlyBelowTheWaveMemory) {
  EXPECT_TRUE(table.setDioWaveSize(0, 0x80000));
  // Sizes are summed over the entries: 0x80000 + 0x7FFFF is one below the limit of 0x100000, which
  // the next call would reach.
  EXPECT_TRUE(table.setDioWaveSize(1, 0x7FFFF));
  EXPECT_FALSE(table.setDioWaveSize(1, 0x80000));  // exactly the memory
  EXPECT_TRUE(table.setDioWaveSize(0, 16));        // replaces the first entry
}

TEST_F(WavetableTest, AlignmentRoundsUpToGranularityAndMinimum) {
  struct Case {
    std::size_t length;
    std::uint32_t minLength;
    std::size_t aligned;
  };
  // Lengths go up to a multiple of 16 and to at least minLength: 1000 becomes 1008, 17 becomes 32,
  // and 40 with a minimum of 64 becomes 64. Length 0 stays 0 despite its minimum of 32.
  const Case cases[] = {{1000, 32, 1008}, {5, 32, 32}, {0, 32, 0}, {1008, 32, 1008},
                        {17, 16, 32},     {16, 16, 16}, {40, 64, 64}};
  std::vector<std::shared_ptr<Waveform>> used;
  for (const Case& c : cases) {
    used.push_back(table.newGeneratedWaveform(
        Signal(std::vector<double>(2 * c.length, 0.5), 2), "x", {}));
    used.back()->minLength = c.minLength;
  }
  // A placeholder has a length but no samples: it must grow from 5 to 32 without gaining samples.
  auto placeholder = table.newGeneratedWaveform(Signal::placeholder(5, {1}), "placeholder", {});
  used.push_back(placeholder);
  used.push_back(used[0]);  // listed twice: aligned once
  table.setUsedWaveforms(used);
  table.alignWaveformSizes();

  for (std::size_t k = 0; k < std::size(cases); ++k) {
    SCOPED_TRACE(cases[k].length);
    const Signal& s = used[k]->signal;
    EXPECT_EQ(s.length, cases[k].aligned);
    ASSERT_EQ(s.samples.size(), 2 * cases[k].aligned);
    ASSERT_EQ(s.markers.size(), 2 * cases[k].aligned);
    if (cases[k].length < cases[k].aligned) {
      EXPECT_EQ(s.samples[2 * cases[k].length - 1], 0.5);
      // The two channels are interleaved, so the padding begins at 2 * length, right after the
      // last given value.
      EXPECT_EQ(s.samples[2 * cases[k].length], 0.0);
      EXPECT_EQ(s.samples.back(), 0.0);
    }
  }
  EXPECT_EQ(placeholder->signal.length, 32u);
  EXPECT_TRUE(placeholder->signal.samples.empty());
}

TEST_F(WavetableTest, VisitOrdersAreStableSortsOfTheList) {
  std::vector<std::shared_ptr<Waveform>> used;
  // w0 and w3 share an index, as do w1 and w4, and w1 and w2 share an address, so an unstable sort
  // could swap them. Address 0x80000000 must come last: compared as a signed number it would be
  // first.
  const std::int32_t indices[] = {3, -1, 0, 3, -1};
  const std::uint32_t addresses[] = {0x80000000u, 0x40, 0x40, 0, 0x7FFFFFFF};
  for (int k = 0; k < 5; ++k) {
    used.push_back(generated("w" + std::to_string(k), 1));
    // Set directly, because assignWaveIndex would refuse the repeated 3 and the -1.
    used.back()->index = indices[k];
    used.back()->address = addresses[k];
  }
  table.setUsedWaveforms(used);
  const auto visited = [&](int order) {
    std::string names;
    table.forEachUsedWaveform([&](const std::shared_ptr<Waveform>& w) { names += w->generator; },
                              order);
    return names;
  };
  EXPECT_EQ(visited(Wavetable::listOrder), "w0w1w2w3w4");
  EXPECT_EQ(visited(Wavetable::indexOrder), "w1w4w2w0w3");
  EXPECT_EQ(visited(Wavetable::addressOrder), "w3w1w2w4w0");
}

TEST_F(WavetableTest, LoadingLeavesWaveformsWithSamplesAlone) {
  const auto raw = table.addWaveformFileWithSignal("r", Signal({0.5}, 1), "r.wave", 1);
  const auto made = generated("sine", 3);
  // This test writes no r.wave, and the generated waveform has no file at all, so neither call may
  // try to read one.
  table.loadWaveform(raw);
  table.loadWaveform(made);
  EXPECT_EQ(raw->signal.samples, (std::vector<double>{0.5}));
  EXPECT_EQ(made->signal.samples.size(), 3u);
}

}  // namespace
}  // namespace qvn::korl
