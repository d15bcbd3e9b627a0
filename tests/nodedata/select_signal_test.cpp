/*
 * Checks how selectSignal turns a numeric index into one value of a record, returned as a double.
 * Low indices address fields or values derived from them, such as magnitude and angle, while
 * records with a trigger word offer its single bits from index 100 on. Plain scalars accept any
 * index; the other records throw QVAPIException for one they do not know. Most tests fill records
 * and pass check a table of deferred calls, each with an expected value or an expected message.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "foundation/exception.hpp"
#include "nodedata/core_pwa_wave.hpp"
#include "nodedata/node_test_support.hpp"
#include "nodedata/sample_records.hpp"
#include "nodedata/node_errors.hpp"
#include "nodedata/select_signal.hpp"

namespace qvn {
namespace {

struct Case {
  std::string what;
  // The call is stored rather than made while the table is built, so that check can catch its
  // exception. The lambdas capture the records by reference, which must therefore outlive the call
  // to check.
  std::function<double()> select;
  double value;
  std::string error;
};

void check(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    // The error text decides the kind of check; when it is set, value is ignored.
    if (c.error.empty()) {
      EXPECT_DOUBLE_EQ(c.select(), c.value) << c.what;
    } else {
      EXPECT_EQ(test::messageOf<QVAPIException>(c.select), c.error) << c.what;
    }
  }
}

std::string illegal(int index) { return "Illegal signal index " + std::to_string(index) + "."; }

TEST(SelectSignalTest, ScalarsIgnoreTheIndex) {
  const CoreDouble d(1, 2.5);
  // The value is negative to show that the sign survives the conversion to double.
  CoreInteger i(-7);
  CoreDioSample dio;
  // With all 32 bits set the result must be 4294967295; a signed conversion would give -1.
  dio.dio = 0xFFFFFFFF;
  check({
      {"double 0", [&] { return selectSignal(d, 0); }, 2.5, ""},
      {"double max", [&] { return selectSignal(d, UINT64_MAX); }, 2.5, ""},
      {"integer", [&] { return selectSignal(i, 12345); }, -7.0, ""},
      {"dio", [&] { return selectSignal(dio, 999); }, 4294967295.0, ""},
  });
}

TEST(SelectSignalTest, ComplexAndAuxInputs) {
  CoreComplex c;
  // Indices 0 to 3 give the real part, the imaginary part, the magnitude 5 and the angle, so 4 is
  // the first illegal one.
  c.value = {3.0, -4.0};
  CoreAuxInSample aux;
  aux.ch0 = 0.5;
  aux.ch1 = 1.5;
  check({
      {"real", [&] { return selectSignal(c, 0); }, 3.0, ""},
      {"imag", [&] { return selectSignal(c, 1); }, -4.0, ""},
      {"abs", [&] { return selectSignal(c, 2); }, 5.0, ""},
      {"angle", [&] { return selectSignal(c, 3); }, std::atan2(-4.0, 3.0), ""},
      {"complex 4", [&] { return selectSignal(c, 4); }, 0, illegal(4)},
      {"ch0", [&] { return selectSignal(aux, 0); }, 0.5, ""},
      {"ch1", [&] { return selectSignal(aux, 1); }, 1.5, ""},
      {"aux 2", [&] { return selectSignal(aux, 2); }, 0, illegal(2)},
  });
}

TEST(SelectSignalTest, TriggerBitsOfSampleRecords) {
  CoreDemodSample demod;
  demod.x = 3.0;
  demod.y = 4.0;
  demod.frequency = 10.0;
  demod.phase = 0.25;
  demod.auxin0 = 6.0;
  demod.auxin1 = 7.0;
  demod.dio = 0xFFFFFFFF;
  // Sets bits 0, 17, 18 and 19. Index 100 + n reads bit n up to 117, and 118 returns all bits
  // above that as one number, here 0xC0000 >> 18 = 3. Index 9 returns the whole word.
  demod.trigger = 0xC0001 | (1U << 17);
  CoreCounterSample counter;
  counter.counter = -3;
  // Index 1 yields the whole word, 2, while index 101 yields bit 1 as 1.
  counter.trigger = 0x2;
  CoreImpedanceSample z;
  z.z = {6.0, 8.0};
  z.frequency = 1.0;
  z.phase = 2.0;
  z.param0 = 3.0;
  z.param1 = 4.0;
  z.flags = 5;
  // Bit 5 is read through index 105, whereas the flags have no bit indices in this table and come
  // back whole at index 8.
  z.trigger = 1U << 5;
  z.drive = 7.0;
  z.bias = 8.0;
  check({
      {"demod x", [&] { return selectSignal(demod, 0); }, 3.0, ""},
      {"demod r", [&] { return selectSignal(demod, 2); }, 5.0, ""},
      {"demod theta", [&] { return selectSignal(demod, 3); }, std::atan2(4.0, 3.0), ""},
      {"demod frequency", [&] { return selectSignal(demod, 4); }, 10.0, ""},
      {"demod phase", [&] { return selectSignal(demod, 5); }, 0.25, ""},
      {"demod auxin1", [&] { return selectSignal(demod, 7); }, 7.0, ""},
      {"demod dio", [&] { return selectSignal(demod, 8); }, 4294967295.0, ""},
      {"demod trigger", [&] { return selectSignal(demod, 9); }, double(demod.trigger), ""},
      {"demod bit 0", [&] { return selectSignal(demod, 100); }, 1.0, ""},
      {"demod bit 1", [&] { return selectSignal(demod, 101); }, 0.0, ""},
      {"demod bit 17", [&] { return selectSignal(demod, 117); }, 1.0, ""},
      {"demod high bits", [&] { return selectSignal(demod, 118); }, 3.0, ""},
      {"demod 10", [&] { return selectSignal(demod, 10); }, 0, illegal(10)},
      {"demod 119", [&] { return selectSignal(demod, 119); }, 0, illegal(119)},
      {"counter", [&] { return selectSignal(counter, 0); }, -3.0, ""},
      {"counter trigger", [&] { return selectSignal(counter, 1); }, 2.0, ""},
      {"counter bit 1", [&] { return selectSignal(counter, 101); }, 1.0, ""},
      {"counter 2", [&] { return selectSignal(counter, 2); }, 0, illegal(2)},
      {"z abs", [&] { return selectSignal(z, 2); }, 10.0, ""},
      {"z param1", [&] { return selectSignal(z, 7); }, 4.0, ""},
      {"z flags", [&] { return selectSignal(z, 8); }, 5.0, ""},
      {"z bias", [&] { return selectSignal(z, 11); }, 8.0, ""},
      {"z bit 5", [&] { return selectSignal(z, 105); }, 1.0, ""},
      {"z 12", [&] { return selectSignal(z, 12); }, 0, illegal(12)},
  });
}

TEST(SelectSignalTest, TriggerSampleBitRanges) {
  CoreTriggerSample t;
  // 0x81 is 129 as a whole and has bits 0 and 7 set, the two ends of the range 100 to 107.
  t.trigger = 0x81;
  t.dio = 9;
  t.sequenceindex = 4;
  // Bit 3 is the highest one offered, at index 113. The ranges are not contiguous: 108 and 114 are
  // refused.
  t.awgtrigger = 0x8;
  // The bits of this field start at 120, so bit 7 is index 127 and 128 is out of range.
  t.missedtriggers = 0x80;
  check({
      {"trigger", [&] { return selectSignal(t, 0); }, 129.0, ""},
      {"dio", [&] { return selectSignal(t, 1); }, 9.0, ""},
      {"sequenceindex", [&] { return selectSignal(t, 2); }, 4.0, ""},
      {"3", [&] { return selectSignal(t, 3); }, 0, illegal(3)},
      {"trigger bit 0", [&] { return selectSignal(t, 100); }, 1.0, ""},
      {"trigger bit 7", [&] { return selectSignal(t, 107); }, 1.0, ""},
      {"108", [&] { return selectSignal(t, 108); }, 0, illegal(108)},
      {"awg bit 0", [&] { return selectSignal(t, 110); }, 0.0, ""},
      {"awg bit 3", [&] { return selectSignal(t, 113); }, 1.0, ""},
      {"114", [&] { return selectSignal(t, 114); }, 0, illegal(114)},
      {"missed bit 7", [&] { return selectSignal(t, 127); }, 1.0, ""},
      {"128", [&] { return selectSignal(t, 128); }, 0, illegal(128)},
  });
}

TEST(SelectSignalTest, PwaWaveHeaderFields) {
  CorePwaWave w;
  w.timestamp = 1;
  // 2^63 is exact as a double but does not fit a signed 64-bit integer, so a signed conversion on
  // the way would turn it negative.
  w.samplecount = 1ULL << 63;
  w.frequency = 2.5;
  w.inputselect = 3;
  w.oscselect = 4;
  // harmonic is not assigned in this test, so index 5 reads its default of 1.
  w.type = 6;
  w.mode = 7;
  w.overflow = 8;
  w.commensurable = 9;
  // Field 10 does not exist, and for this record the message carries no index, unlike that of the
  // sample records.
  check({
      {"timestamp", [&] { return selectSignal(w, 0); }, 1.0, ""},
      {"samplecount", [&] { return selectSignal(w, 1); }, 9223372036854775808.0, ""},
      {"frequency", [&] { return selectSignal(w, 2); }, 2.5, ""},
      {"harmonic", [&] { return selectSignal(w, 5); }, 1.0, ""},
      {"commensurable", [&] { return selectSignal(w, 9); }, 9.0, ""},
      {"10", [&] { return selectSignal(w, 10); }, 0, "Illegal signal index."},
  });
}

TEST(SelectSignalTest, IllegalIndexTextCarriesTheUnsignedIndex) {
  EXPECT_EQ(test::messageOf<QVAPIException>([] { throwExceptionIllegalIndex(7); }),
            "Illegal signal index 7.");
  // The largest index must be printed as an unsigned number and not as -1. The illegal helper
  // takes an int, so the text is written out here.
  EXPECT_EQ(test::messageOf<QVAPIException>([] { throwExceptionIllegalIndex(UINT64_MAX); }),
            "Illegal signal index 18446744073709551615.");
}

}  // namespace
}  // namespace qvn
