/*
 * Pins down how the text of a signal path becomes the record that tells the module which sample
 * values to read and how to treat them. A table sends paths through PathSignalPair and
 * makeSignalInfo, then compares either the fields of the record or the logged refusal. The
 * remaining tests take such records further: apply collects their sample indices, get recovers the
 * module's own record type, and the path helpers classify nodes and read demodulator numbers.
 */
#include "modules/daq/daq_signal_info.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "foundation/logging/severity.hpp"
#include "session/path_signal_pair.hpp"
#include "support/log_capture.hpp"

namespace qvn {
namespace {

using ::testing::ElementsAre;

// Three rows expect this text: a phase selector, a plain x, and an impedance z even with fft.abs.
// The filter thus needs a demodulator, xiy, fft and one of the three named selectors together.
const char* const kFilterOnly =
    "The signal selector 'filter' can only be applied to 'abs', 'real', or 'imag' complex "
    "selector of demodulator FFT(X+iY). Signal ignored.";
// Covers both a missing selector after fft and an unknown one such as 'magnitude'.
const char* const kFftSelector =
    "The signal selector 'fft' must be followed by a complex selector, one of 'real', 'imag', "
    "'abs', or 'phase'. Signal ignored.";

// In refused rows the numbers and flags are placeholders, because the loop moves on before
// comparing them.
struct Selection {
  const char* text;
  // Accepted: the record's fields; refused: the logged text.
  bool accepted;
  std::int64_t sampleIndex;
  // Is 1 in the rows with kComplexValue, where sampleIndex 0 is the real part, and 0 in the
  // others.
  std::int64_t imagIndex;
  // Needed besides the index: theta and df both read sample index 3 and differ only in their mode.
  std::int32_t mode;
  std::int32_t selector;
  const char* flags;  // letters f(ft) a(vg) p(wr) s(td)
  const char* message;
};

TEST(DaqSignalInfoTest, SelectionsAreParsedOrRefusedWithTheirReason) {
  const Selection cases[] = {
      {"/dev2345/demods/0/sample.r", true, 2, 0, kPlainValue, kSelectNone, "", ""},
      {"/dev2345/demods/0/sample", false, 0, 0, 0, 0, "",
       "Unknown or not supported demod signal ''. Ignored."},
      {"/dev2345/demods/0/sample.q", false, 0, 0, 0, 0, "",
       "Unknown or not supported demod signal 'q'. Ignored."},
      {"/dev2345/demods/0/sample.theta", true, 3, 0, kPhaseValue, kSelectNone, "", ""},
      {"/dev2345/demods/0/sample.df.fft.real", true, 3, 0, kPhaseDerivative, kSelectReal, "f", ""},
      {"/dev2345/demods/0/sample.xiy.fft.abs.filter", true, 0, 1, kComplexValue, kSelectFilter,
       "f", ""},
      {"/dev2345/demods/0/sample.xiy.fft.abs.filter.avg", false, 0, 0, 0, 0, "",
       "No further operations can be applied to the filter output. Signal ignored."},
      {"/dev2345/demods/0/sample.xiy.fft.phase.pwr.std", true, 0, 1, kComplexValue, kSelectPhase,
       "fps", ""},
      {"/dev2345/demods/0/sample.xiy.fft.phase.filter", false, 0, 0, 0, 0, "", kFilterOnly},
      {"/dev2345/demods/0/sample.x.filter", false, 0, 0, 0, 0, "", kFilterOnly},
      {"/dev2345/imps/0/sample.z.fft.abs.filter", false, 0, 0, 0, 0, "", kFilterOnly},
      {"/dev2345/imps/0/sample.z", true, 0, 1, kComplexValue, kSelectNone, "", ""},
      {"/dev2345/imps/0/sample", false, 0, 0, 0, 0, "",
       "Node level subscription is not supported for impedance. Ignored."},
      {"/dev2345/demods/0/sample.x.fft", false, 0, 0, 0, 0, "", kFftSelector},
      {"/dev2345/demods/0/sample.x.fft.magnitude", false, 0, 0, 0, 0, "", kFftSelector},
      {"/dev2345/demods/0/sample.x.avg.pwr", false, 0, 0, 0, 0, "",
       "Unsupported signal extensions 'pwr'. Signal ignored."},
      {"/dev2345/demods/0/sample.r.pwr.avg", true, 2, 0, kPlainValue, kSelectNone, "ap", ""},
      {"/dev2345/demods/0/sample.trigawgseq", true, 118, 0, kPlainValue, kSelectNone, "", ""},
      {"/dev2345/boxcars/1/sample.anything", true, 0, 0, kPlainValue, kSelectNone, "", ""},
      {"/dev2345/auxins/0/sample.auxin1", true, 1, 0, kPlainValue, kSelectNone, "", ""},
      {"/dev2345/auxins/0/sample", false, 0, 0, 0, 0, "",
       "Node level subscription is not supported for auxins. Ignored."},
      {"/dev2345/cnts/0/sample.triginhd8", true, 107, 0, kPlainValue, kSelectNone, "", ""},
      {"/dev2345/cnts/0/sample.trigout1", false, 0, 0, 0, 0, "",
       "Unknown or not supported counter signal 'trigout1'. Ignored."},
      {"/dev2345/triggers/streams/0/sample.trigmiss8", true, 127, 0, kPlainValue, kSelectNone, "",
       ""},
      {"/dev2345/triggers/streams/0/sample.x", false, 0, 0, 0, 0, "",
       "Unknown or not supported trigger signal 'x'. Ignored."},
  };
  for (const Selection& c : cases) {
    SCOPED_TRACE(c.text);
    // A fresh capture for each case at the lowest severity, so that ElementsAre also fails on a
    // second message or on one left by an earlier row.
    test::LogCapture log(logging::trace);
    const auto info = makeSignalInfo(PathSignalPair(std::string(c.text)));
    // Refusal shows as a null pointer. This has to be an ASSERT, since the lines below dereference
    // info.
    ASSERT_EQ(info != nullptr, c.accepted);
    if (!c.accepted) {
      EXPECT_THAT(log.messages(), ElementsAre(c.message));
      continue;
    }
    EXPECT_EQ(info->sampleIndex, c.sampleIndex);
    EXPECT_EQ(info->imagIndex, c.imagIndex);
    EXPECT_EQ(info->mode, c.mode);
    EXPECT_EQ(info->complexSelector, c.selector);
    // A letter that is missing here demands a false field, so a flag set by mistake fails too. The
    // order of the letters is irrelevant: "ap" matches .pwr.avg.
    const std::string flags = c.flags;
    EXPECT_EQ(info->fft, flags.find('f') != std::string::npos);
    EXPECT_EQ(info->avg, flags.find('a') != std::string::npos);
    EXPECT_EQ(info->pwr, flags.find('p') != std::string::npos);
    EXPECT_EQ(info->std, flags.find('s') != std::string::npos);
  }
}

// The indices keep the order of first use: r brings 2, xiy brings 0 and 1, and x and y add nothing
// new.
TEST(DaqSignalInfoTest, SampleIndicesAreCollectedOncePerNode) {
  std::vector<std::uint64_t> indices;
  for (const char* text : {"/dev1/demods/0/sample.r", "/dev1/demods/0/sample.xiy.fft.abs",
                           "/dev1/demods/0/sample.x", "/dev1/demods/0/sample.y.avg"}) {
    makeSignalInfo(PathSignalPair(std::string(text)))->apply(indices);
  }
  EXPECT_THAT(indices, ElementsAre(2U, 0U, 1U));
}

TEST(DaqSignalInfoTest, PathKindsAndDemodulatorNumbers) {
  // Upper and lower case are treated alike when a path is classified.
  EXPECT_EQ(daqPathKind("/DEV8/Demods/2/SAMPLE"), DaqPathKind::demodSample);
  EXPECT_EQ(daqPathKind("/dev8/pids/0/stream/shift"), DaqPathKind::pidStream);
  EXPECT_EQ(daqPathKind("/dev8/demods/0/rate"), DaqPathKind::other);
  EXPECT_TRUE(isEquisampledPath("/dev8/boxcars/0/sample"));
  EXPECT_FALSE(isEquisampledPath("/dev8/demods/0/sample"));
  EXPECT_EQ(demodIndexFromPath("/dev8/demods/12/sample"), 12U);
  // The path has to end at the sample leaf; a further level gives no number at all.
  EXPECT_EQ(demodIndexFromPath("/dev8/demods/12/sample/x"), std::nullopt);
  // Beyond 64 bits: a number no unit limit admits, so the path is refused, not taken for another.
  EXPECT_EQ(demodIndexFromPath("/dev8/demods/99999999999999999999/sample"), UINT64_MAX);
  // This is 2^64, the first value that does not fit, and it saturates.
  EXPECT_EQ(demodIndexFromPath("/dev8/demods/18446744073709551616/sample"), UINT64_MAX);
  // 2^64 - 1 fits but equals the saturation value, so it cannot be told from an overflow. The
  // number below it is the largest that stays distinct.
  EXPECT_EQ(demodIndexFromPath("/dev8/demods/18446744073709551615/sample"), UINT64_MAX);
  EXPECT_EQ(demodIndexFromPath("/dev8/demods/18446744073709551614/sample"),
            18446744073709551614U);
}

TEST(DaqSignalInfoTest, GetRefusesAMissingRecordAndIgnoresForeignOnes) {
  // Shares the base class but is not a DataAcquisitionModuleSigInfo, so get answers null, whereas
  // a missing record throws.
  struct Foreign : ModuleSigInfo {
    void apply(std::vector<std::uint64_t>&) override {}
  };
  EXPECT_THROW(get(nullptr), std::exception);
  EXPECT_EQ(get(std::make_shared<Foreign>()), nullptr);
  const auto own = std::make_shared<DataAcquisitionModuleSigInfo>("r");
  EXPECT_EQ(get(own), own.get());
}

}  // namespace
}  // namespace qvn
